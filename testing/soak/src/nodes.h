// Three (or more) storage node daemons for the soak: each on its own store, on loopback ports,
// its replica port fixed for the whole run (the placements name it), the other ports fresh at
// every start. As root each store lies on a small reflink XFS of its own, which a fault can
// fill up; otherwise all stores share a scratch directory and the file system cannot be filled.
//
// Threading: one thread drives a Nodes; the other threads only read addresses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kovra/testing/xfs.h"

namespace kovra::testing::soak {

class Nodes {
 public:
  // Starts `count` nodes of `noded` with their stores under `run_dir` (as root each on an XFS of
  // `fs_bytes`; the default, about the smallest XFS there is, holds the fault soak's volumes
  // several times over).
  static std::expected<std::unique_ptr<Nodes>, std::string> start(const std::string& noded,
                                                                 const std::filesystem::path& run_dir, size_t count,
                                                                 uint64_t fs_bytes = uint64_t{400} << 20);
  ~Nodes();
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;

  size_t size() const { return nodes_.size(); }
  std::string addr(size_t i) const;
  pid_t pid(size_t i) const { return nodes_[i].pid; }
  bool up(size_t i) const { return nodes_[i].pid > 0; }
  const std::filesystem::path& store(size_t i) const { return nodes_[i].store; }
  std::filesystem::path log(size_t i) const;
  // Whether the stores lie on file systems of their own (so that one can be filled).
  bool own_file_systems() const { return !mounts_.empty(); }
  // Starts of node i so far (1 after start()).
  int starts(size_t i) const { return nodes_[i].starts; }

  // Ends node i with `sig` (SIGKILL, SIGTERM) and reaps it.
  void end(size_t i, int sig);
  // SIGSTOP / SIGCONT.
  void freeze(size_t i);
  void thaw(size_t i);
  // Starts node i again on its store and replica port; false (with the reason) if it did not
  // come up within a few seconds.
  std::expected<void, std::string> restart(size_t i);
  // True when node i's process has ended without being asked to.
  bool died(size_t i);

  // Fills node i's file system until a write fails with ENOSPC; free_space() undoes it.
  std::expected<void, std::string> fill(size_t i);
  void free_space(size_t i);

 private:
  struct Node {
    std::filesystem::path store;
    std::filesystem::path fs_root;  // where the filler goes
    uint16_t port = 0;
    pid_t pid = -1;
    int starts = 0;
  };
  Nodes(std::string noded, std::filesystem::path run_dir) : noded_(std::move(noded)), run_dir_(std::move(run_dir)) {}
  std::expected<void, std::string> launch(size_t i);

  std::string noded_;
  std::filesystem::path run_dir_;
  std::vector<std::unique_ptr<kovra::testing::XfsMount>> mounts_;
  std::vector<Node> nodes_;
};

// True once the replica port at 127.0.0.1:`port` answers a Hello.
bool node_answers(uint16_t port);

}  // namespace kovra::testing::soak
