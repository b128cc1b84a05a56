// tolvan: the replication proof. Builds a volume straight from three storage node addresses
// with the storage agent's data path (no agent daemon), writes four known blocks, flushes, reads
// them back through the volume, then reads them from each node alone; or, with --read-only,
// only reads them back to show that a stored volume survives one node being down.
//
//   tolvan <volume-uuid> <addr1> <addr2> <addr3> [--read-only]
//   tolvan --help
//
// Exit status: 0 after a verdict line or the help text, 2 for a usage error (too few arguments, a
// volume id that is no UUID, an address that is no IP socket address with a port from 0 to
// 65535: each named, before anything is dialled), 101 after a fatal stop (any failed step; its
// report goes to standard error, the lines of the steps that passed stay on standard output).
#include "kovra/base/text.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kovra/base/chunk_id.h"
#include "kovra/base/host_port.h"
#include "kovra/base/uuid.h"
#include "kovra/stor/types.h"
#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_wire/socket_addr.h"

namespace {

using kovra::stor::BlockWithCtx;
using kovra::stor_agent::attach_volume;
using kovra::stor_agent::AttachStep;
using kovra::stor_agent::ChunkReplicas;
using kovra::stor_agent::Volume;
using kovra::stor_wire::SocketAddr;

constexpr std::string_view kUsage = "usage: tolvan <volume-uuid> <addr1> <addr2> <addr3> [--read-only]\n";
constexpr std::string_view kHelp =
    "\n"
    "Proves that a volume replicated on three storage nodes keeps what it acknowledged: writes four\n"
    "known blocks to volume <volume-uuid> on the nodes at <addr1..3> (replica ports, IP:port),\n"
    "flushes, reads them back through the volume, then reads them from each node alone.\n"
    "\n"
    "  --read-only  only read the four blocks back (what an earlier run wrote); one node may be down\n"
    "  -h, --help   print this text\n"
    "\n"
    "Exit status: 0 after a verdict, 2 for a usage error (a bad volume id or address included),\n"
    "101 when a step fails.\n";
constexpr uint64_t kVolumeSize = 8388608;  // 8 MiB
constexpr uint64_t kGeneration = 1;
constexpr uint64_t kEpoch = 1;
constexpr uint8_t kPattern[] = {0xA1, 0xB2, 0xC3, 0xD4};
constexpr int kFatalStatus = 101;

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// A failed step: its text and the error in debug form, then the process ends.
[[noreturn]] void fatal(std::string_view step, std::string_view debug) {
  std::fflush(stdout);
  fmt::print(stderr, "tolvan: fatal stop: {}: {}\n", step, debug);
  exit_now(kFatalStatus);
}

// A failed comparison: what was read against what was expected.
[[noreturn]] void fatal_mismatch(std::string_view message, const std::vector<uint8_t>& read,
                                 const std::vector<uint8_t>& expected) {
  std::fflush(stdout);
  fmt::print(stderr, "tolvan: fatal stop: equality check failed: {}\n", message);
  size_t at = 0;
  while (at < read.size() && at < expected.size() && read[at] == expected[at]) ++at;
  fmt::print(stderr, "  read:     {} bytes", read.size());
  if (at < read.size()) fmt::print(stderr, ", byte {} is {:#04x}", at, read[at]);
  fmt::print(stderr, "\n  expected: {} bytes", expected.size());
  if (at < expected.size()) fmt::print(stderr, ", byte {} is {:#04x}", at, expected[at]);
  fmt::print(stderr, " (first difference at byte {})\n", at);
  exit_now(kFatalStatus);
}

// Printable ASCII as it is, every other byte as \xNN.
std::string escaped(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    out += c >= 0x20 && c < 0x7F ? std::string(1, ch) : fmt::format("\\x{:02x}", c);
  }
  return out;
}

std::string list_form(const std::vector<SocketAddr>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ", ";
    out += addrs[i].to_string();
  }
  return out + "]";
}

// A volume over `addrs` (one chunk, generation 1, epoch 1), reconciled and opened. Its flushes
// continue above what the replicas hold, so a run with a node down leaves that node behind, not
// diverging from the others under a flush number an earlier run already used.
kovra::stor_agent::AttachedVolume rf_volume(const kovra::Uuid& volume_id, const std::vector<SocketAddr>& addrs,
                                            uint64_t size) {
  auto attached = attach_volume({volume_id, size, kGeneration, {ChunkReplicas{addrs, kEpoch}}});
  if (attached) return std::move(*attached);
  const auto& e = attached.error();
  switch (e.step) {
    case AttachStep::Connect: fatal("from_placement", e.error.debug_string());
    case AttachStep::Activate: fatal("activate (M3 reconcile across replicas)", e.error.debug_string());
    case AttachStep::Open: break;
  }
  fatal("Volume::open", e.error.debug_string());
}

