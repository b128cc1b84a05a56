// The soak's writer: a child process that holds the volumes and runs the writes, flushes and
// reads the campaign asks for over the storage agent's data path, so that the campaign can
// SIGKILL it in the middle of its I/O like any storage agent.
//
// Protocol, one line each way: "<tag> <op> <volume> [args]" on the writer's standard input,
// "<tag> ok [values]" or "<tag> err <text>" on its standard output. Ops:
//   attach <v> <block tag> <uuid> <size> <generation> <addr,addr,...>
//   detach <v> | write <v> <start> <count> <version> | flush <v> | read <v> <start> <count>
//   health <v>  (answers "<marked pairs> <has write quorum 0|1>")
//   repair <v>  (a fresh replica set swapped in, as the storage agent's repair loop does)
// Each volume has its own worker thread, so requests of one volume run in order and volumes
// run side by side. Standard input closing ends the writer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kovra/base/uuid.h"
#include "kovra/stor_agent/data/attach.h"

namespace kovra::testing::soak {

// Where a soak volume lives and how it is written.
struct VolumeSpec {
  uint32_t tag = 0;  // block tag and index
  kovra::Uuid id;
  uint64_t size_bytes = 0;
  uint64_t window_start = 0;  // blocks the writes go to: [start, start + blocks)
  uint64_t window_blocks = 0;
  uint64_t min_io = 1;  // blocks per write
  uint64_t max_io = 1;
  std::string describe() const;
};

inline constexpr uint64_t kGeneration = 1;
inline constexpr uint64_t kEpoch = 1;

// The placement of `spec` with every chunk on `addrs`.
kovra::stor_agent::VolumePlacement placement_for(const VolumeSpec& spec, const std::vector<std::string>& addrs);

// Reads `count` blocks from `start` and decodes each (model.h); the text of the error otherwise.
std::expected<std::vector<int64_t>, std::string> read_versions(kovra::stor_agent::Volume& volume, uint32_t tag,
                                                               uint64_t start, uint64_t count);

// The writer process's main: serves the protocol above until standard input ends.
int writer_main();

// Why a call to the writer got no answer.
enum class NoAnswer {
  Gone,      // the writer ended (killed, or by itself) before it answered
  TimedOut,  // the writer is there but gave no answer within the call's limit: a hang
};

// The campaign's end of one writer process. The process ignores SIGPIPE (the campaign does), so
// that a writer gone makes a call fail rather than end the process.
class WriterClient {
 public:
  static std::expected<std::unique_ptr<WriterClient>, std::string> start(const std::string& exe,
                                                                        const std::filesystem::path& run_dir,
                                                                        int instance);
  ~WriterClient();
  WriterClient(const WriterClient&) = delete;
  WriterClient& operator=(const WriterClient&) = delete;

  // Sends "<op...>" and waits for its answer: the text after the tag ("ok ..." or "err ..."),
  // or why there is none. A writer that stops taking requests (its input is closed) counts as
  // gone only once its output has ended too, and as timed out if that does not happen within
  // `limit`: a killed writer's input closes a moment before its output ends, and a call in that
  // moment is no hang.
  std::expected<std::string, NoAnswer> call(const std::string& request, std::chrono::milliseconds limit);
  // SIGKILL, reaped; every waiting call gets nothing.
  void kill();
  pid_t pid() const { return pid_; }
  bool alive() const;
  const std::filesystem::path& log() const { return log_; }

 private:
  WriterClient() = default;
  void read_loop();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::filesystem::path log_;
  std::mutex send_mu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_tag_ = 1;
  std::map<uint64_t, std::optional<std::string>> waiting_;
  bool ended_ = false;
  std::jthread reader_;
};

}  // namespace kovra::testing::soak
