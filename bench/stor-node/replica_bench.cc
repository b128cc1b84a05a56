// The replica transport through a real kovra-stor-noded on loopback, against fio with the same
// pattern and sync cadence on the same file system (a loop-mounted XFS when possible, else the
// directory given as argv[1] or the temp directory). Cases: 4 KiB random writes at queue depth 1
// with a flush every N writes (N = 1 and 32), 4 KiB random writes with 16 unanswered at once on
// one connection and a flush at the end, and 1 MiB sequential writes with a flush at the end.
// Reads: 4 KiB random reads at queue depth 1 and 1 MiB sequential reads of committed blocks, the
// time per read against fio's. Prints daemon/fio ratios (above 1: the daemon is faster). The case "wide" is measured against
// itself instead: one connection with a session on each chunk of a volume of 65 chunks (4,160
// extents, more files than a connection's registered-file table holds) writes and flushes a block
// in every extent twice (extent after extent), then reads chunk 0 back; the same at 4 times that size; it prints the
// time per write (with its flush) at each size and their ratio (4x / 1x, at most 1.5 when a
// volume's size costs its writes nothing). It needs about 4 GiB of memory in the daemon and
// 17 GiB of disk at 4x.
//
//   cmake --build build --target kovra_replica_bench
//   (or by hand: build/bench/stor_node/kovra_replica_bench_bin [dir] [case...];
//    cases: flush1 flush32 qd1-warm qd16 seq read wide, default all; qd1-warm is three passes of
//    4 KiB QD1 writes over the same blocks, each ending with a flush, with each pass's p50 and
//    p90 per write)
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include "common.h"
#include "kovra/base/crc32c.h"
#include "kovra/stor_node/net/net.h"
#include "kovra/stor_wire/framing.h"

using namespace kovra::stor_wire;
using namespace kovra::bench;

namespace {

// A loopback port free at the time of the call (the daemon binds it right after).
uint16_t free_port() {
  auto l = kovra::stor_node::bind_listener(SocketAddr::v4({127, 0, 0, 1}, 0));
  if (!l) return 0;
  auto a = kovra::stor_node::local_addr(l->get());
  return a ? a->port : 0;
}

std::string loopback(uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// fio's IOPS and MiB/s for the job options on `file` (its writes, or its reads).
std::pair<double, double> fio(const std::filesystem::path& file, const std::string& opts,
                              const char* side = "write") {
  auto out = run(fmt::format("fio --name=ref --filename={} --direct=1 --ioengine=io_uring --output-format=json {} "
                             "2>/dev/null",
                             file.string(), opts));
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("jobs")) return {0, 0};
  const auto& w = j["jobs"][0][side];
  return {w["iops"].get<double>(), w["bw_bytes"].get<double>() / (1 << 20)};
}

// A greeted replica connection to the daemon, one request at a time.
class Connection {
 public:
  bool connect(uint16_t port) {
    for (int i = 0; i < 200 && !fd_; ++i) {
      auto fd = kovra::stor_node::connect_tcp(SocketAddr::v4({127, 0, 0, 1}, port), std::chrono::milliseconds(500));
      if (fd) fd_ = std::move(*fd);
      else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!fd_) return false;
    kovra::stor_node::set_nodelay(fd_.get());  // as the storage agent does: no Nagle wait on split frames
    return call(Hello{kProtocolVersion, kovra::Uuid::v4(), kovra::Uuid::v4()}).is<HelloAck>();
  }
  Message call(const Message& m) {
    if (!kovra::stor_node::write_msg(fd_.get(), m)) return Message();
    auto r = kovra::stor_node::read_msg(fd_.get(), in_);
    if (!r || !std::holds_alternative<Message>(*r)) return Message();
    return std::get<Message>(*r);
  }
  int fd() const { return fd_.get(); }
  InputBuffer& in() { return in_; }

