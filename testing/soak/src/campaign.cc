/*
 * Runs a seeded soak test: in each cycle it puts write and flush load on three volumes, injects
 * one fault, heals it and then compares what the volumes hold with an in-memory model of what they
 * may hold. run() sets up nodes, writer process and volumes once, then calls cycle() until the
 * count is reached, a cycle fails or a signal arrives. Within a cycle the load must be joined
 * before settle() flushes and re-attaches the volumes, and only then do the readers run, first
 * through the writer and then against one node at a time. Load threads feed the models under
 * model_mu_, the readers judge against a copy, and a failure ends in fail(), which stops the loop.
 */
#include "campaign.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "kovra/base/chunk_id.h"
#include "kovra/stor/index.h"
#include "kovra/stor_agent/data/attach.h"
#include "model.h"
#include "plan.h"
#include "nodes.h"
#include "process.h"
#include "writer.h"

namespace kovra::testing::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kCallLimit = 30s;     // an I/O request that takes longer counts as a hang
// 1,048,576 blocks to a chunk and 16,384 to an extent make 64 extents per chunk. flip() uses both
// numbers to find a block's place in the store's files, so they have to agree with the layout the
// nodes write.
constexpr uint64_t kBlocksPerChunk = uint64_t{1} << 20;
constexpr uint64_t kBlocksPerExtent = 16384;
constexpr uint64_t kReadRun = 256;           // blocks per checking read
// Descriptors a process may hold above the count first recorded for it before check_processes()
// calls it a leak. The soak process itself gets the smaller allowance below.
constexpr int kNodeFdSlack = 16;
constexpr int kOwnFdSlack = 8;
// Size of Load's array of per-thread tallies, which is indexed by volume number: specs_ must not
// grow beyond it.
constexpr size_t kMaxLoadVolumes = 8;
// 128 + 2, the shell's convention for a process ended by SIGINT. run() returns it for SIGTERM and
// SIGHUP too, since the three share one handler.
constexpr int kInterruptedStatus = 130;

// Set from the signal handler and read by run() between cycles, so a signal does not cut a running
// cycle short.
std::atomic<bool> g_interrupted{false};
void on_interrupt(int) { g_interrupted = true; }

std::string ms(Clock::duration d) {
  return fmt::format("{:.2f} s", std::chrono::duration<double>(d).count());
}

// Runs of blocks to read so that every touched block is covered: neighbours closer than a run
// merge, no run is longer than kReadRun.
std::vector<std::pair<uint64_t, uint64_t>> read_runs(const std::vector<uint64_t>& blocks) {
  // Needs the blocks in ascending order, as a smaller one after a larger one would wrap the
  // unsigned length. Blocks 10, 12 and 300 give (10, 3) and (300, 1): 12 lies below 10 + 256 and
  // stretches the first run over untouched block 11, while 300 does not. Block 265 would still
  // join and make the run exactly 256 long. Callers therefore judge untouched blocks inside a run
  // as well.
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (uint64_t b : blocks) {
    if (!runs.empty() && b < runs.back().first + kReadRun) {
      runs.back().second = b - runs.back().first + 1;
    } else {
      runs.emplace_back(b, 1);
    }
  }
  return runs;
}

std::string versions_text(const std::vector<uint64_t>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "}";
}

// Version 0 is free to mean "never written" because next_version_ starts at 1.
std::string found_text(int64_t v) {
  if (v == kGarbage) return "bytes no write produced";
  if (v == 0) return "zeros (never written)";
  return fmt::format("version {}", v);
}

// Serves twice: as a load thread's private tally, where only the write and flush counts are used,
// and as the campaign's totals, which are guarded by counters_mu_.
struct Counters {
  std::map<std::string, uint64_t> faults;
  uint64_t writes_acked = 0, writes_failed = 0, flushes_ok = 0, flushes_failed = 0;
  uint64_t flushed_checked = 0;   // (block, reader) pairs that had to hold one exact version
  uint64_t blocks_checked = 0;    // every (block, reader) pair checked
  uint64_t lost = 0;
  uint64_t flips_repaired = 0;    // flipped bytes read around, then rewritten and read back
  Clock::duration slowest{};
  // 0 means that no recovery has been timed yet; cycles are numbered from 1.
  uint64_t slowest_cycle = 0;
  std::string slowest_fault;
};

class Campaign {
 public:
  explicit Campaign(const CampaignOptions& options) : opts_(options) {}

  int run();

 private:
  // ---- set-up
  std::expected<void, std::string> set_up();
  std::expected<void, std::string> new_writer();
  std::expected<void, std::string> attach(size_t v);
  // Every volume at once.
  std::expected<void, std::string> attach_all();

  // ---- load
  class Load;
  void do_op(size_t v, Rng& rng, Counters& local);
  // Only records the hang, and a later one overwrites the text. The load goes on, and cycle()
  // turns the note into a failure once the load threads are joined.
  void note_hang(const std::string& what) {
    std::lock_guard lock(counters_mu_);
    hung_ = fmt::format("{} got no answer in {} s", what, kCallLimit.count() / 1000);
  }

  // ---- one cycle
  bool cycle(uint64_t n);
  bool settle(uint64_t n, int& attaches);
  bool check_volume(size_t v, const BlockModel& model, std::string& report);
  bool check_node(size_t node, size_t v, const BlockModel& model, std::string& report);
  bool check_processes(std::string& report);
  std::expected<std::string, std::string> flip(const Plan& plan);
  std::expected<std::string, std::string> repair_flipped();

