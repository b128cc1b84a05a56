// kovra-node as a process against the kovra-fake-cplane process: a NodeProcess with its
// output in files, and a fixture that starts the fake control plane and onboards.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kovra/base/fs.h"
#include "kovra/node_agent/onboard/keys.h"
#include "kovra/testing/fake_cplane.h"
#include "kovra/testing/ports.h"

namespace kovra::node_agent::test {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

inline std::string slurp(const fs::path& p) { return kovra::read_file(p).value_or(""); }

// The JSON log lines of a node whose message starts with `prefix`.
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

// One kovra-node process with its output in files.
class NodeProcess {
 public:
  NodeProcess(const fs::path& dir, std::vector<std::string> args, std::map<std::string, std::string> env)
      : out_(dir / "node.out"), err_(dir / "node.err") {
    std::vector<std::string> argv{KOVRA_NODE_BIN, "--vmm", "http://127.0.0.1:1", "--storage", "http://127.0.0.1:1",
                                  "--net", "http://127.0.0.1:1", "--stor-node", "http://127.0.0.1:1"};
    argv.insert(argv.end(), args.begin(), args.end());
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
  ~NodeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Exit status once the process ends by itself, or -1 after `timeout`.
  int wait(milliseconds timeout = milliseconds(60000)) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return -1;
  }
  // SIGTERM, then the exit status (-1 when it did not end within 10 s).
  int terminate() {
    ::kill(pid_, SIGTERM);
    return wait(milliseconds(10000));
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

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
};

class TunnelProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cp = kovra::testing::FakeCplaneProcess::start(KOVRA_FAKE_CPLANE_BIN);
    ASSERT_TRUE(cp) << cp.error();
    cp_ = std::move(*cp);
    dir_ = fs::path(::testing::TempDir()) /
           ("tunnel-process-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "state");
    state_ = dir_ / "state";
  }
  void TearDown() override {
    cp_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  json cmd(const json& c) {
    auto r = cp_->command(c);
    EXPECT_FALSE(r.contains("error")) << c.dump() << " -> " << r.dump();
    return r;
  }
  uint16_t listen(const std::string& mode = "mtls", const std::string& cert = "good") {
    return cmd({{"op", "listen"}, {"mode", mode}, {"cert", cert}})["port"].get<uint16_t>();
  }
  fs::path token_file() {
    auto path = dir_ / "token";
    std::ofstream(path) << "  " << cmd({{"op", "token"}})["token"].get<std::string>() << "\n";
    return path;
  }
  // Onboards `state_` through the process; the exit status.
  int onboard(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--bootstrap", "127.0.0.1:" + std::to_string(cp_->hello()["bootstrap_port"].get<int>()),
                                  "--token-file", token_file().string(), "--onboard-only", "--state-dir", state_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    NodeProcess node(dir_, args, {});
    int status = node.wait();
    last_out_ = node.out();
    last_err_ = node.err();
    return status;
  }
  // The default mode with scaled tunnel timing.
  std::unique_ptr<NodeProcess> tunnel(std::map<std::string, std::string> env = {}) {
    std::map<std::string, std::string> scaled{{"KOVRA_TUNNEL_RETRY_FIRST_MS", "20"}, {"KOVRA_TUNNEL_RETRY_MAX_MS", "600"}};
    env.insert(scaled.begin(), scaled.end());
    return std::make_unique<NodeProcess>(dir_, std::vector<std::string>{"--state-dir", state_.string()}, env);
  }
  void store_endpoints(const std::vector<uint16_t>& ports) {
    json list = json::array();
    for (auto p : ports) {
      list.push_back({{"node_id", "cp"}, {"addr", "127.0.0.1"}, {"hostname", "cp"}, {"tunnel_port", p}, {"routereflector_port", 179}});
    }
    ASSERT_TRUE(kovra::atomic_replace(state_ / "control-plane.json", list.dump(2)));
  }
  int session_id(int count) {
    auto r = cp_->command({{"op", "wait_sessions"}, {"count", count}, {"timeout_ms", 30000}});
    EXPECT_TRUE(r.contains("id")) << r.dump();
    return r.value("id", -1);
  }

  std::unique_ptr<kovra::testing::FakeCplaneProcess> cp_;
  fs::path dir_, state_;
  std::string last_out_, last_err_;
};

}  // namespace kovra::node_agent::test