 private:
  kovra::UniqueFd fd_;
  InputBuffer in_;
};

class Session {
 public:
  bool open(uint16_t port) {
    if (!conn_.connect(port)) return false;
    Message opened = call(OpenChunk{1, kovra::Uuid::v4(), 0, 1, 1, false, false});
    if (!opened.is<ChunkOpened>()) {
      fmt::print("open failed: {}\n", opened.debug_string());
      return false;
    }
    sid_ = opened.get_if<ChunkOpened>()->session;
    return true;
  }
  bool write(uint64_t block, const std::vector<uint8_t>& bytes) {
    Write w;
    w.session = sid_;
    w.job = JobId{++job_};
    w.start_block = block;
    for (size_t i = 0; i < bytes.size() / kBlockSize; ++i)
      w.ctxs.push_back(BlockCtx{kovra::crc32c(bytes.data() + i * kBlockSize, kBlockSize), std::nullopt});
    w.data = Bytes::copy_of(bytes);
    Message ack = call(w);
    return ack.is<WriteAck>() && ack.get_if<WriteAck>()->result.has_value();
  }
  // `n` writes of `block` at random blocks below `span`, with up to `depth` of them unanswered.
  bool write_pipelined(int n, int depth, uint64_t span, const std::vector<uint8_t>& block, std::mt19937_64& rng) {
    const uint32_t crc = kovra::crc32c(block.data(), kBlockSize);
    const Bytes data = Bytes::copy_of(block);
    int sent = 0, answered = 0;
    while (answered < n) {
      while (sent < n && sent - answered < depth) {
        Write w;
        w.session = sid_;
        w.job = JobId{++job_};
        w.start_block = rng() % span;
        w.ctxs.push_back(BlockCtx{crc, std::nullopt});
        w.data = data;
        if (!kovra::stor_node::write_msg(conn_.fd(), w)) return false;
        ++sent;
      }
      auto r = kovra::stor_node::read_msg(conn_.fd(), conn_.in());
      if (!r || !std::holds_alternative<Message>(*r)) return false;
      const auto* ack = std::get<Message>(*r).get_if<WriteAck>();
      if (ack == nullptr || !ack->result) return false;
      ++answered;
    }
    return true;
  }
  // Reads `count` blocks at `block` and checks that they are `expect`.
  bool read(uint64_t block, uint32_t count, std::span<const uint8_t> expect) {
    Message ack = call(Read{sid_, JobId{++job_}, {}, block, count});
    const auto* r = ack.get_if<ReadAck>();
    return r != nullptr && r->result && ack.data().size() == expect.size() &&
           std::equal(expect.begin(), expect.end(), ack.data().span().begin());
  }
  bool flush() {
    Message ack = call(Flush{sid_, JobId{++job_}, {}, ++flush_, 1, 1, std::nullopt, std::nullopt});
    return ack.is<FlushAck>() && ack.get_if<FlushAck>()->result.has_value();
  }