  void fail(uint64_t cycle, const std::string& why);
  void summary(uint64_t cycles_run);

  CampaignOptions opts_;
  fs::path run_dir_;
  // Declared before writer_, so that on destruction the writer goes first and the nodes it talks
  // to go after it, the same order in which run() resets them.
  std::unique_ptr<Nodes> nodes_;
  std::unique_ptr<WriterClient> writer_;
  int writer_starts_ = 0;
  std::vector<VolumeSpec> specs_;
  // Guards models_, which load threads, the settle() workers and flip() reach at the same time as
  // others. models_ has one entry per volume, with the same index as specs_.
  std::mutex model_mu_;
  std::vector<BlockModel> models_;
  // One sequence for all volumes, and a failed write does not give its number back. A version
  // found in a block therefore points to a single write.
  std::atomic<uint64_t> next_version_{1};
  std::mutex counters_mu_;
  Counters counters_;
  std::mutex flip_mu_;
  std::set<std::tuple<size_t, size_t, uint64_t>> flipped_;  // (node, volume, block) under flip_mu_
  // Descriptor count at the first look, by pid. A restarted node or writer has a new pid and so
  // gets a fresh baseline.
  std::map<pid_t, int> fd_base_;
  int own_fd_base_ = -1;
  bool failed_ = false;
  // Sent with the writer's attaches and with the single-node attaches of check_node(). cycle()
  // raises it before settling when new_generation is set, otherwise it keeps its first value.
  std::atomic<uint64_t> generation_{kGeneration};
  std::string hung_;  // a request that got no answer in time (guarded by counters_mu_)
};

// The writer's load: one thread per volume, each issuing its volume's requests one after
// another until stopped.
class Campaign::Load {
 public:
  // The threads start issuing requests at once, while the constructor is still running, so specs_,
  // models_ and writer_ must be ready. They hold on to this object's address. Deriving a seed per
  // volume gives every thread its own random sequence, whatever the timing of the others.
  Load(Campaign& c, uint64_t seed) : c_(c) {
    for (size_t v = 0; v < c.specs_.size(); ++v) {
      threads_.emplace_back([this, v, seed](std::stop_token stop) {
        Rng rng(derive_seed(seed, v));
        while (!stop.stop_requested()) c_.do_op(v, rng, local_[v]);
      });
    }
  }
  ~Load() { stop(); }
  // Asks all threads to stop before joining the first, so the wait is about one request long and
  // not one per volume. It may be called again: the second time there is nothing to join and the
  // tallies are zero, which is what happens when cycle() stops a load and then destroys it.
  // totals() is complete only after this has run.
  void stop() {
    for (auto& t : threads_) t.request_stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    // Taken after the joins on purpose. A thread in note_hang() needs this same mutex, and joining
    // it with the lock held would deadlock.
    std::lock_guard lock(c_.counters_mu_);
    for (auto& l : local_) {
      c_.counters_.writes_acked += l.writes_acked;
      c_.counters_.writes_failed += l.writes_failed;
      c_.counters_.flushes_ok += l.flushes_ok;
      c_.counters_.flushes_failed += l.flushes_failed;
      totals_.writes_acked += l.writes_acked;
      totals_.writes_failed += l.writes_failed;
      totals_.flushes_ok += l.flushes_ok;
      totals_.flushes_failed += l.flushes_failed;
      // Cleared so that a second stop() adds nothing twice.
      l = Counters{};
    }
  }
  const Counters& totals() const { return totals_; }

 private:
  Campaign& c_;
  // One slot per thread, written without a lock while the threads run and read only after they are
  // joined.
  Counters local_[kMaxLoadVolumes]{};
  Counters totals_;
  // Declared last, so that the tallies already exist when the first thread starts.
  std::vector<std::jthread> threads_;
};


// Issues one flush or one write and tells the model how it ended. A volume has a single load
// thread, so when its flush is answered no write to that volume is under way, and flushed() can
// cover everything the model has recorded for it so far.
void Campaign::do_op(size_t v, Rng& rng, Counters& local) {
  const auto& spec = specs_[v];
  if (rng.chance(20)) {
    auto r = writer_->call(fmt::format("flush {}", v), kCallLimit);
    if (!r && r.error() == NoAnswer::TimedOut) note_hang(fmt::format("flush of volume {}", v));
    if (r && *r == "ok") {
      std::lock_guard lock(model_mu_);
      models_[v].flushed();
      local.flushes_ok += 1;
    } else {
      local.flushes_failed += 1;
      // While a fault lasts, requests may fail at once; the pause keeps the thread from spinning
      // and from flooding the model with failed writes.
      std::this_thread::sleep_for(20ms);
    }
    return;
  }
  uint64_t count = rng.between(spec.min_io, spec.max_io);
  // The + 1 makes the last fitting start reachable. With a window of 1024 blocks at 0 and a count
  // of 4 there are 1021 starts, 0 to 1020, and the last write ends on block 1023. max_io must not
  // exceed window_blocks, or the unsigned subtraction wraps.
  uint64_t start = spec.window_start + rng.below(spec.window_blocks - count + 1);
  uint64_t version = next_version_++;
  auto r = writer_->call(fmt::format("write {} {} {} {}", v, start, count, version), kCallLimit);
  if (!r && r.error() == NoAnswer::TimedOut) note_hang(fmt::format("write to volume {}", v));
  bool acked = r && *r == "ok";
  {
    // Failed writes are recorded too: a write without an ok may still have reached some of the
    // nodes, so its version has to count among those the block may hold.
    std::lock_guard lock(model_mu_);
    models_[v].written(start, count, version, acked);
  }
  if (acked) {
    local.writes_acked += 1;
  } else {
    local.writes_failed += 1;
    std::this_thread::sleep_for(20ms);
  }
}

