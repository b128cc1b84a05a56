/*
 * Runs the fake guest agent as a child process and lets a test steer and observe it through files
 * beside its socket. Starting writes the script, spawns the binary and polls the socket until a
 * connection succeeds, so a returned object is already listening. From then on the script file
 * carries answers in and the log file carries recorded calls out. Destruction ends the child.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "kovra/testing/fake_guest_agent.h"

extern char** environ;

namespace kovra::testing {
namespace {

bool accepts(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit in sun_path, so a path of exactly that size is
  // refused too.
  if (socket.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket.c_str(), socket.native().size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Expects lower-case digits: "4a" gives 4 * 16 + 10 = 74, the byte 'J'. An odd last digit is
// dropped.
std::string unhex(std::string_view text) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  return out;
}

}  // namespace

std::expected<std::unique_ptr<FakeGuestAgent>, std::string> FakeGuestAgent::start(const std::filesystem::path& socket,
                                                                                  const nlohmann::json& script,
                                                                                  const std::string& binary) {
  std::unique_ptr<FakeGuestAgent> agent(new FakeGuestAgent());
  agent->socket_ = socket;
  agent->script_ = socket.string() + ".script.json";
  agent->log_ = socket.string() + ".calls";
  agent->output_ = socket.string() + ".out";
  std::filesystem::create_directories(socket.parent_path());
  // Written before the spawn, so the agent's first call already finds it.
  agent->set_script(script);

  std::vector<std::string> argv = {binary, "--socket", socket.string(), "--script", agent->script_.string(),
                                   "--log", agent->log_.string()};
  // These pointers refer to the strings in argv, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, agent->output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = ::posix_spawn(&agent->pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected("cannot start " + binary + ": " + std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(socket)) {
    int status = 0;
    if (::waitpid(agent->pid_, &status, WNOHANG) == agent->pid_) {
      // The child is reaped here, so the destructor must not signal or wait for a pid that may be
      // reused.
      agent->pid_ = -1;
      return std::unexpected("kovra-fake-guest-agent exited at once");
    }
    // Returning drops the agent object, whose destructor stops the child that is still running.
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("kovra-fake-guest-agent did not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return agent;
}

FakeGuestAgent::~FakeGuestAgent() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 300 rounds of 10 ms give the child about three seconds to end before SIGKILL.
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

void FakeGuestAgent::set_script(const nlohmann::json& script) const {
  const auto tmp = script_.string() + ".tmp";
  std::ofstream(tmp, std::ios::trunc) << script.dump();
  // The rename replaces the script in one step, so an agent reading it for a call sees the old or
  // the new text, never half of one.
  std::filesystem::rename(tmp, script_);
}

std::vector<FakeGuestAgent::Call> FakeGuestAgent::calls(std::string_view method) const {
  std::vector<Call> out;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A line still being written does not parse; it is skipped now and picked up by a later read.
    if (j.is_discarded()) continue;
    Call c{j.value("method", ""), unhex(j.value("request", ""))};
    if (method.empty() || c.method == method) out.push_back(std::move(c));
  }
  return out;
}

bool FakeGuestAgent::wait_calls(std::string_view method, size_t count, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The log is read before the clock, so even a zero timeout checks once.
  while (calls(method).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kovra::testing
