// kovra-guest-soak: a Linux guest's ext4 file system on a replicated volume, through crashes of
// the storage agent and faults of the storage nodes (guest_campaign.h).
//
//   kovra-guest-soak [--cycles N] [--seed S] [--faults KIND,...] [--mkfs-every K] [--smp N]
//                    [--journal-mib M] [--agentd PATH] [--noded PATH] [--guest-program PATH] [--work-dir DIR]
//                    [--keep] [--plan-only]
//   kovra-guest-soak --help
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "guest_campaign.h"
#include "guest_plan.h"

namespace {

// Also printed after a usage error. The defaults and limits named here are repeated by hand from
// GuestSoakOptions and from the checks in main(), so a change there needs one here.
constexpr std::string_view kHelp =
    "usage: kovra-guest-soak [--cycles N] [--seed S] [--faults KIND,...] [--mkfs-every K] [--smp N]\n"
    "                        [--journal-mib M] [--agentd PATH] [--noded PATH] [--guest-program PATH] [--work-dir DIR]\n"
    "                        [--keep] [--plan-only]\n"
    "\n"
    "Starts three kovra-stor-noded and one kovra-stor-agentd on loopback (as root each node on a\n"
    "reflink XFS of its own) and boots a Linux guest under QEMU (software emulation) on a 512 MiB\n"
    "volume replicated on the three, as a vhost-user-blk disk that QEMU reconnects to. The guest\n"
    "keeps an ext4 file system there and writes small files, each fsync'd with its directory; a\n"
    "file counts once both fsyncs succeeded. Each of the N cycles (default 300) is one boot with\n"
    "one fault while the guest writes, drawn from a generator seeded with S (default: a random\n"
    "seed, printed): the agent stopped (SIGINT), terminated (SIGTERM), killed (SIGKILL) while the\n"
    "guest writes or with nothing in flight, and started again; a storage node killed, stopped or\n"
    "its file system filled. Cycle 1, and every K-th cycle after it (default 4), makes a new file\n"
    "system first. Every boot replays the journal (mount), runs e2fsck -fn and reads back every\n"
    "file counted on the file system; one more boot checks the last cycle.\n"
    "\n"
    "  --faults K,..  draw only these kinds: agent-stop, agent-term, agent-kill, agent-kill-idle,\n"
    "                 node-kill, node-stop, node-full (a seed replays its plan for the same list)\n"
    "  --mkfs-every K a new file system at cycle 1 and every K cycles\n"
    "  --smp N        the guest's virtual CPUs (default 2)\n"
    "  --journal-mib M  make the file systems with a journal of M MiB (4 to 64; default: mke2fs's,\n"
    "                 16 MiB here): a small one wraps often, so the journal checkpoints (writes its\n"
    "                 blocks home and moves its tail) all the time\n"
    "  --agentd PATH, --noded PATH  the daemons (default: beside this program)\n"
    "  --guest-program PATH         the guest's workload (default: the one this build made)\n"
    "  --work-dir DIR where the run's directory goes (default: the temporary directory)\n"
    "  --keep         keep the run's logs even when it passes\n"
    "  --plan-only    print the plan of every cycle of the seed and run nothing\n"
    "\n"
    "Exit status: 0 when no counted file was lost and e2fsck found the file system clean at every\n"
    "boot, 1 otherwise (the report names the cycle, its fault, the files, e2fsck's and the guest\n"
    "kernel's words, and keeps the logs), 2 for a usage error, 130 when interrupted (SIGINT,\n"
    "SIGTERM, SIGHUP) after the cycle under way and the boot that checks it.\n";

// Takes unsigned decimal digits up to the end of the text and nothing else. On "12x" it returns
// false but has already stored 12, so `out` counts only when the result is true.
bool parse_u64(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

// Parses the arguments, settles the seed, then either prints the plan or checks the programs and
// runs the campaign. Wrong usage returns 2; otherwise the campaign's own status is passed on.
int main(int argc, char** argv) {
  // Line buffering shows each cycle as it ends even when the output goes to a file or a pipe,
  // where stdout would otherwise be fully buffered.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  kovra::testing::soak::GuestSoakOptions options;
  std::error_code ec;
  // Finds the directory of the running program whatever the current directory or argv[0] is. If
  // the link cannot be read, the path is empty and the defaults become bare names, looked up in
  // the current directory.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  options.agentd = (self.parent_path() / "kovra-stor-agentd").string();
  options.noded = (self.parent_path() / "kovra-stor-noded").string();
#ifdef KOVRA_GUEST_PROGRAM
  // Without this definition the path stays empty, and the check before the run asks for
  // --guest-program.
  options.guest_program = KOVRA_GUEST_PROGRAM;
#endif
  bool seeded = false, plan_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    auto a = args[i];
    const bool has_value = i + 1 < args.size();
    // Holds a value until its range has been checked, so options only takes numbers within the
    // limits.
    uint64_t number = 0;
    if (a == "--help") {
      fmt::print("{}", kHelp);
      return 0;
    } else if (a == "--faults" && has_value) {
      // "agent-kill,node-stop" adds two kinds, and a repeated --faults adds to the list. A
      // trailing comma is accepted, while an empty name between two commas is looked up like any
      // other. An empty list adds nothing, which leaves all kinds to be drawn.
      std::string_view list = args[++i];
      while (!list.empty()) {
        auto comma = list.find(',');
        auto name = list.substr(0, comma);
        auto f = kovra::testing::soak::guest_fault_named(name);
        if (!f) {
          fmt::print(stderr, "kovra-guest-soak: no fault kind \"{}\"\n{}", name, kHelp);
          return 2;
        }
        options.faults.push_back(*f);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
    } else if (a == "--plan-only") {
      plan_only = true;
    } else if (a == "--keep") {
      options.keep_run_dir = true;
    } else if (a == "--cycles" && has_value && parse_u64(args[i + 1], options.cycles)) {
      // Skips the value only after it has parsed; a missing or malformed one fails the condition
      // and ends in the usage error at the bottom.
      ++i;
    } else if (a == "--seed" && has_value && parse_u64(args[i + 1], options.seed)) {
      // Kept apart from the seed's value, so that --seed 0 replays seed 0 and does not ask for a
      // random one.
      seeded = true;
      ++i;
    } else if (a == "--mkfs-every" && has_value && parse_u64(args[i + 1], number) && number > 0) {
      options.mkfs_every = number;
      ++i;
    } else if (a == "--journal-mib" && has_value && parse_u64(args[i + 1], number) && number >= 4 && number <= 64) {
      options.journal_mib = number;
      ++i;
    } else if (a == "--smp" && has_value && parse_u64(args[i + 1], number) && number > 0 && number <= 8) {
      // The cast cannot lose anything, as the number is at most 8 here.
      options.smp = static_cast<int>(number);
      ++i;
    } else if (a == "--agentd" && has_value) {
      options.agentd = std::string(args[++i]);
    } else if (a == "--noded" && has_value) {
      options.noded = std::string(args[++i]);
    } else if (a == "--guest-program" && has_value) {
      options.guest_program = std::string(args[++i]);
    } else if (a == "--work-dir" && has_value) {
      options.work_dir = std::string(args[++i]);
    } else {
      fmt::print(stderr,
                 "kovra-guest-soak: bad argument \"{}\" (a number must follow --cycles, --seed, --mkfs-every and "
                 "--smp and --journal-mib; --smp is 1 to 8, --journal-mib 4 to 64)\n{}",
                 a, kHelp);
      return 2;
    }
  }
  // Joins two 32-bit draws, the first as the upper half: 0x00000001 and 0x00000002 give
  // 0x0000000100000002. The seed is printed in either mode, so a random run can be repeated.
  if (!seeded) options.seed = std::random_device{}() * uint64_t{0x100000000} + std::random_device{}();
  // Comes before the programs are looked for, so a plan can be printed where no daemon has been
  // built.
  if (plan_only) {
    fmt::print("seed {}\n", options.seed);
    for (uint64_t n = 1; n <= options.cycles; ++n) {
      // The same rule as in the campaign's run(); the two must change together or the printed plan
      // no longer matches the run.
      const bool mkfs = n == 1 || (n - 1) % options.mkfs_every == 0;
      // Plans as if the nodes had file systems of their own (`true`), where a real run passes what
      // its nodes report.
      fmt::print("cycle {}/{}: {}{}\n", n, options.cycles, mkfs ? "new file system; " : "",
                 kovra::testing::soak::plan_guest_cycle(options.seed, n, true, options.faults).describe());
    }
    return 0;
  }
  for (const auto& [what, path] : {std::pair{"storage agent daemon", options.agentd},
                                   std::pair{"storage node daemon", options.noded},
                                   std::pair{"guest program", options.guest_program}}) {
    // Checked before anything starts, so a missing or non-executable program is a usage error (2)
    // and not a failed campaign (1).
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) {
      fmt::print(stderr, "kovra-guest-soak: no {} at \"{}\": build it or name it (--help)\n", what, path);
      return 2;
    }
  }
  return kovra::testing::soak::run_guest_campaign(options);
}