// The order matters: the writer needs running nodes to attach to, and attach() reads specs_.
// Removing an old directory may fail quietly, but create_directories() throws on failure, and that
// exception is caught in run_campaign().
std::expected<void, std::string> Campaign::set_up() {
  run_dir_ = fs::temp_directory_path() / fmt::format("kovra-soak-{}", ::getpid());
  std::error_code ec;
  fs::remove_all(run_dir_, ec);
  fs::create_directories(run_dir_);
  auto nodes = Nodes::start(opts_.noded, run_dir_, kNodes);
  if (!nodes) return std::unexpected("storage nodes: " + nodes.error());
  nodes_ = std::move(*nodes);

  // The third volume's window straddles a chunk boundary: 2048 blocks from 1,047,552 to 1,049,599,
  // half of them in chunk 0 and half in chunk 1. A single write of up to 64 blocks can thus span
  // two chunks.
  const uint64_t boundary = kBlocksPerChunk;
  specs_ = {
      VolumeSpec{0, kovra::Uuid::v4(), uint64_t{4} << 20, 0, 1024, 1, 4},
      VolumeSpec{1, kovra::Uuid::v4(), uint64_t{16} << 20, 1024, 3072, 16, 128},
      VolumeSpec{2, kovra::Uuid::v4(), (uint64_t{4} << 30) + (uint64_t{4} << 20), boundary - 1024, 2048, 1, 64},
  };
  models_.resize(specs_.size());
  if (auto w = new_writer(); !w) return w;
  return attach_all();
}

// Each worker fills only its own slot of results, and the inner scope joins them all before the
// slots are read. With several failures the lowest volume number is the one reported.
std::expected<void, std::string> Campaign::attach_all() {
  std::vector<std::expected<void, std::string>> results(specs_.size());
  {
    std::vector<std::jthread> workers;
    for (size_t v = 0; v < specs_.size(); ++v) workers.emplace_back([&, v] { results[v] = attach(v); });
  }
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

// Drops the old client before starting the next, as check_processes() accepts exactly one writer.
// On failure writer_ stays null, which fail() allows for. The new process has no volumes, so the
// caller has to attach them all again.
std::expected<void, std::string> Campaign::new_writer() {
  writer_.reset();
  auto w = WriterClient::start(opts_.self, run_dir_, ++writer_starts_);
  if (!w) return std::unexpected("writer: " + w.error());
  writer_ = std::move(*w);
  return {};
}

// An attach the writer refuses is tried up to 10 times, 300 ms apart, about 3 s of waiting in all.
// No answer at all ends it at once, since another try would only wait out the call limit again.
std::expected<void, std::string> Campaign::attach(size_t v) {
  std::string addrs;
  for (size_t i = 0; i < nodes_->size(); ++i) addrs += (i ? "," : "") + nodes_->addr(i);
  const auto& s = specs_[v];
  std::string last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto r = writer_->call(
        fmt::format("attach {} {} {} {} {} {}", v, s.tag, s.id.to_string(), s.size_bytes, generation_.load(), addrs), kCallLimit);
    if (!r) return std::unexpected(fmt::format("attach of volume {}: the writer gave no answer", v));
    if (*r == "ok") return {};
    last = *r;
    std::this_thread::sleep_for(300ms);
  }
  return std::unexpected(fmt::format("attach of volume {} failed 10 times, last: {}", v, last));
}