 private:
  Message call(const Message& m) { return conn_.call(m); }
  Connection conn_;
  SessionId sid_{};
  uint64_t job_ = 0, flush_ = 0;
};

// One connection with a session on every chunk of a volume of `chunks` chunks, as a storage
// agent serving that volume has: a block written and flushed in every extent, twice over, then
// chunk 0 read back (extent after extent: a write and its flush, twice). The time per write, with
// its flush; nullopt (and why, printed) when a request failed.
std::optional<double> wide_volume(uint16_t port, uint32_t chunks) {
  constexpr uint32_t kExtents = 64;
  Connection conn;
  if (!conn.connect(port)) {
    fmt::print("cannot reach kovra-stor-noded\n");
    return std::nullopt;
  }
  const kovra::Uuid volume = kovra::Uuid::v4();
  std::vector<SessionId> sessions;
  for (uint32_t c = 0; c < chunks; ++c) {
    Message opened = conn.call(OpenChunk{c, volume, c, 1, 1, false, false});
    if (!opened.is<ChunkOpened>()) {
      fmt::print("open of chunk {} failed: {}\n", c, opened.debug_string());
      return std::nullopt;
    }
    sessions.push_back(opened.get_if<ChunkOpened>()->session);
  }
  auto block = [](uint32_t c, uint32_t e, uint32_t pass) {
    std::vector<uint8_t> b(kBlockSize, static_cast<uint8_t>(c * 7 + e * 3 + pass + 1));
    std::memcpy(b.data(), &c, sizeof c);
    return b;
  };
  uint64_t job = 0;
  std::vector<uint64_t> flushes(chunks, 0);
  auto t = Clock::now();
  for (uint32_t c = 0; c < chunks; ++c) {
    for (uint32_t e = 0; e < kExtents; ++e) {
      for (uint32_t pass = 0; pass < 2; ++pass) {
        const auto data = block(c, e, pass);
        Write w;
        w.session = sessions[c];
        w.job = JobId{++job};
        w.start_block = uint64_t{e} * kExtentSizeBlocks;
        w.ctxs.push_back(BlockCtx{kovra::crc32c(data.data(), kBlockSize), std::nullopt});
        w.data = Bytes::copy_of(data);
        Message ack = conn.call(w);
        if (!ack.is<WriteAck>() || !ack.get_if<WriteAck>()->result) {
          fmt::print("write of chunk {} extent {} (pass {}) failed: {}\n", c, e, pass + 1, ack.debug_string());
          return std::nullopt;
        }
        ack = conn.call(Flush{sessions[c], JobId{++job}, {}, ++flushes[c], 1, 1, std::nullopt, std::nullopt});
        if (!ack.is<FlushAck>() || !ack.get_if<FlushAck>()->result) {
          fmt::print("flush of chunk {} extent {} (pass {}) failed: {}\n", c, e, pass + 1, ack.debug_string());
          return std::nullopt;
        }
      }
    }
  }
  const double per_write = seconds_since(t) / (2.0 * chunks * kExtents);
  for (uint32_t e = 0; e < kExtents; ++e) {
    Message read = conn.call(Read{sessions[0], JobId{++job}, {}, uint64_t{e} * kExtentSizeBlocks, 1});
    const auto data = block(0, e, 1);
    if (!read.is<ReadAck>() || !read.get_if<ReadAck>()->result ||
        !std::equal(data.begin(), data.end(), read.data().span().begin(), read.data().span().end())) {
      fmt::print("chunk 0 extent {} did not read back: {}\n", e, read.debug_string());
      return std::nullopt;
    }
  }
  return per_write;
}

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens
  const std::vector<std::string> known = {"flush1", "flush32", "qd1-warm", "qd16", "seq", "read", "wide"};
  std::vector<std::string> only;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::find(known.begin(), known.end(), argv[i]) != known.end()) only.emplace_back(argv[i]);
    else rest.push_back(argv[i]);
  }
  auto wanted = [&](std::string_view name) { return only.empty() || std::find(only.begin(), only.end(), name) != only.end(); };
  Scratch scratch(static_cast<int>(rest.size()), rest.data(), (wanted("wide") ? 24ull : 8ull) << 30);
  auto store = scratch.path() / "store";
  uint16_t replica = free_port();
  const char* noded_env = std::getenv("KOVRA_NODED");  // another build's daemon, for before/after runs
  Child noded(noded_env != nullptr && *noded_env != '\0' ? noded_env : KOVRA_STOR_NODED,
              {store.string(), loopback(replica), loopback(free_port()), loopback(free_port()), loopback(free_port())},
              scratch.path() / "noded.log");
  auto fio_file = scratch.path() / "fio.dat";
  bool ok = true;

  // 4 KiB random writes at queue depth 1 within the first 64 MiB, a flush every N writes.
  for (int every : {1, 32}) {
    if (!wanted(every == 1 ? "flush1" : "flush32")) continue;
    Session s;
    if (!s.open(replica)) {
      fmt::print("cannot reach kovra-stor-noded (log: {})\n", (scratch.path() / "noded.log").string());
      return 1;
    }
    const int ops = every == 1 ? 1000 : 8192;
    auto block = random_bytes(kBlockSize, every);
    std::mt19937_64 rng(7);
    auto t = Clock::now();
    for (int i = 1; i <= ops && ok; ++i) {
      ok = s.write(rng() % 16384, block);
      if (ok && i % every == 0) ok = s.flush();
    }
    double iops = ops / seconds_since(t);
    auto [fio_iops, bw] = fio(fio_file, fmt::format("--rw=randwrite --bs=4k --iodepth=1 --fdatasync={} --size=64M "
                                                    "--io_size={}",
                                                    every, ops * 4096));
    (void)bw;
    fmt::print("4 KiB QD1 write, flush every {:>2}: daemon {:>9.0f} IOPS, fio {:>9.0f} IOPS, ratio {:.2f}\n", every,
               iops, fio_iops, fio_iops > 0 ? iops / fio_iops : 0.0);
  }

  // 4 KiB random writes at queue depth 1 within the first 64 MiB of a fresh chunk, three passes
  // over the same blocks with a flush after each: the time of one write on a fresh chunk (1st
  // pass) and over blocks whose two copies are both prepared (3rd pass).
  if (wanted("qd1-warm")) {
    Session s;
    ok = ok && s.open(replica);
    auto block = random_bytes(kBlockSize, 3);
    const int ops = 4000;
    for (int pass = 1; pass <= 3 && ok; ++pass) {
      std::mt19937_64 rng(3);
      std::vector<double> us;
      us.reserve(ops);
      auto t = Clock::now();
      for (int i = 0; i < ops && ok; ++i) {
        auto w = Clock::now();
        ok = s.write(rng() % 16384, block);
        us.push_back(seconds_since(w) * 1e6);
      }
      const double iops = ops / seconds_since(t);
      ok = ok && s.flush();
      std::sort(us.begin(), us.end());
      fmt::print("4 KiB QD1 write, pass {}:         daemon {:>9.0f} IOPS, p50 {:>7.1f} us, p90 {:>7.1f} us\n", pass, iops,
                 us.empty() ? 0.0 : us[us.size() / 2], us.empty() ? 0.0 : us[us.size() * 9 / 10]);
    }
  }

  // 4 KiB random writes within the first 64 MiB of a fresh chunk, 16 unanswered at once on one
  // connection, one flush at the end; then twice more over the same blocks (a block's second copy
  // goes to its other slot, so the third pass is the first into data files already prepared).
  if (wanted("qd16")) {
    Session s;
    ok = ok && s.open(replica);
    auto block = random_bytes(kBlockSize, 16);
    const int ops = 16000;
    auto [fio_iops, bw] = fio(fio_file, fmt::format("--rw=randwrite --bs=4k --iodepth=16 --size=64M --io_size={} "
                                                    "--end_fsync=1",
                                                    ops * 4096));
    (void)bw;
    for (int pass = 1; pass <= 3 && ok; ++pass) {
      std::mt19937_64 rng(16);
      auto t = Clock::now();
      ok = ok && s.write_pipelined(ops, 16, 16384, block, rng);
      ok = ok && s.flush();
      double iops = ops / seconds_since(t);
      fmt::print("4 KiB QD16 write, pass {}:        daemon {:>9.0f} IOPS, fio {:>9.0f} IOPS, ratio {:.2f}\n", pass, iops,
                 fio_iops, fio_iops > 0 ? iops / fio_iops : 0.0);
    }
  }

  // 1 MiB sequential writes, 256 MiB, one flush at the end.
  if (wanted("seq")) {
    Session s;
    ok = ok && s.open(replica);
    auto mib = random_bytes(1 << 20, 11);
    const int n = 256;
    auto t = Clock::now();
    for (int i = 0; i < n && ok; ++i) ok = s.write(static_cast<uint64_t>(i) * 256, mib);
    ok = ok && s.flush();
    double mibs = n / seconds_since(t);
    auto [iops, fio_mib] = fio(fio_file, "--rw=write --bs=1M --iodepth=1 --size=256M --end_fsync=1");
    (void)iops;
    fmt::print("1 MiB sequential write:          daemon {:>9.1f} MiB/s, fio {:>9.1f} MiB/s, ratio {:.2f}\n", mibs,
               fio_mib, fio_mib > 0 ? mibs / fio_mib : 0.0);
  }
  // Reads of what is on disk, one at a time: 4 KiB at random blocks of 64 MiB and 1 MiB in
  // sequence over 256 MiB, written and flushed first (so every block is committed), against fio
  // reading the same sizes from a file of the same size. The cost of one read on the daemon
  // (request, disk read, checks, reply) against one read of fio.
  if (wanted("read")) {
    Session s;
    ok = ok && s.open(replica);
    auto mib = random_bytes(1 << 20, 21);
    for (int i = 0; i < 256 && ok; ++i) ok = s.write(static_cast<uint64_t>(i) * 256, mib);
    ok = ok && s.flush();
    {
      const int ops = 8000;
      std::mt19937_64 rng(5);
      auto t = Clock::now();
      for (int i = 0; i < ops && ok; ++i) {
        const uint64_t block = rng() % 16384;
        ok = s.read(block, 1, std::span<const uint8_t>(mib).subspan((block % 256) * kBlockSize, kBlockSize));
      }
      const double us = seconds_since(t) / ops * 1e6;
      auto [fio_iops, bw] = fio(fio_file, fmt::format("--rw=randread --bs=4k --iodepth=1 --size=64M --io_size={}",
                                                      ops * 4096),
                                "read");
      (void)bw;
      const double fio_us = fio_iops > 0 ? 1e6 / fio_iops : 0.0;
      fmt::print("4 KiB QD1 random read:           daemon {:>9.1f} us/read, fio {:>9.1f} us/read, ratio {:.2f}\n", us,
                 fio_us, us > 0 ? fio_us / us : 0.0);
    }
    {
      const int n = 256;
      auto t = Clock::now();
      for (int i = 0; i < n && ok; ++i) ok = s.read(static_cast<uint64_t>(i) * 256, 256, mib);
      const double us = seconds_since(t) / n * 1e6;
      auto [iops, fio_mib] = fio(fio_file, "--rw=read --bs=1M --iodepth=1 --size=256M", "read");
      (void)iops;
      const double fio_us = fio_mib > 0 ? 1e6 / fio_mib : 0.0;
      fmt::print("1 MiB sequential read:           daemon {:>9.1f} us/read, fio {:>9.1f} us/read, ratio {:.2f}\n", us,
                 fio_us, us > 0 ? fio_us / us : 0.0);
    }
  }
  // A volume of 65 chunks on one connection, and one of 4 x 65, each on a daemon and store of its
  // own (the first is removed before the second is written).
  if (wanted("wide") && ok) {
    std::optional<double> per_write[2];
    const uint32_t scales[2] = {1, 4};
    for (int i = 0; i < 2 && ok; ++i) {
      auto dir = scratch.path() / fmt::format("wide-{}", scales[i]);
      uint16_t port = free_port();
      {
        Child wide_noded(noded_env != nullptr && *noded_env != '\0' ? noded_env : KOVRA_STOR_NODED,
                         {(dir / "store").string(), loopback(port), loopback(free_port()), loopback(free_port()),
                          loopback(free_port())},
                         scratch.path() / fmt::format("noded-wide-{}.log", scales[i]));
        per_write[i] = wide_volume(port, 65 * scales[i]);
      }
      std::filesystem::remove_all(dir);
      if (!per_write[i]) {
        fmt::print("the {}x volume failed (log: {})\n", scales[i],
                   (scratch.path() / fmt::format("noded-wide-{}.log", scales[i])).string());
        ok = false;
        break;
      }
      fmt::print("{:>3} chunks x 64 extents on one connection: daemon {:>9.1f} us per write (and its flush)\n",
                 65 * scales[i], *per_write[i] * 1e6);
    }
    if (ok)
      fmt::print("per-write cost of a volume 4 times as large: ratio {:.2f} (4x / 1x; at most 1.5)\n",
                 *per_write[1] / *per_write[0]);
    return ok ? 0 : 1;
  }
  if (!ok) {
    fmt::print("a request failed (log: {})\n", (scratch.path() / "noded.log").string());
    return 1;
  }
  return 0;
}
