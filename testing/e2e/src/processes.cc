/*
 * Runs child programs through fork and execve and tracks them by process id. The methods of a
 * Process share pid_: a positive value means a child not yet reaped, and reap() sets it to -1 and
 * fills ended_, after which restart() may spawn again. Apart from these objects, descendants()
 * reads the process tree from /proc and kill_descendants() ends what it finds, including children
 * a Process still holds. Orphans join that tree once become_subreaper() has been called.
 */
#include "processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kovra/base/fs.h"

extern char** environ;

namespace kovra::e2e {

Process::Process(std::string name, std::vector<std::string> argv, std::map<std::string, std::string> env, fs::path log)
    : name_(std::move(name)), argv_(std::move(argv)), env_(std::move(env)), log_(std::move(log)) {
  spawn();
}

Process::~Process() {
  if (pid_ > 0) stop(std::chrono::milliseconds(5000));
}

void Process::spawn() {
  std::vector<std::string> envv;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // A variable in env_ replaces the inherited one: with TMPDIR in env_, the inherited
    // TMPDIR=/tmp is dropped here, so the child gets one value.
    if (!env_.contains(entry.substr(0, entry.find('=')))) envv.push_back(std::move(entry));
  }
  for (const auto& [k, v] : env_) envv.push_back(k + "=" + v);
  std::vector<char*> a, v;
  for (auto& s : argv_) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envv) v.push_back(s.data());
  v.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + name_ + ": fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    // Ends with the driver even if the driver is killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that ends after the prctl call; one that ended earlier
    // shows as a changed parent id.
    if (::getppid() != parent) ::_exit(127);
    int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The signal mask and ignored signals survive execve; left as inherited, they could keep the
    // program from seeing the SIGTERM of stop().
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execve(a[0], a.data(), v.data());
    std::string msg = std::string("cannot run ") + a[0] + "\n";
    (void)!::write(2, msg.data(), msg.size());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  pid_ = pid;
  ended_.clear();
}

void Process::reap(int status) {
  if (WIFEXITED(status)) {
    ended_ = "exit " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    ended_ = "signal " + std::to_string(WTERMSIG(status));
  } else {
    ended_ = "ended";
  }
  pid_ = -1;
}

bool Process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reap(status);
    return false;
  }
  if (r < 0) {  // reaped elsewhere (the final sweep)
    ended_ = "ended";
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) {
    reap(status);
  } else {
    pid_ = -1;
  }
}

void Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  // Reaping sets pid_ to -1, but the group keeps its leader's id, which the last kill needs.
  const pid_t group = pid_;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid_ > 0) kill_now();
  // Whatever it started in its group goes with it.
  ::kill(-group, SIGKILL);
}

void Process::restart() {
  if (pid_ > 0) throw std::runtime_error(name_ + " still runs");
  spawn();
}

std::string Process::output() const { return slurp(log_); }

void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::vector<pid_t> descendants() {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(entry.path() / "stat");
    // The name in parentheses may itself hold blanks or ')', so parsing starts after the last one:
    // "42 (a) b) S 7" gives state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' || state == 'X') continue;
    parent[std::stoi(name)] = ppid;
  }
  std::set<pid_t> ours{::getpid()};
  bool grew = true;
  // The map is sorted by id, and a child can have a lower id than its parent. If this process is
  // 100, its child 300 and that one's child 200, the first pass adds 300 and the second 200; the
  // third adds nothing and ends the loop.
  while (grew) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (ours.contains(ppid) && !ours.contains(pid)) {
        ours.insert(pid);
        grew = true;
      }
    }
  }
  ours.erase(::getpid());
  return {ours.begin(), ours.end()};
}

std::vector<pid_t> kill_descendants() {
  std::vector<pid_t> killed;
  // A process can fork between the listing and its kill, so the tree is listed again until it is
  // empty, for at most 50 rounds.
  for (int round = 0; round < 50; ++round) {
    auto left = descendants();
    if (left.empty()) break;
    for (pid_t pid : left) {
      ::kill(pid, SIGKILL);
      if (std::find(killed.begin(), killed.end(), pid) == killed.end()) killed.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  // descendants() skips zombies, so the loop above can end with some still to reap.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return killed;
}

std::string slurp(const fs::path& path) { return kovra::read_file(path).value_or(""); }

std::string tail(const std::string& text, size_t lines) {
  // The closing newline is not a separator: for "a\nb\nc\n" and 2 lines, `at` goes 5, 3, 1 and the
  // answer is "b\nc\n".
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (size_t n = 0; n < lines && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return at == text.size() ? std::string() : text.substr(at == 0 ? 0 : at + 1);
}

std::string processes(size_t n) { return std::to_string(n) + (n == 1 ? " process" : " processes"); }

}  // namespace kovra::e2e
