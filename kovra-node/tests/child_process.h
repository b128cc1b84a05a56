// A child process of a test with its output in files, killed when dropped, and the
// JSON log lines it wrote.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kovra/base/fs.h"

extern char** environ;

namespace kovra::node_agent::test {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

inline std::string slurp(const fs::path& p) { return kovra::read_file(p).value_or(""); }

// The JSON log lines of a process whose message starts with `prefix`.
inline std::vector<json> log_lines(const std::string& out, const std::string& prefix) {
  std::vector<json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("fields")) continue;
    if (j["fields"].value("message", "").starts_with(prefix)) lines.push_back(j);
  }
  return lines;
}

// Ends every process whose command line names `dir` (the hypervisors a VM manager
// leaves behind).
inline void kill_processes_under(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (slurp(entry.path() / "cmdline").find(dir.string()) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
  }
}

class ChildProcess {
 public:
  // Runs `argv` with the test's environment less its KOVRA_* and SPDLOG_* variables,
  // plus `env`; standard output and error go to "<name>.out" and "<name>.err" in `dir`.
  ChildProcess(const fs::path& dir, const std::string& name, std::vector<std::string> argv,
               const std::map<std::string, std::string>& env)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    std::vector<std::string> envv;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("KOVRA_") && !std::string_view(*e).starts_with("SPDLOG_")) envv.push_back(*e);
    }
    for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> a, v;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envv) v.push_back(s.data());
      v.push_back(nullptr);
      ::execve(a[0], a.data(), v.data());
      ::_exit(127);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Exit status once the process ends by itself, or -1 after `timeout`.
  int wait(milliseconds timeout = milliseconds(60000)) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      struct rusage usage {};
      if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
        pid_ = -1;
        max_rss_kib_ = usage.ru_maxrss;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return -1;
  }
  // SIGKILL, and the process reaped.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // SIGTERM, then the exit status (-1 when it did not end within 10 s).
  int terminate() {
    ::kill(pid_, SIGTERM);
    return wait(milliseconds(10000));
  }
  bool running() {
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  // Waits until `count` log lines start with `prefix`.
  std::vector<json> wait_log(const std::string& prefix, size_t count, milliseconds timeout = milliseconds(30000)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto lines = log_lines(out(), prefix);
      if (lines.size() >= count || Clock::now() >= deadline) return lines;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  // The peak resident size of a process that `wait` saw end, in KiB.
  long max_rss_kib() const { return max_rss_kib_; }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  long max_rss_kib_ = 0;
};

}  // namespace kovra::node_agent::test
