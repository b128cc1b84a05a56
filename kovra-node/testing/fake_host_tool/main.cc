// A stand-in for systemctl or nixos-rebuild in tests (the same source is built as
// kovra-fake-systemctl and kovra-fake-nixos-rebuild). It works in the directory named
// by KOVRA_FAKE_SYSTEMCTL_DIR or KOVRA_FAKE_NIXOS_REBUILD_DIR:
//
//   calls.jsonl  one line appended per run, before anything else happens:
//                {"args": [arguments after the program name], "pid": n,
//                 "nix_config": the NIX_CONFIG it was given, or null}
//   script.json  what the run does, read at every run (missing: succeed quietly):
//     "stderr":      text written to standard error first
//     "hang":        true: never exit (until killed)
//     "signal":      n: end by that signal
//     "exit":        n: the exit status (default 0)
//     "set_profile": text: on success, point the link named by KOVRA_SYSTEM_PROFILE at
//                    this text first (replaced atomically), as a build that made a new
//                    default boot entry would
//     "write_files": {path: content}: files replaced (atomically) before it ends, as
//                    another process would meanwhile
//
// Without its directory variable it only exits 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#ifndef FAKE_TOOL_DIR_VARIABLE
#error "FAKE_TOOL_DIR_VARIABLE names the directory variable"
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json read_script(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return json::object();
  std::stringstream text;
  text << in.rdbuf();
  json script = json::parse(text.str(), nullptr, false);
  return script.is_object() ? script : json::object();
}

void set_profile(const std::string& target) {
  const char* link = std::getenv("KOVRA_SYSTEM_PROFILE");
  if (link == nullptr) return;
  fs::path tmp = fs::path(link).string() + ".fake-tmp";
  std::error_code ec;
  fs::remove(tmp, ec);
  fs::create_symlink(target, tmp, ec);
  fs::rename(tmp, link, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv(FAKE_TOOL_DIR_VARIABLE);
  if (dir == nullptr) return 0;
  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  const char* nix_config = std::getenv("NIX_CONFIG");
  json call = {{"args", args}, {"pid", ::getpid()}, {"nix_config", nix_config ? json(nix_config) : json(nullptr)}};
  {
    std::ofstream log(fs::path(dir) / "calls.jsonl", std::ios::app);
    log << call.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  }
  const json script = read_script(fs::path(dir) / "script.json");
  if (script.contains("stderr")) {
    std::string text = script["stderr"].get<std::string>();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  if (script.value("hang", false)) {
    for (;;) ::pause();
  }
  if (script.contains("signal")) {
    int sig = script["signal"].get<int>();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  if (script.contains("write_files")) {
    for (const auto& [path, content] : script["write_files"].items()) {
      fs::path tmp = path + ".fake-tmp";
      std::ofstream(tmp) << content.get<std::string>();
      std::error_code ec;
      fs::rename(tmp, path, ec);
    }
  }
  int status = script.value("exit", 0);
  if (status == 0 && script.contains("set_profile")) set_profile(script["set_profile"].get<std::string>());
  return status;
}