std::expected<std::string, std::string> Campaign::flip(const Plan& plan) {
  std::lock_guard lock(model_mu_);
  size_t v = plan.pick % specs_.size();
  std::vector<uint64_t> candidates;
  for (uint64_t b : models_[v].touched()) {
    auto c = models_[v].candidates(b);
    // Only blocks that must hold one known, written version qualify: for the others a wrong copy
    // could not be told from a permitted one.
    if (models_[v].exact(b) && c[0] != 0) candidates.push_back(b);
  }
  if (candidates.empty()) return fmt::format("volume {} has no flushed block yet: nothing flipped", v);
  uint64_t block = candidates[(plan.pick >> 8) % candidates.size()];
  // For block 1,048,000: chunk 0, extent 63 (63 * 16,384 = 1,032,192) and block 15,808 within that
  // extent. In the second slot it is then at block 16,384 + 15,808 = 32,192 of the extent's file.
  uint64_t in_chunk = block % kBlocksPerChunk;
  uint64_t extent = in_chunk / kBlocksPerExtent;
  uint64_t in_extent = in_chunk % kBlocksPerExtent;
  size_t byte = (plan.pick >> 32) % kBlockBytes;
  fs::path file = nodes_->store(plan.a) / kovra::ChunkId::of(specs_[v].id, static_cast<uint32_t>(block / kBlocksPerChunk)).to_string() /
                  kovra::stor::data_file_name(static_cast<uint32_t>(extent));
  // O_DIRECT goes past the page cache to the file itself. It requires aligned memory, hence
  // posix_memalign, and offsets and lengths in whole blocks.
  int fd = ::open(file.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  void* mem = nullptr;
  if (::posix_memalign(&mem, kBlockBytes, kBlockBytes) != 0) {
    ::close(fd);
    return std::unexpected("out of memory");
  }
  auto* buf = static_cast<uint8_t*>(mem);
  int flipped = 0;
  // The block's two slots: whichever holds its committed bytes gets the flip.
  for (uint64_t slot = 0; slot < 2; ++slot) {
    auto off = static_cast<off_t>((slot * kBlocksPerExtent + in_extent) * kBlockBytes);
    // A slot that cannot be read in full, such as one past the end of the file, is passed over.
    // The text returned tells how many slots were changed.
    if (::pread(fd, buf, kBlockBytes, off) != static_cast<ssize_t>(kBlockBytes)) continue;
    // Inverting all eight bits guarantees a different byte, whatever was there.
    buf[byte] ^= 0xff;
    if (::pwrite(fd, buf, kBlockBytes, off) == static_cast<ssize_t>(kBlockBytes)) flipped += 1;
  }
  ::fdatasync(fd);
  ::close(fd);
  std::free(mem);
  {
    // Taken with model_mu_ already held; code that needs both locks must keep this order.
    std::lock_guard flips(flip_mu_);
    flipped_.insert({plan.a, v, block});
  }
  return fmt::format("flipped byte {} of volume {} block {} in {} slot(s) of {} on node {}", byte, v, block, flipped,
                     file.filename().string(), plan.a);
}

// A flipped byte is found the way a guest finds it: by reading its block through the volume.
// As many reads as there are nodes start at each replica in turn, so one of them meets the flipped
// copy, marks that replica and reads around it. The replica set is then rebuilt as the storage
// agent's repair loop rebuilds it, which rewrites the corrupt extent from a good replica and reads
// it back; the volume must come out of it healthy, and the checks that follow read the flipped
// node alone. A flip that no read meets was overwritten since (the checks would show otherwise).
std::expected<std::string, std::string> Campaign::repair_flipped() {
  std::set<std::tuple<size_t, size_t, uint64_t>> flips;
  {
    std::lock_guard lock(flip_mu_);
    // Takes the whole set and leaves an empty one, so a flip is handled in one cycle only.
    flips.swap(flipped_);
  }
  std::string done;
  for (auto [node, v, b] : flips) {
    for (size_t i = 0; i < nodes_->size(); ++i) {
      auto r = writer_->call(fmt::format("read {} {} 1", v, b), kCallLimit);
      if (!r || !r->starts_with("ok")) {
        return std::unexpected(fmt::format("reading volume {} block {} (flipped on node {}) through the volume failed: {}",
                                           v, b, node, r.value_or("no answer")));
      }
    }
    // Asked before the repair, because the repair removes the mark a read left behind. Any answer
    // other than "ok 0 1" here shows that one of the reads met the flipped copy.
    auto found = writer_->call(fmt::format("health {}", v), kCallLimit);
    auto repaired = writer_->call(fmt::format("repair {}", v), kCallLimit);
    if (!repaired || *repaired != "ok") {
      return std::unexpected(fmt::format("repairing volume {} after node {}'s flipped block {} failed: {}", v, node, b,
                                         repaired.value_or("no answer")));
    }
    auto health = writer_->call(fmt::format("health {}", v), kCallLimit);
    if (!health || *health != "ok 0 1") {
      return std::unexpected(fmt::format("volume {} is not healthy after the repair of node {}'s flipped block {}: "
                                         "health {} (marked pairs, write quorum)",
                                         v, node, b, health.value_or("no answer")));
    }
    const bool met = found && *found != "ok 0 1";
    if (met) {
      std::lock_guard lock(counters_mu_);
      counters_.flips_repaired += 1;
    }
    done += fmt::format("{}node {}'s copy of volume {} block {} {}", done.empty() ? "" : "; ", node, v, b,
                        met ? "read around, then rewritten and read back" : "met by no read (overwritten since)");
  }
  return done;
}

// Call it with the load stopped, since it takes the flush as the last word on every earlier write.
// It returns false after calling fail(); attaches receives the highest number of tries any volume
// needed, so 1, 3 and 2 give 3.
bool Campaign::settle(uint64_t n, int& attaches) {
  if (!writer_->alive()) {
    fail(n, "the writer process ended by itself; its log:\n" + tail(writer_->log(), 20));
    return false;
  }
  // Every volume at once: a last flush, then attached again from scratch until its new store
  // has every replica of every chunk in use (activation levels lagging replicas).
  std::vector<std::string> errors(specs_.size()), health(specs_.size());
  std::vector<int> tries(specs_.size(), 0);
  {
    std::vector<std::jthread> workers;
    for (size_t v = 0; v < specs_.size(); ++v) {
      workers.emplace_back([&, v] {
        auto r = writer_->call(fmt::format("flush {}", v), kCallLimit);
        {
          std::lock_guard lock(model_mu_);
          if (r && *r == "ok") {
            models_[v].flushed();
          } else {
            // Without an ok from the flush nothing is promised for the writes since the last good
            // one, and the detach below ends the session that might still have carried them.
            models_[v].session_lost();
          }
        }
        for (tries[v] = 1; tries[v] <= 4; ++tries[v]) {
          writer_->call(fmt::format("detach {}", v), kCallLimit);
          if (auto a = attach(v); !a) {
            errors[v] = a.error();
            return;
          }
          auto h = writer_->call(fmt::format("health {}", v), kCallLimit);
          health[v] = h.value_or("no answer");
          if (health[v] == "ok 0 1") return;
          std::this_thread::sleep_for(200ms);
        }
        // When all four attaches leave the volume unlevelled, the loop ends with the count at 5;
        // this puts it back to 4. A levelled volume has returned above with its true count.
        tries[v] -= 1;
      });
    }
  }
  attaches = *std::max_element(tries.begin(), tries.end());
  // A failed attach is reported at once and for one volume, while volumes that attached but did
  // not level are gathered into one message.
  std::string not_level;
  for (size_t v = 0; v < specs_.size(); ++v) {
    if (!errors[v].empty()) {
      fail(n, errors[v]);
      return false;
    }
    if (health[v] != "ok 0 1") not_level += fmt::format(" volume {}: {};", v, health[v]);
  }
  if (not_level.empty()) return true;
  fail(n, "the volumes were not levelled after 4 attaches (health: marked pairs, write quorum):" + not_level);
  return false;
}

// Reads the touched blocks through the writer and lets the model judge each version. It stops at
// the first wrong block, so one call adds at most 1 to lost, and the counts of a failed check are
// not added to the totals. report is filled on success as well as on failure.
bool Campaign::check_volume(size_t v, const BlockModel& model, std::string& report) {
  uint64_t checked = 0, exact = 0;
  for (auto [start, count] : read_runs(model.touched())) {
    auto r = writer_->call(fmt::format("read {} {} {}", v, start, count), kCallLimit);
    if (!r || !r->starts_with("ok")) {
      report = fmt::format("volume {}: read of blocks [{}, {}) failed: {}", v, start, start + count, r.value_or("no answer"));
      return false;
    }
    // Skips the "ok"; the rest is one number per block.
    std::istringstream in(r->substr(2));
    for (uint64_t i = 0; i < count; ++i) {
      // Keeps this value when the answer has fewer numbers than blocks, so a short answer does not
      // pass for zeros.
      int64_t got = kGarbage;
      in >> got;
      uint64_t b = start + i;
      checked += 1;
      // A block whose exact version is 0 was never written and does not count as a flushed one.
      if (model.exact(b) && model.candidates(b)[0] != 0) exact += 1;
      if (!model.allowed(b, got)) {
        std::lock_guard c(counters_mu_);
        counters_.lost += 1;
        report = fmt::format("volume {} block {} read through the volume holds {}; it may only hold {}", v, b,
                             found_text(got), versions_text(model.candidates(b)));
        return false;
      }
    }
  }
  std::lock_guard c(counters_mu_);
  counters_.blocks_checked += checked;
  counters_.flushed_checked += exact;
  report = fmt::format("volume {}: {} blocks ({} flushed) hold their bytes", v, checked, exact);
  return true;
}

// Attaches the volume inside this process with a placement that names a single node. No other
// replica can answer, so a stale or damaged copy on this node shows, where a read through the
// whole volume might be served by a good one. Counting and stopping work as in check_volume().
bool Campaign::check_node(size_t node, size_t v, const BlockModel& model, std::string& report) {
  const auto& spec = specs_[v];
  auto placement = placement_for(spec, {nodes_->addr(node)});
  placement.generation = generation_.load();
  auto attached = kovra::stor_agent::attach_volume(std::move(placement));
  if (!attached) {
    report = fmt::format("node {} alone: attach of volume {} failed: {}", node, v, attached.error().message());
    return false;
  }
  uint64_t checked = 0, exact = 0;
  auto judge = [&](uint64_t b, int64_t got) {
    checked += 1;
    if (model.exact(b) && model.candidates(b)[0] != 0) exact += 1;
    if (!model.allowed(b, got)) {
      std::lock_guard c(counters_mu_);
      counters_.lost += 1;
      report = fmt::format("node {} alone: volume {} block {} holds {}; it may only hold {}", node, v, b, found_text(got),
                           versions_text(model.candidates(b)));
      return false;
    }
    return true;
  };
  for (auto [start, count] : read_runs(model.touched())) {
    auto got = read_versions(*attached->volume, spec.tag, start, count);
    if (!got) {
      report = fmt::format("node {} alone: volume {} blocks [{}, {}) cannot be read: {}", node, v, start, start + count,
                           got.error());
      return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
      if (!judge(start + i, (*got)[i])) return false;
    }
  }
  std::lock_guard c(counters_mu_);
  counters_.blocks_checked += checked;
  counters_.flushed_checked += exact;
  report = fmt::format("node {}: {}", node, checked);
  return true;
}

// Looks for stray or missing processes and for descriptor leaks. The names searched for contain
// the run directory, which carries this process's pid, so another soak on the same machine is not
// counted.
bool Campaign::check_processes(std::string& report) {
  auto sorted = [](std::vector<pid_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<pid_t> want_nodes;
  for (size_t i = 0; i < nodes_->size(); ++i) want_nodes.push_back(nodes_->pid(i));
  auto found_nodes = sorted(processes_with(run_dir_.filename().string() + "-node"));
  if (found_nodes != sorted(want_nodes)) {
    report = fmt::format("storage node processes of this run: {} running, {} expected", found_nodes.size(), want_nodes.size());
    return false;
  }
  auto found_writers = processes_with((run_dir_ / "writer").string());
  if (found_writers != std::vector<pid_t>{writer_->pid()}) {
    report = fmt::format("writer processes of this run: {} running, 1 expected", found_writers.size());
    return false;
  }
  // Descriptors settle once closed connections have been noticed: a few seconds of patience.
  std::vector<std::pair<pid_t, std::string>> watched;
  for (size_t i = 0; i < nodes_->size(); ++i) watched.emplace_back(nodes_->pid(i), fmt::format("node {}", i));
  watched.emplace_back(writer_->pid(), "writer");
  watched.emplace_back(::getpid(), "soak");
  std::string counts;
  for (const auto& [pid, what] : watched) {
    const int slack = pid == ::getpid() ? kOwnFdSlack : kNodeFdSlack;
    int now = fd_count(pid);
    // Stores the count only the first time a pid is seen, and that first look passes by itself.
    // With a base of 40 a node may later hold 56; above that it gets 30 waits of 100 ms, 3 s in
    // all, to come down.
    int base = fd_base_.try_emplace(pid, now).first->second;
    for (int wait = 0; wait < 30 && now > base + slack; ++wait) {
      std::this_thread::sleep_for(100ms);
      now = fd_count(pid);
    }
    if (now > base + slack) {
      report = fmt::format("{} (pid {}) holds {} descriptors, {} after its first cycle", what, pid, now, base);
      return false;
    }
    counts += fmt::format(" {} {}", what, now);
  }
  report = "processes 3 nodes + 1 writer; fds" + counts;
  return true;
}

// Runs cycle n, counted from 1. It returns false only after fail() has reported the reason.
// Returning early from the fault switch is fine for the load: destroying it stops and joins its
// threads.
bool Campaign::cycle(uint64_t n) {
  const Plan p = plan_cycle(opts_.seed, n, nodes_->own_file_systems(), opts_.faults);
  {
    std::lock_guard lock(counters_mu_);
    counters_.faults[name_of(p.fault)] += 1;
  }
  fmt::print("cycle {}/{}: {}\n", n, opts_.cycles, p.describe());

  // A KillWriter cycle runs two loads, one before and one after the new writer, and their counts
  // are added up here.
  Counters load_totals;
  auto add_totals = [&](const Counters& t) {
    load_totals.writes_acked += t.writes_acked;
    load_totals.writes_failed += t.writes_failed;
    load_totals.flushes_ok += t.flushes_ok;
    load_totals.flushes_failed += t.flushes_failed;
  };
  // No lock needed: no load thread exists yet. The check after the load has stopped relies on the
  // same reasoning.
  hung_.clear();
  // The last argument separates this load's seed from that of the second load in a KillWriter
  // cycle, so the latter does not repeat the same requests.
  auto load = std::make_unique<Load>(*this, derive_seed(opts_.seed, n, 1));
  std::this_thread::sleep_for(milliseconds(p.pre_ms));
  std::string did;
  Clock::time_point heal_start;
  Clock::duration restart_took{};
  auto restart = [&](size_t i) {
    auto t0 = Clock::now();
    auto r = nodes_->restart(i);
    restart_took = Clock::now() - t0;
    if (!r) {
      fail(n, fmt::format("node {} did not come back: {}", i, r.error()));
      return false;
    }
    did += fmt::format("; node {} back on its store in {}", i, ms(Clock::now() - t0));
    return true;
  };
  switch (p.fault) {
    case Fault::KillNode:
      nodes_->end(p.a, SIGKILL);
      did = fmt::format("SIGKILL node {}", p.a);
      std::this_thread::sleep_for(milliseconds(p.hold_ms));
      heal_start = Clock::now();
      if (!restart(p.a)) return false;
      break;
    case Fault::KillTwoNodes:
      nodes_->end(p.a, SIGKILL);
      nodes_->end(p.b, SIGKILL);
      did = fmt::format("SIGKILL nodes {} and {}", p.a, p.b);
      std::this_thread::sleep_for(milliseconds(p.hold_ms));
      heal_start = Clock::now();
      if (!restart(p.a) || !restart(p.b)) return false;
      break;
    case Fault::StopNode:
      nodes_->freeze(p.a);
      did = fmt::format("SIGSTOP node {}", p.a);
      std::this_thread::sleep_for(milliseconds(p.hold_ms));
      heal_start = Clock::now();
      nodes_->thaw(p.a);
      did += "; SIGCONT";
      break;
    case Fault::RestartNode:
      nodes_->end(p.a, SIGTERM);
      did = fmt::format("SIGTERM node {}", p.a);
      heal_start = Clock::now();
      if (!restart(p.a)) return false;
      std::this_thread::sleep_for(milliseconds(p.hold_ms));
      break;
    case Fault::KillWriter: {
      writer_->kill();
      did = "SIGKILL writer";
      std::this_thread::sleep_for(milliseconds(p.hold_ms));
      // The load threads call through writer_, so they must be joined before new_writer() replaces
      // it. It also lets their last failed writes reach the models before session_lost() is
      // applied.
      load->stop();
      add_totals(load->totals());
      heal_start = Clock::now();
      {
        std::lock_guard lock(model_mu_);
        for (auto& m : models_) m.session_lost();
      }
      if (auto w = new_writer(); !w) {
        fail(n, w.error());
        return false;
      }
      if (auto a = attach_all(); !a) {
        fail(n, a.error());
        return false;
      }
      did += fmt::format("; a new writer attached every volume from scratch in {}", ms(Clock::now() - heal_start));
      load = std::make_unique<Load>(*this, derive_seed(opts_.seed, n, 2));
      break;
    }
    case Fault::FullFs: {
      auto f = nodes_->fill(p.a);
      if (!f) {
        fail(n, f.error());
        return false;
      }
      did = fmt::format("filled node {}'s file system", p.a);
      std::this_thread::sleep_for(milliseconds(p.hold_ms));
      heal_start = Clock::now();
      nodes_->free_space(p.a);
      did += "; freed it";
      break;
    }
    case Fault::FlipByte: {
      auto f = flip(p);
      if (!f) {
        fail(n, f.error());
        return false;
      }
      did = *f;
      std::this_thread::sleep_for(milliseconds(p.hold_ms));
      // Nothing is healed at this point, so the recovery time is practically that of settle()
      // alone; the damaged copy is dealt with later by repair_flipped().
      heal_start = Clock::now();
      break;
    }
  }
  // RestartNode restarts first and holds afterwards, so the present time would count the hold as
  // recovery. With a restart of 0.4 s and a hold of 2 s this gives 0.4 s and not 2.4 s. The other
  // faults hold before heal_start is taken.
  const auto healed = p.fault == Fault::RestartNode ? heal_start + restart_took : Clock::now();
  std::this_thread::sleep_for(milliseconds(p.post_ms));
  load->stop();
  add_totals(load->totals());
  load.reset();
  fmt::print("  did: {}; {} writes ({} acked), {} flushes ({} ok)\n", did,
             load_totals.writes_acked + load_totals.writes_failed, load_totals.writes_acked,
             load_totals.flushes_ok + load_totals.flushes_failed, load_totals.flushes_ok);
  if (!hung_.empty()) {
    fail(n, "the data path hung: " + hung_);
    return false;
  }
  // Nodes the plan ended have been restarted by now, so one that is down here was not stopped by
  // the cycle.
  for (size_t i = 0; i < nodes_->size(); ++i) {
    if (nodes_->died(i)) {
      fail(n, fmt::format("node {} ended by itself; its log:\n{}", i, tail(nodes_->log(i), 20)));
      return false;
    }
  }

  // Raised before settle(), so that its attaches already carry the new generation.
  if (opts_.new_generation) generation_ += 1;
  int attaches = 0;
  const auto settle_start = Clock::now();
  if (!settle(n, attaches)) return false;
  // Recovery: bringing the faulty part back, then levelling every volume (the load between the
  // two is not counted).
  auto recovery = (healed - heal_start) + (Clock::now() - settle_start);
  {
    std::lock_guard lock(counters_mu_);
    if (recovery > counters_.slowest) {
      counters_.slowest = recovery;
      counters_.slowest_cycle = n;
      counters_.slowest_fault = name_of(p.fault);
    }
  }
  // Comes after settle(), whose levelled volumes show no marks, so that a mark found now points to
  // the flip. It has to come before the single-node checks, which would otherwise read the damaged
  // copy with no other replica to turn to.
  if (p.fault == Fault::FlipByte) {
    auto r = repair_flipped();
    if (!r) {
      fail(n, r.error());
      return false;
    }
    if (!r->empty()) fmt::print("  repaired: {}\n", *r);
  }
  const auto checks_start = Clock::now();
  std::string checked = fmt::format("  checked: levelled after {} attach(es), recovery {}", attaches, ms(recovery));
  // The readers, over a copy of the model: each volume through the writer (all at once), then
  // each node alone (nodes at once, their volumes one after another).
  std::vector<BlockModel> model;
  {
    std::lock_guard lock(model_mu_);
    model = models_;
  }
  const size_t nv = specs_.size(), nn = nodes_->size();
  // One flat array, node by node: with three volumes, node 1's report on volume 2 is at 1 * 3 + 2
  // = 5.
  std::vector<std::string> volume_reports(nv), node_reports(nn * nv);
  // char and not bool, because vector<bool> packs its elements into shared words and threads
  // writing neighbours would race. node_ok starts at 1 since the loop below tests it before the
  // first volume; a node's first failure ends its remaining checks.
  std::vector<char> volume_ok(nv, 0), node_ok(nn, 1);
  {
    std::vector<std::jthread> readers;
    for (size_t v = 0; v < nv; ++v) {
      readers.emplace_back([&, v] { volume_ok[v] = check_volume(v, model[v], volume_reports[v]); });
    }
  }
  // Each node alone after the volumes: a reader attached to one node is a later user of every
  // chunk it reads there, so the node refuses the writer's sessions of those chunks from then on.
  {
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < nn; ++i) {
      readers.emplace_back([&, i] {
        for (size_t v = 0; v < nv && node_ok[i]; ++v) node_ok[i] = check_node(i, v, model[v], node_reports[i * nv + v]);
      });
    }
  }
  // The single-node readers have displaced the writer's sessions, so the volumes are attached
  // again for the next cycle's load. This happens before the verdicts are looked at.
  if (auto a = attach_all(); !a) {
    fail(n, "attaching the volumes again after the checks: " + a.error());
    return false;
  }
  for (size_t v = 0; v < nv; ++v) {
    if (!volume_ok[v]) {
      fail(n, volume_reports[v]);
      return false;
    }
    checked += "; " + volume_reports[v];
  }
  for (size_t i = 0; i < nn; ++i) {
    if (!node_ok[i]) {
      for (size_t v = 0; v < nv; ++v) {
        if (!node_reports[i * nv + v].empty()) fail(n, node_reports[i * nv + v]);
      }
      return false;
    }
  }
  for (size_t v = 0; v < nv; ++v) {
    std::string per_node;
    for (size_t i = 0; i < nn; ++i) per_node += (i ? ", " : "") + node_reports[i * nv + v];
    checked += fmt::format("; volume {} alone on {}", v, per_node);
  }
  std::string report;
  if (!check_processes(report)) {
    fail(n, report);
    return false;
  }
  fmt::print("{}; {}; checks took {}\n", checked, report, ms(Clock::now() - checks_start));
  return true;
}

// "scripts/soak.sh <cycles> <seed> [--faults ...] [--new-generation]"
std::string replay(const CampaignOptions& o, uint64_t cycles) {
  std::string out = fmt::format("scripts/soak.sh {} {}", cycles, o.seed);
  if (!o.faults.empty()) {
    out += " --faults ";
    for (size_t i = 0; i < o.faults.size(); ++i) out += (i ? "," : "") + std::string(name_of(o.faults[i]));
  }
  if (o.new_generation) out += " --new-generation";
  return out;
}

// Must be called from the campaign's main thread, as failed_ is a plain bool; worker threads hand
// their errors back instead. The replay line asks for as many cycles as the failing one's number,
// so a replay ends with the cycle that failed.
void Campaign::fail(uint64_t cycle, const std::string& why) {
  failed_ = true;
  fmt::print("FAILED at cycle {} (seed {}): {}\n", cycle, opts_.seed, why);
  if (nodes_) {
    for (size_t i = 0; i < nodes_->size(); ++i) {
      fmt::print("  last lines of node {}'s log ({}):\n{}", i, nodes_->log(i).string(), tail(nodes_->log(i), 8));
    }
  }
  if (writer_) fmt::print("  last lines of the writer's log:\n{}", tail(writer_->log(), 8));
  fmt::print("  replay: {}\n", replay(opts_, cycle));
}

void Campaign::summary(uint64_t cycles_run) {
  std::lock_guard lock(counters_mu_);
  const auto& c = counters_;
  fmt::print("\nsoak summary (seed {}):\n", opts_.seed);
  fmt::print("  cycles run: {} of {}\n", cycles_run, opts_.cycles);
  std::string faults;
  // Goes by kFaults to list the faults in a fixed order, leaving out those that did not occur.
  for (Fault f : kFaults) {
    auto it = c.faults.find(name_of(f));
    if (it != c.faults.end()) faults += fmt::format("{}{} {}", faults.empty() ? "" : ", ", it->first, it->second);
  }
  fmt::print("  faults: {}\n", faults.empty() ? "none" : faults);
  fmt::print("  writes: {} acked, {} failed; flushes: {} ok, {} failed\n", c.writes_acked, c.writes_failed, c.flushes_ok,
             c.flushes_failed);
  fmt::print("  blocks checked: {} ({} flushed blocks that had to hold one exact version), through the volume and on each node alone\n",
             c.blocks_checked, c.flushed_checked);
  fmt::print("  flipped bytes read around, then rewritten and read back on their node: {}\n", c.flips_repaired);
  fmt::print("  blocks lost: {}\n", c.lost);
  if (c.slowest_cycle != 0) fmt::print("  slowest recovery: {} (cycle {}, {})\n", ms(c.slowest), c.slowest_cycle, c.slowest_fault);
}

// Returns 0 when all cycles passed, 1 on failure and kInterruptedStatus when a signal ended the
// run; a failure takes precedence over a signal.
int Campaign::run() {
  fmt::print("kovra-soak: seed {}, {} cycles (replay: {})\n", opts_.seed, opts_.cycles, replay(opts_, opts_.cycles));
  // SIGPIPE is ignored further down because the campaign kills processes it talks to: a write to a
  // closed pipe or socket should return an error and not end the soak.
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (auto s = set_up(); !s) {
    fmt::print("FAILED to set up (seed {}): {}\n", opts_.seed, s.error());
    failed_ = true;
  } else {
    fmt::print("nodes: {}, {}, {} ({})\n", nodes_->addr(0), nodes_->addr(1), nodes_->addr(2),
               nodes_->own_file_systems() ? "each store on a reflink XFS of its own"
                                          : "stores in a scratch directory: no reflink XFS here, full-fs is left out");
    for (const auto& s : specs_) fmt::print("{}\n", s.describe());
  }
  uint64_t n = 0;
  while (!failed_ && n < opts_.cycles && !g_interrupted) {
    try {
      // n grows only after a cycle has passed, so after a break it is the number of good cycles,
      // which is what the summary prints.
      if (!cycle(n + 1)) break;
    } catch (const std::exception& e) {
      fail(n + 1, fmt::format("the soak itself failed: {}", e.what()));
      break;
    }
    n += 1;
  }
  // A cycle under way when the signal came is finished and checked; none starts after it.
  const bool interrupted = g_interrupted && !failed_;
  if (interrupted) fmt::print("interrupted after cycle {}\n", n);
  summary(n);
  // Writer first, then the nodes, and both before the directory is removed, so that none of them
  // is still using it.
  writer_.reset();
  nodes_.reset();
  if (failed_ || opts_.keep_run_dir) {
    fmt::print("logs kept in {}\n", run_dir_.string());
  } else {
    std::error_code ec;
    fs::remove_all(run_dir_, ec);
  }
  if (failed_) {
    fmt::print("SOAK FAILED\n");
    return 1;
  }
  if (interrupted) {
    fmt::print("SOAK INTERRUPTED after {} of {} cycles (nothing flushed was lost in them)\n", n, opts_.cycles);
    return kInterruptedStatus;
  }
  fmt::print("SOAK PASSED: nothing flushed was lost\n");
  return 0;
}

}  // namespace

// Also catches what run() does not, such as an exception thrown during set-up. The Campaign is
// destroyed while the exception unwinds, before the message is printed.
int run_campaign(const CampaignOptions& options) {
  // Whatever ends the campaign, its destructors stop the children and unmount the stores.
  try {
    Campaign c(options);
    return c.run();
  } catch (const std::exception& e) {
    fmt::print("SOAK FAILED: the soak itself failed: {}\n", e.what());
    return 1;
  }
}

}  // namespace kovra::testing::soak
