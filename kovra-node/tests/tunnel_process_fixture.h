// kovra-node as a process against the kovra-fake-cplane process: a NodeProcess with its
// output in files, and a fixture that starts the fake control plane and onboards.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "child_process.h"
#include "kovra/base/fs.h"
#include "kovra/node_agent/onboard/keys.h"
#include "kovra/testing/fake_cplane.h"
#include "kovra/testing/ports.h"

namespace kovra::node_agent::test {

// One kovra-node process; daemon endpoints that `args` does not name point where
// nothing listens.
class NodeProcess : public ChildProcess {
 public:
  NodeProcess(const fs::path& dir, std::vector<std::string> args, std::map<std::string, std::string> env)
      : ChildProcess(dir, "node", with_endpoints(std::move(args)), env) {}

 private:
  // An option counts as named only when it stands as its own argument, so "--net=x" would not
  // suppress the default. With args {"--net", "x"} the result is the binary, then --vmm, --storage
  // and --stor-node each with the dead URL, then "--net x".
  static std::vector<std::string> with_endpoints(std::vector<std::string> args) {
    std::vector<std::string> argv{KOVRA_NODE_BIN};
    for (const char* option : {"--vmm", "--storage", "--net", "--stor-node"}) {
      if (std::find(args.begin(), args.end(), option) == args.end()) {
        argv.push_back(option);
        argv.push_back("http://127.0.0.1:1");
      }
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// Tests usually call listen(), then onboard(), which fills `state_`, then tunnel(), which runs a
// node on that same directory; edits to `state_` in between are what the next process starts from.
class TunnelProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cp = kovra::testing::FakeCplaneProcess::start(KOVRA_FAKE_CPLANE_BIN, cplane_args());
    // A fatal failure here skips the test body but not TearDown, which copes with a null `cp_` and
    // leaves the directory alone.
    ASSERT_TRUE(cp) << cp.error();
    cp_ = std::move(*cp);
    // The pid keeps two runs of the same test (other checkouts, repeated runs) apart.
    dir_ = fs::path(::testing::TempDir()) /
           ("tunnel-process-" + std::to_string(::getpid()) + "-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A repeat within one process has the same pid and test name, so files kept by a failed round
    // must go first.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "state");
    state_ = dir_ / "state";
  }
  void TearDown() override {
    cp_.reset();
    // A failed test keeps its directory for inspection.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // The fake control plane's command line.
  virtual std::vector<std::string> cplane_args() const { return {}; }

  // Only an "error" key fails the test. A refusal that comes back as "code" and "message" passes
  // through for the caller to check.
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
    // The blanks and newline around the token make onboarding cope with untrimmed files. The
    // temporary stream closes at the end of this statement, so the file is complete on return.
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
    // The process object dies with this call, so its output is copied for later assertions.
    last_out_ = node.out();
    last_err_ = node.err();
    return status;
  }
  // The default mode with scaled tunnel timing.
  std::unique_ptr<NodeProcess> tunnel(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {}) {
    std::map<std::string, std::string> scaled{{"KOVRA_TUNNEL_RETRY_FIRST_MS", "20"}, {"KOVRA_TUNNEL_RETRY_MAX_MS", "600"}};
    // insert() keeps existing keys, so a caller's own retry values win over these.
    env.insert(scaled.begin(), scaled.end());
    args.insert(args.end(), {"--state-dir", state_.string()});
    return std::make_unique<NodeProcess>(dir_, args, env);
  }
  void store_endpoints(const std::vector<uint16_t>& ports) {
    json list = json::array();
    for (auto p : ports) {
      list.push_back({{"node_id", "cp"}, {"addr", "127.0.0.1"}, {"hostname", "cp"}, {"tunnel_port", p}, {"routereflector_port", 179}});
    }
    // A failure here returns only from this helper; the test goes on.
    ASSERT_TRUE(kovra::atomic_replace(state_ / "control-plane.json", list.dump(2)));
  }
  // `count` is the total since the start, closed sessions included: after one has ended,
  // session_id(2) waits for its successor. Returns -1 on failure.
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
