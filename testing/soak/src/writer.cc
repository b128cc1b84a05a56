/*
 * Runs both ends of a line protocol over two pipes. In the child, writer_main reads requests and
 * hands each to the Slot its volume index names; the slot's thread runs it against the attached
 * volume and writes the answer under a mutex shared by the slots. In the parent, WriterClient
 * numbers each request, and read_loop matches answers to waiting calls by that number, so answers
 * of different volumes may come back in any order. The end of the child's output marks it as gone.
 */
#include "writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "kovra/stor/types.h"
#include "kovra/stor_wire/socket_addr.h"
#include "kovra/tracing/tracing.h"
#include "model.h"
#include "process.h"

namespace kovra::testing::soak {
namespace {

using kovra::stor_agent::AttachedVolume;
using kovra::stor_agent::ChunkReplicas;
using kovra::stor_agent::NetworkChunkStore;
using kovra::stor_wire::SocketAddr;

constexpr uint64_t kChunkBytes = uint64_t{1} << 32;
constexpr size_t kMaxVolumes = 16;

// An answer is one line on the pipe: a line break inside an error text would make the reader take
// the rest for another answer.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, sep)) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// One volume of the writer: its queue of request lines and the thread that runs them.
class Slot {
 public:
  Slot(std::mutex& out_mu, std::FILE* out) : out_mu_(out_mu), out_(out) {
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  // Stopping does not drop work: run leaves only when the queue is empty, so requests already
  // pushed are still answered. The destructor of worker_ then joins the thread.
  ~Slot() {
    worker_.request_stop();
    cv_.notify_all();
  }
  void push(std::string line) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(line));
    }
    cv_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    while (true) {
      std::string line;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (queue_.empty()) return;
        line = std::move(queue_.front());
        queue_.pop_front();
      }
      std::istringstream in(line);
      std::string tag, op;
      in >> tag >> op;
      std::string answer = handle(op, in);
      std::lock_guard lock(out_mu_);
      std::fputs(fmt::format("{} {}\n", tag, answer).c_str(), out_);
      std::fflush(out_);
    }
  }

  std::string handle(const std::string& op, std::istringstream& in) {
    uint64_t v = 0;
    in >> v;
    if (op == "attach") {
      VolumeSpec spec;
      std::string id, addrs;
      in >> spec.tag >> id >> spec.size_bytes >> generation_ >> addrs;
      auto uuid = kovra::Uuid::parse(id);
      if (!uuid) return "err bad volume id";
      spec.id = *uuid;
      // The old volume is let go before the new one is attached, so an attach that fails past this
      // point leaves the slot with none.
      attached_.reset();
      placement_ = placement_for(spec, split(addrs, ','));
      placement_.generation = generation_;
      auto a = kovra::stor_agent::attach_volume(placement_);
      if (!a) return "err " + one_line(a.error().message());
      attached_ = std::move(*a);
      tag_ = spec.tag;
      return "ok";
    }
    if (op == "detach") {
      attached_.reset();
      return "ok";
    }
    if (!attached_) return "err not attached";
    auto& volume = *attached_->volume;
    if (op == "write") {
      uint64_t start = 0, count = 0, version = 0;
      in >> start >> count >> version;
      kovra::stor_agent::Volume::Blocks blocks;
      // Each block carries the tag, its own index and the version: "write 0 10 3 4" makes blocks
      // 10, 11 and 12 at version 4. All are built before the volume is asked to write, so a block
      // that cannot be made leaves the volume untouched.
      for (uint64_t b = start; b < start + count; ++b) {
        auto block = kovra::stor::BlockWithCtx::make(block_bytes(tag_, b, version), kovra::stor::EncCtx{});
        if (!block) return "err " + one_line(block.error().message());
        blocks.push_back(std::move(*block));
      }
      auto w = volume.write(start, blocks);
      return w ? "ok" : "err " + one_line(w.error().message());
    }
    if (op == "flush") {
      auto f = volume.flush();
      return f ? "ok" : "err " + one_line(f.error().message());
    }
    if (op == "read") {
      uint64_t start = 0, count = 0;
      in >> start >> count;
      auto got = read_versions(volume, tag_, start, count);
      if (!got) return "err " + one_line(got.error());
      std::string out = "ok";
      for (int64_t version : *got) out += " " + std::to_string(version);
      return out;
    }
    if (op == "health") {
      return fmt::format("ok {} {}", attached_->store->needs_repair_count(),
                         attached_->store->has_write_quorum() ? 1 : 0);
    }
    if (op == "repair") {
      // What the storage agent's repair loop does: a fresh replica set over the same placement
      // takes over what the current one found corrupt and is swapped in under the volume's I/O
      // gate once activated (lagging extents levelled, corrupt ones rewritten and read back).
      auto fresh = NetworkChunkStore::from_placement(placement_.volume_id, placement_.generation, placement_.chunks);
      if (!fresh) return "err " + one_line(fresh.error().message());
      std::shared_ptr<NetworkChunkStore> store = std::move(*fresh);
      store->inherit_corruption(*attached_->store);
      auto swapped = volume.quiesced_repair_swap(store, attached_->store->has_write_quorum(),
                                                 [&] { return store->activate(); });
      if (!swapped) return "err " + one_line(swapped.error().message());
      // Only after a successful swap does the slot take the new store; until then health and a
      // later repair go on using the old one.
      attached_->store = store;
      return "ok";
    }
    return "err unknown request " + op;
  }

  std::mutex& out_mu_;
  std::FILE* out_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;
  // This and the fields down to generation_ are touched by the worker thread alone and so need no
  // lock.
  std::optional<AttachedVolume> attached_;
  kovra::stor_agent::VolumePlacement placement_;  // of the attached volume
  uint32_t tag_ = 0;
  uint64_t generation_ = kGeneration;
  // Declared last so that it is destroyed, and thereby joined, first, while the queue and the
  // mutex the thread uses still exist.
  std::jthread worker_;
};

}  // namespace