// Block j of `got` against pattern block j, for as many pairs as both have.
template <typename Name>
void compare(const std::vector<BlockWithCtx>& got, const std::vector<BlockWithCtx>& pattern, Name name) {
  for (size_t j = 0; j < got.size() && j < pattern.size(); ++j) {
    if (got[j].data != pattern[j].data) fatal_mismatch(name(j), got[j].data, pattern[j].data);
  }
}

// Replicas of chunk 0 that the store still serves from: connected, and not marked as needing
// repair by the activation or the reads.
size_t serving(kovra::stor_agent::NetworkChunkStore& store, const kovra::Uuid& volume_id,
               const std::vector<SocketAddr>& addrs) {
  auto chunk = kovra::ChunkId::of(volume_id, 0);
  size_t n = 0;
  for (const auto& addr : addrs) {
    auto client = store.client_of(addr);
    if (client && (*client)->ring()->alive((*client)->connection_index()) && !store.is_marked(chunk, addr)) ++n;
  }
  return n;
}

int run(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--help") != args.end() || std::find(args.begin(), args.end(), "-h") != args.end()) {
    fmt::print("{}{}", kUsage, kHelp);
    return 0;
  }
  bool read_only = false;
  std::vector<std::string> positional;
  for (const auto& a : args) {
    if (a == "--read-only") read_only = true;
    if (a.starts_with("--")) continue;
    positional.push_back(a);
  }
  if (positional.size() < 4) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }

  // A value that cannot be used is a usage error that names it; nothing has been dialled.
  auto volume_id = kovra::Uuid::parse(positional[0]);
  if (!volume_id) {
    fmt::print(stderr, "tolvan: volume-uuid {}: not a UUID ({})\n{}", kovra::text::quoted(positional[0]),
               volume_id.error().message(), kUsage);
    return 2;
  }
  std::vector<SocketAddr> addrs;
  for (size_t i = 1; i <= 3; ++i) {
    auto addr = SocketAddr::parse(positional[i]);
    if (!addr) {
      auto why = kovra::split_numeric_host_port(positional[i]);
      fmt::print(stderr, "tolvan: addr{} {}\n{}", i,
                 why ? kovra::text::quoted(positional[i]) + ": not an IP socket address" : why.error(), kUsage);
      return 2;
    }
    addrs.push_back(*addr);
  }

  std::vector<BlockWithCtx> pattern;
  for (uint8_t p : kPattern) {
    auto block = BlockWithCtx::make(std::vector<uint8_t>(kovra::stor::kBlockSize, p), kovra::stor::EncCtx{});
    if (!block) fatal("pattern block", block.error().debug_string());
    pattern.push_back(std::move(*block));
  }

  auto attached = rf_volume(*volume_id, addrs, kVolumeSize);
  auto& volume = attached.volume;

  if (!read_only) {
    if (auto w = volume->write(0, pattern); !w) fatal("write (quorum N/2+1)", w.error().debug_string());
    if (auto f = volume->flush(); !f) fatal("flush (durability barrier — every replica)", f.error().debug_string());
    fmt::print("wrote + flushed {} blocks to RF={} {}\n", pattern.size(), addrs.size(), list_form(addrs));
  }

  auto any = volume->read(0, pattern.size());
  if (!any) fatal("read-any", any.error().debug_string());
  compare(*any, pattern, [](size_t j) { return fmt::format("block {} round-trips", j); });
  fmt::print("read-any verified ({} blocks match the pattern)\n", any->size());

  if (read_only) {
    // The verdict names what the read had to survive.
    size_t up = serving(*attached.store, *volume_id, addrs);
    if (up == addrs.size()) {
      fmt::print("SURVIVAL PROVEN — read-any succeeded with all {} replicas up\n", addrs.size());
    } else if (up + 1 == addrs.size()) {
      fmt::print("SURVIVAL PROVEN — read-any succeeded with a replica down ({}/{} quorum)\n", up, addrs.size());
    } else {
      fmt::print("SURVIVAL PROVEN — read-any succeeded with {} replicas down ({}/{})\n", addrs.size() - up, up,
                 addrs.size());
    }
    return 0;
  }

  // The write and the flush returned at a majority; a slower node may still be applying them.
  // Each replica's proof opens the chunk afresh on its node, which must not overtake them: it
  // waits until every replica has answered.
  attached.store->quiesce_background();
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto single = rf_volume(*volume_id, {addrs[i]}, kVolumeSize).volume;
    auto got = single->read(0, pattern.size());
    if (!got) fatal("per-replica read", got.error().debug_string());
    compare(*got, pattern,
            [&](size_t j) { return fmt::format("replica {} ({}) block {}", i, addrs[i].to_string(), j); });
    fmt::print("  replica {} {}: independently holds all {} blocks\n", i, addrs[i].to_string(), got->size());
    single.reset();
  }
  fmt::print("RF=3 PROVEN — write quorum reached all 3 physical nodes; read-any + per-replica verified\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines go out as each step completes, also into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!kovra::text::valid_utf8(a)) fatal("arguments", fmt::format("argument {} is not valid UTF-8: \"{}\"", i, escaped(a)));
    args.emplace_back(a);
  }
  exit_now(run(args));
}
