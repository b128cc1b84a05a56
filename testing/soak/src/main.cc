// kovra-soak: a randomized fault campaign against three storage nodes (campaign.h).
//
//   kovra-soak [--cycles N] [--seed S] [--noded PATH] [--keep] [--plan-only]
//              [--faults KIND,...] [--new-generation]
//   kovra-soak --help
//
// The writer role (`--writer DIR`) is this program started again by the campaign.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "campaign.h"
#include "plan.h"
#include "writer.h"

namespace {

// Goes to stdout for --help and to stderr after a usage error, so it has to read well below a
// one-line message.
constexpr std::string_view kHelp =
    "usage: kovra-soak [--cycles N] [--seed S] [--noded PATH] [--keep] [--plan-only]\n"
    "                  [--faults KIND,...] [--new-generation]\n"
    "\n"
    "Starts three kovra-stor-noded on loopback (as root each on a small reflink XFS of its own),\n"
    "a writer process that keeps writing and flushing three volumes through the storage agent's\n"
    "data path, and runs N cycles (default 30). Each cycle injects one fault drawn from a\n"
    "generator seeded with S (default: a random seed, printed): SIGKILL of one node or of two,\n"
    "SIGSTOP of one node for a few seconds, SIGKILL of the writer, a node restarted on its\n"
    "store, a full file system on one node, a flipped byte in one replica's extent file. After\n"
    "each cycle every block written is read back through the volume and from each node alone\n"
    "and checked against what was acknowledged and flushed.\n"
    "\n"
    "  --noded PATH  the storage node daemon (default: kovra-stor-noded beside this program)\n"
    "  --faults K,.. draw only these kinds: kill-node, kill-two-nodes, stop-node, kill-writer,\n"
    "                restart-node, full-fs, flip-byte (a seed replays its plan for the same list)\n"
    "  --new-generation  attach the volumes again at a higher generation after every cycle\n"
    "                (default: the same generation, as a restarted agent does)\n"
    "  --keep        keep the run's logs even when it passes\n"
    "  --plan-only   print the fault plan of every cycle of the seed and run nothing (as for\n"
    "                stores on file systems of their own)\n"
    "\n"
    "Exit status: 0 when nothing was lost and every check held, 1 otherwise, 2 for a usage error,\n"
    "130 when interrupted (SIGINT, SIGTERM, SIGHUP) after the cycle under way; it then says how\n"
    "many cycles ran.\n";

// Accepts only text that is a decimal number to its last character: "30" passes, while "30x",
// "-1", an empty string and a value over 64 bits fail. For "30x" `out` has already become 30 when
// false is returned, so a caller must not use it after a failure.
bool parse_u64(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering sends each finished line out at once even when stdout is a pipe or a file,
  // where it would otherwise wait for a full buffer.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Looked for only as the first argument and before any option is parsed, so the writer role
  // never meets the campaign's options and its exit status is that of writer_main().
  if (!args.empty() && args[0] == "--writer") return kovra::testing::soak::writer_main();

  kovra::testing::soak::CampaignOptions options;
  std::error_code ec;
  // The link names the running binary whatever argv[0] or the working directory is, which lets the
  // campaign start this same program again and find the daemon beside it. The error_code overload
  // does not throw.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  options.self = self.string();
  options.noded = (self.parent_path() / "kovra-stor-noded").string();
  bool seeded = false, plan_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    auto a = args[i];
    // An option that needs a value but stands last matches none of the branches below and ends in
    // the usage error.
    bool has_value = i + 1 < args.size();
    if (a == "--help") {
      fmt::print("{}", kHelp);
      return 0;
    } else if (a == "--faults" && has_value) {
      std::string_view list = args[++i];
      // Takes one name off the front per round: "stop-node,full-fs" gives stop-node, then full-fs.
      // A trailing comma leaves an empty rest and ends the loop. A second --faults adds to the
      // list and does not replace it.
      while (!list.empty()) {
        auto comma = list.find(',');
        auto name = list.substr(0, comma);
        auto f = kovra::testing::soak::fault_named(name);
        if (!f) {
          fmt::print(stderr, "kovra-soak: no fault kind \"{}\"\n{}", name, kHelp);
          return 2;
        }
        options.faults.push_back(*f);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
    } else if (a == "--new-generation") {
      options.new_generation = true;
    } else if (a == "--plan-only") {
      plan_only = true;
    } else if (a == "--keep") {
      options.keep_run_dir = true;
    } else if (a == "--cycles" && has_value && parse_u64(args[i + 1], options.cycles)) {
      // The number was parsed in the condition above, so the index moves past it only on success;
      // "--cycles ten" falls through to the usage error.
      ++i;
    } else if (a == "--seed" && has_value && parse_u64(args[i + 1], options.seed)) {
      seeded = true;
      ++i;
    } else if (a == "--noded" && has_value) {
      options.noded = std::string(args[++i]);
    } else {
      fmt::print(stderr, "kovra-soak: bad argument \"{}\" (a number must follow --cycles and --seed)\n{}", a, kHelp);
      return 2;
    }
  }
  // random_device yields 32 bits a call, so the first result is moved to the upper half by the
  // factor 2^32 and the second fills the lower half.
  if (!seeded) options.seed = std::random_device{}() * uint64_t{0x100000000} + std::random_device{}();
  // Comes before the check for the daemon, so a plan can be printed on a machine that has none.
  if (plan_only) {
    fmt::print("seed {}\n", options.seed);
    // Cycles count from 1, and the number goes into the plan: starting at 0 would print other
    // faults than the campaign's numbering gives.
    for (uint64_t n = 1; n <= options.cycles; ++n) {
      fmt::print("cycle {}/{}: {}\n", n, options.cycles, kovra::testing::soak::plan_cycle(options.seed, n, true, options.faults).describe());
    }
    return 0;
  }
  // A missing or non-executable daemon is reported here as a usage error, before any node is
  // started.
  if (::access(options.noded.c_str(), X_OK) != 0) {
    fmt::print(stderr, "kovra-soak: no storage node daemon at {}: build kovra-stor-noded or pass --noded PATH\n",
               options.noded);
    return 2;
  }
  return kovra::testing::soak::run_campaign(options);
}