std::string VolumeSpec::describe() const {
  return fmt::format("volume {} ({}): {} MiB, writes of {}..{} KiB to blocks [{}, {})", tag, id.to_string(),
                     size_bytes >> 20, min_io * 4, max_io * 4, window_start, window_start + window_blocks);
}

// An address that does not parse is left out. Every chunk gets the same replicas: a volume of 5
// GiB has chunks at 0 and at 4 GiB, so two entries, and a size of 0 gives none.
kovra::stor_agent::VolumePlacement placement_for(const VolumeSpec& spec, const std::vector<std::string>& addrs) {
  kovra::stor_agent::VolumePlacement p;
  p.volume_id = spec.id;
  p.size_bytes = spec.size_bytes;
  p.generation = kGeneration;
  std::vector<SocketAddr> replicas;
  for (const auto& a : addrs) {
    if (auto parsed = SocketAddr::parse(a)) replicas.push_back(*parsed);
  }
  for (uint64_t at = 0; at < spec.size_bytes; at += kChunkBytes) p.chunks.push_back(ChunkReplicas{replicas, kEpoch});
  return p;
}

std::expected<std::vector<int64_t>, std::string> read_versions(kovra::stor_agent::Volume& volume, uint32_t tag,
                                                               uint64_t start, uint64_t count) {
  auto got = volume.read(start, count);
  if (!got) return std::unexpected(got.error().message());
  if (got->size() != count) return std::unexpected(fmt::format("read gave {} blocks of {}", got->size(), count));
  std::vector<int64_t> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const auto& data = (*got)[i].data;
    // A block of the wrong size becomes kGarbage rather than an error, so entry i of the result
    // still stands for block start + i.
    out.push_back(data.size() == kBlockBytes ? decode_block(tag, start + i, data.data()) : kGarbage);
  }
  return out;
}

int writer_main() {
  ::signal(SIGPIPE, SIG_IGN);
  // The answers keep the standard output the campaign reads; the data path's log goes where
  // standard error goes (the writer's log file), so a failure report can show what it said.
  const int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  std::FILE* out = answers >= 0 ? ::fdopen(answers, "w") : nullptr;
  if (out == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fputs("kovra-soak writer: cannot set its standard output apart for the log\n", stderr);
    return 1;
  }
  kovra::tracing::init("warn");
  std::mutex out_mu;
  std::vector<std::unique_ptr<Slot>> slots;
  for (size_t i = 0; i < kMaxVolumes; ++i) slots.push_back(std::make_unique<Slot>(out_mu, out));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string tag, op;
    size_t v = 0;
    in >> tag >> op >> v;
    // A missing or non-numeric index leaves the stream failed. The answer goes out from this
    // thread with the tag that was read, so the caller need not wait for its limit.
    if (!in || v >= kMaxVolumes) {
      std::lock_guard lock(out_mu);
      std::fputs(fmt::format("{} err bad request\n", tag).c_str(), out);
      std::fflush(out);
      continue;
    }
    slots[v]->push(line);
  }
  slots.clear();
  return 0;
}

