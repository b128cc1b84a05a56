// kovra-vmm: the VM manager daemon. Exit status 0 after --help and after a clean shutdown on
// SIGTERM or SIGINT; 1 after a failed start-up step or server (with "Error: " and the reason on
// standard error); 2 for a refused command line.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "kovra/tracing/tracing.h"
#include "kovra/vmm/main/args.h"
#include "kovra/vmm/main/daemon.h"

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask and the daemon alone takes the
  // signals where it waits for them (children get a clean mask at spawn).
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  try {
    kovra::tracing::init("kovra_vmm=info");
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = kovra::vmm::parse_args(args, [](const char* name) -> std::optional<std::string> {
      if (const char* v = std::getenv(name)) return std::string(v);
      return std::nullopt;
    });
    if (parsed.kind == kovra::vmm::ParseOutcome::Help) {
      std::fputs(parsed.text.c_str(), stdout);
      return 0;
    }
    if (parsed.kind == kovra::vmm::ParseOutcome::Refused) {
      std::fputs(parsed.text.c_str(), stderr);
      return 2;
    }
    auto error = kovra::vmm::run_daemon(parsed.args, kovra::vmm::settings_from_env());
    if (!error) return 0;
    std::fprintf(stderr, "Error: %s\n", error->c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
