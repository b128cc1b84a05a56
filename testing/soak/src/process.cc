#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <string_view>

#include "kovra/base/fs.h"

extern char** environ;

namespace kovra::testing::soak {

pid_t spawn(const std::string& exe, const std::vector<std::string>& args, const SpawnOptions& options) {
  // Everything the child needs is built before the fork: between fork and exec it only makes
  // system calls.
  std::vector<std::string> env_text;
  for (char** v = environ; *v != nullptr; ++v) {
    std::string_view entry(*v);
    bool replaced = false;
    for (const auto& [name, value] : options.env) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  std::string log = options.log.string();

  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int in = options.stdin_fd >= 0 ? options.stdin_fd : ::open("/dev/null", O_RDONLY);
  ::dup2(in, 0);
  ::dup2(options.stdout_fd >= 0 ? options.stdout_fd : out, 1);
  ::dup2(out, 2);
  ::close_range(3, ~0U, 0);
  ::execve(exe.c_str(), argv.data(), envp.data());
  // Said in the child's log, so that a node that "did not come up" says why.
  const char* why = ::strerrordesc_np(errno);
  for (std::string_view part : {std::string_view("cannot run "), std::string_view(exe), std::string_view(": "),
                                std::string_view(why), std::string_view("\n")}) {
    (void)!::write(2, part.data(), part.size());
  }
  ::_exit(127);
}

void end_process(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  if (sig == SIGSTOP || sig == SIGCONT) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool reap_if_ended(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

int fd_count(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - (pid == ::getpid() ? 1 : 0);  // our own walk holds one
}

std::vector<pid_t> processes_with(const std::string& needle, const std::filesystem::path& proc) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(proc.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // A zombie has an empty command line; it is reaped by whoever started it. A process that
    // ends between the listing and the read fails the read (ESRCH): it is skipped.
    auto cmdline = kovra::read_file(proc / e->d_name / "cmdline");
    if (cmdline && cmdline->find(needle) != std::string::npos) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

std::string tail(const std::filesystem::path& file, size_t lines) {
  std::ifstream f(file);
  std::deque<std::string> last;
  std::string line;
  while (std::getline(f, line)) {
    last.push_back(line);
    if (last.size() > lines) last.pop_front();
  }
  std::string out;
  for (const auto& l : last) out += "    | " + l + "\n";
  return out;
}

}  // namespace kovra::testing::soak