std::expected<std::unique_ptr<WriterClient>, std::string> WriterClient::start(const std::string& exe,
                                                                             const std::filesystem::path& run_dir,
                                                                             int instance) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return std::unexpected("pipe failed");
  }
  std::unique_ptr<WriterClient> w(new WriterClient());
  w->log_ = run_dir / fmt::format("writer.{}.log", instance);
  SpawnOptions options;
  options.log = w->log_;
  options.stdin_fd = down[0];
  options.stdout_fd = up[1];
  options.env = {{"SPDLOG_LEVEL", "warn"}, {"NO_COLOR", "1"}};
  // The run directory goes on the command line, where processes_with can find it. The parent then
  // closes its copies of the child's ends; while it held up[1], read_loop would never see the
  // output end.
  w->pid_ = spawn(exe, {"--writer", (run_dir / "writer").string()}, options);
  ::close(down[0]);
  ::close(up[1]);
  w->to_child_ = down[1];
  w->from_child_ = up[0];
  if (w->pid_ < 0) return std::unexpected("fork failed");
  w->reader_ = std::jthread([raw = w.get()] { raw->read_loop(); });
  return w;
}

// The order matters: killing the child closes the far end of its output, which makes read_loop
// return, and only after the join are the descriptors closed, so the thread never reads a closed
// or reused one.
WriterClient::~WriterClient() {
  kill();
  if (reader_.joinable()) reader_.join();
  ::close(to_child_);
  ::close(from_child_);
}

void WriterClient::read_loop() {
  std::string buffer;
  char piece[65536];
  while (true) {
    ssize_t r = ::read(from_child_, piece, sizeof piece);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    buffer.append(piece, static_cast<size_t>(r));
    size_t end = 0;
    // A read can end in the middle of a line: when it brings "7 ok", a line break and "8 o", tag 7
    // is answered and "8 o" stays in the buffer for the next read.
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      size_t space = line.find(' ');
      uint64_t tag = std::strtoull(line.substr(0, space).c_str(), nullptr, 10);
      std::lock_guard lock(mu_);
      auto it = waiting_.find(tag);
      // A tag no longer listed belongs to a call that has given up, and its answer is dropped. "12
      // ok 4 4" gives tag 12 the text "ok 4 4".
      if (it != waiting_.end()) it->second = space == std::string::npos ? "" : line.substr(space + 1);
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::expected<std::string, NoAnswer> WriterClient::call(const std::string& request, std::chrono::milliseconds limit) {
  uint64_t tag = 0;
  {
    std::lock_guard lock(mu_);
    if (ended_) return std::unexpected(NoAnswer::Gone);
    tag = next_tag_++;
    // Listed before the request is sent, or a quick answer would find no one waiting and be
    // dropped.
    waiting_[tag] = std::nullopt;
  }
  std::string line = fmt::format("{} {}\n", tag, request);
  bool sent = true;
  {
    // Sending has its own mutex: a request may take several writes, which must not mix with
    // another thread's, while read_loop still needs mu_ to deliver answers.
    std::lock_guard lock(send_mu_);
    size_t at = 0;
    while (sent && at < line.size()) {
      ssize_t w = ::write(to_child_, line.data() + at, line.size() - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) sent = false;
      else at += static_cast<size_t>(w);
    }
  }
  std::unique_lock lock(mu_);
  // Unsent, no answer can come: only the end of the writer's output tells a writer that is gone
  // from one that no longer reads.
  cv_.wait_for(lock, limit, [&] { return ended_ || waiting_[tag].has_value(); });
  auto answer = std::move(waiting_[tag]);
  waiting_.erase(tag);
  // An answer that came in before the writer ended still counts, so it is looked at before ended_.
  if (answer) return std::move(*answer);
  return std::unexpected(ended_ ? NoAnswer::Gone : NoAnswer::TimedOut);
}

void WriterClient::kill() {
  if (pid_ > 0) end_process(pid_, SIGKILL);
  // Cleared so that the destructor's second kill cannot hit a process id the system has since
  // reused.
  pid_ = -1;
}

// Judged by the end of the output, not by pid_: just after kill it can still be true until
// read_loop sees that end.
bool WriterClient::alive() const {
  std::lock_guard lock(mu_);
  return !ended_;
}

}  // namespace kovra::testing::soak
