// The replica transport through a real kovra-stor-noded on loopback, against fio with the same
// pattern and sync cadence on the same file system (a loop-mounted XFS when possible, else the
// directory given as argv[1] or the temp directory). Cases: 4 KiB random writes at queue depth 1
// with a flush every N writes (N = 1 and 32), 4 KiB random writes with 16 unanswered at once on
// one connection and a flush at the end, and 1 MiB sequential writes with a flush at the end.
// Prints daemon/fio ratios (above 1: the daemon is faster).
//
//   cmake --build build --target kovra_replica_bench
//   (or by hand: build/bench/stor_node/kovra_replica_bench_bin [dir] [case...];
//    cases: flush1 flush32 qd1-warm qd16 seq, default all; qd1-warm is three passes of 4 KiB QD1
//    writes over the same blocks, each ending with a flush, with each pass's p50 and p90 per write)
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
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

// fio's write IOPS and MiB/s for the job options on `file`.
std::pair<double, double> fio(const std::filesystem::path& file, const std::string& opts) {
  auto out = run(fmt::format("fio --name=ref --filename={} --direct=1 --ioengine=io_uring --output-format=json {} "
                             "2>/dev/null",
                             file.string(), opts));
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("jobs")) return {0, 0};
  const auto& w = j["jobs"][0]["write"];
  return {w["iops"].get<double>(), w["bw_bytes"].get<double>() / (1 << 20)};
}

class Session {
 public:
  bool open(uint16_t port) {
    for (int i = 0; i < 200 && !fd_; ++i) {
      auto fd = kovra::stor_node::connect_tcp(SocketAddr::v4({127, 0, 0, 1}, port), std::chrono::milliseconds(500));
      if (fd) fd_ = std::move(*fd);
      else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!fd_) return false;
    kovra::stor_node::set_nodelay(fd_.get());  // as the storage agent does: no Nagle wait on split frames
    if (!call(Hello{kProtocolVersion, kovra::Uuid::v4(), kovra::Uuid::v4()}).is<HelloAck>()) return false;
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
        if (!kovra::stor_node::write_msg(fd_.get(), w)) return false;
        ++sent;
      }
      auto r = kovra::stor_node::read_msg(fd_.get(), in_);
      if (!r || !std::holds_alternative<Message>(*r)) return false;
      const auto* ack = std::get<Message>(*r).get_if<WriteAck>();
      if (ack == nullptr || !ack->result) return false;
      ++answered;
    }
    return true;
  }
  bool flush() {
    Message ack = call(Flush{sid_, JobId{++job_}, {}, ++flush_, 1, 1, std::nullopt, std::nullopt});
    return ack.is<FlushAck>() && ack.get_if<FlushAck>()->result.has_value();
  }

 private:
  Message call(const Message& m) {
    if (!kovra::stor_node::write_msg(fd_.get(), m)) return Message();
    auto r = kovra::stor_node::read_msg(fd_.get(), in_);
    if (!r || !std::holds_alternative<Message>(*r)) return Message();
    return std::get<Message>(*r);
  }
  kovra::UniqueFd fd_;
  InputBuffer in_;
  SessionId sid_{};
  uint64_t job_ = 0, flush_ = 0;
};

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens
  const std::vector<std::string> known = {"flush1", "flush32", "qd1-warm", "qd16", "seq"};
  std::vector<std::string> only;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::find(known.begin(), known.end(), argv[i]) != known.end()) only.emplace_back(argv[i]);
    else rest.push_back(argv[i]);
  }
  auto wanted = [&](std::string_view name) { return only.empty() || std::find(only.begin(), only.end(), name) != only.end(); };
  Scratch scratch(static_cast<int>(rest.size()), rest.data(), 8ull << 30);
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
  if (!ok) {
    fmt::print("a request failed (log: {})\n", (scratch.path() / "noded.log").string());
    return 1;
  }
  return 0;
}
