// The kovra-node program: start-up, command line and mode dispatch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kovra/node_agent/onboard/node_state.h"

namespace kovra::node_agent {
namespace {

namespace fs = std::filesystem;

struct Run {
  int status;
  std::string out;
  std::string err;
};

// Runs kovra-node with `args` under `env` (VAR=value words) and no other KOVRA_ variables.
Run run_node(const std::string& args, const std::string& env = "") {
  // Test cases may run in parallel processes: name the files after the running case.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  auto dir = fs::path(::testing::TempDir());
  auto out = dir / ("node-out-" + name + ".txt");
  auto err = dir / ("node-err-" + name + ".txt");
  // Bounded: a node that should have refused its arguments but runs is ended (status 124).
  std::string cmd = "timeout -k 5 30 env -u KOVRA_VMM -u KOVRA_STORAGE -u KOVRA_NET -u KOVRA_STOR_NODE -u KOVRA_ONBOARDING_TOKEN "
                    "-u KOVRA_ONBOARDING_TOKEN_FILE " +
                    env + " " KOVRA_NODE_BIN " " + args + " >" + out.string() + " 2>" + err.string() + " </dev/null";
  int raw = std::system(cmd.c_str());
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

class NodeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    state_dir_ = fs::path(::testing::TempDir()) /
                 ("node-program-state-" + std::to_string(::getpid()) + "-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(state_dir_);
    fs::create_directories(state_dir_);
  }
  void TearDown() override { fs::remove_all(state_dir_); }
  std::string state_arg() const { return "--state-dir " + state_dir_.string(); }
  fs::path state_dir_;
};

TEST_F(NodeProgram, NotOnboardedWithoutStateFile) {
  auto r = run_node(state_arg());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: not onboarded: no identity in " + state_dir_.string())) << r.err;
  // The version line is logged before any mode is chosen, then the daemon endpoints.
  EXPECT_NE(r.out.find("0.14.17 (rev "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("connecting to daemons"), std::string::npos) << r.out;
}

TEST_F(NodeProgram, OnboardedNodeWithoutItsIdentityFilesStopsBeforeDialling) {
  ASSERT_TRUE(write_node_state(state_dir_, {"n1", "c", "cp:1", 1}));
  auto r = run_node(state_arg());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: reading ca.pem\n\nCaused by:\n")) << r.err;
  EXPECT_EQ(r.out.find("dialing cplane"), std::string::npos);
}

TEST_F(NodeProgram, ModeTable) {
  struct Case {
    std::string args;
    std::string env;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      {"--slice /s.json --cplane c:1", "", 1, "Error: --slice and --cplane are mutually exclusive"},
      {"--token abc", "KOVRA_ONBOARDING_TOKEN_FILE=/run/tok", 2, ""},
      {"--interval -1", "", 2, ""},
      {"--vmm ftp://bad", "", 1, "Error: connecting to the daemons\n\nCaused by:\n    invalid URI"},
      {"--system-update --slice /s.json --cplane c:1", "", 0, ""},  // the one-shot run alone: nothing requested
      {"--bootstrap cp:1 --slice /s.json --cplane c:1 --token-file /nowhere", "", 1,
       "Error: reading token file /nowhere"},
      {"--slice /nonexistent/s.json --once", "", 1,
       "Error: loading slice from /nonexistent/s.json\n\nCaused by:\n    No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " / " + c.env);
    auto r = run_node(state_arg() + " " + c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
}

// A loopback listener that nobody should dial: a refused address ends the node before it
// dials anything.
class Bystander {
 public:
  Bystander() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(a.sin_port);
  }
  ~Bystander() { ::close(fd_); }
  int port() const { return port_; }
  // The same port as a resolver would read a number 65536 above it.
  std::string wrapped() const { return std::to_string(port_ + 65536); }
  bool dialled() const {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Every address of the command line and its environment is refused, naming it, when its port
// is missing or outside 0-65535, and the control plane's when it cannot be dialled (port 0, an
// IPv6 address without brackets): status 2, before the node dials anything or writes anything.
// A port 65536 above the listener's would reach it if it were wrapped.
TEST_F(NodeProgram, AddressesWithoutAUsablePortAreRefusedBeforeAnythingIsDialled) {
  Bystander cp;
  const std::string here = "127.0.0.1:" + std::to_string(cp.port());
  const std::string wrapped = "127.0.0.1:" + cp.wrapped();
  struct Case {
    std::string args;
    std::string env;
    std::string named;
  };
  const Case cases[] = {
      {"--cplane " + wrapped, "", "\"" + wrapped + "\": the port " + cp.wrapped() + " is outside 0-65535"},
      {"--cplane not-an-address", "", "\"not-an-address\": no port"},
      {"--cplane 127.0.0.1:", "", "\"127.0.0.1:\": the port is empty"},
      {"--cplane 127.0.0.1:0", "", "\"127.0.0.1:0\": port 0 cannot be dialled"},
      {"--cplane ::1", "", "\"::1\": an IPv6 address goes in square brackets"},
      {"--bootstrap [::1]:0 --token-file /nowhere", "", "\"[::1]:0\": port 0 cannot be dialled"},
      {"--bootstrap " + wrapped + " --token-file /nowhere", "", "\"" + wrapped + "\": the port"},
      {"--cplane " + here + " --vmm http://" + wrapped, "", "invalid URI \"http://" + wrapped + "\": the port"},
      {"--cplane " + here + " --net http://127.0.0.1", "", "invalid URI \"http://127.0.0.1\": no port"},
      {"--cplane " + here, "KOVRA_STOR_NODE=http://" + wrapped, "invalid URI \"http://" + wrapped + "\": the port"},
      {"--cplane " + here, "KOVRA_STORAGE=http://[::1]:", "invalid URI \"http://[::1]:\": no port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " / " + c.env);
    auto r = run_node(state_arg() + " " + c.args, c.env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("connecting to daemons"), std::string::npos) << r.out;
    EXPECT_FALSE(cp.dialled());
    EXPECT_TRUE(fs::is_empty(state_dir_));
  }

  // The tunnel endpoint an onboarding stored is checked the same way before the tunnel starts.
  ASSERT_TRUE(write_node_state(state_dir_, {"n1", "c", wrapped, 1}));
  auto r = run_node(state_arg());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: bad tunnel endpoint in state.toml: \"" + wrapped + "\": the port")) << r.err;
  EXPECT_EQ(r.out.find("dialing cplane"), std::string::npos);
  EXPECT_FALSE(cp.dialled());
}

// A one-shot pass that fails is no success: "reconcile failed" on standard error, status 1.
TEST_F(NodeProgram, OneShotSliceThatFailsExitsOne) {
  const auto slice = state_dir_ / "slice.json";
  std::ofstream(slice) << R"({"networks": [{"id": "n1", "name": "one"}]})";
  const std::string nowhere = "http://127.0.0.1:1";
  auto r = run_node(state_arg() + " --slice " + slice.string() + " --once --vmm " + nowhere + " --storage " + nowhere +
                    " --net " + nowhere + " --stor-node " + nowhere);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.err.starts_with("Error: reconcile failed\n\nCaused by:\n")) << r.err;
  EXPECT_NE(r.out.find("\"reconcile failed\""), std::string::npos) << r.out;
}

TEST_F(NodeProgram, EnvironmentEndpointIsUsedAndTokenNeverLogged) {
  auto r = run_node(state_arg() + " --net http://net.cli:9 --bootstrap cp:1 --token s3cr3t-value",
                    "KOVRA_VMM=http://vmm.env:7");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("visible to other local users"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(r.err.find("s3cr3t-value"), std::string::npos);

  auto e = run_node(state_arg() + " --net http://net.cli:9", "KOVRA_VMM=http://vmm.env:7 KOVRA_NET=http://net.env:8");
  EXPECT_NE(e.out.find("http://vmm.env:7"), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("http://net.cli:9"), std::string::npos) << e.out;
  EXPECT_EQ(e.out.find("http://net.env:8"), std::string::npos) << e.out;
}

TEST_F(NodeProgram, VersionAndHelp) {
  auto v = run_node("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_NE(v.out.find("0.14.17 (rev "), std::string::npos);
  auto h = run_node("--help");
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("--stor-node"), std::string::npos);
}

}  // namespace
}  // namespace kovra::node_agent
