// kovra-vmm's start-up as a process: options and environment, exit statuses, and what happens
// before the listener is bound.
#include <gtest/gtest.h>

#include "daemon_fixture.h"

namespace kovra::vmm {
namespace {

using testing::DaemonProcess;
using testing::DaemonTest;
using testing::free_port;
using testing::slurp;

class StartupTest : public DaemonTest {
 protected:
  // Runs the daemon to its end with extra arguments and environment.
  std::optional<int> run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    args.insert(args.begin(), KOVRA_VMM_BINARY);
    auto e = env();
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    daemon_ = std::make_unique<DaemonProcess>(args, e, dir_.path());
    return daemon_->wait_exit();
  }
};

TEST_F(StartupTest, HelpExitsZeroAndCreatesNothing) {
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_NE(daemon_->out().find("--data-dir <DATA_DIR>"), std::string::npos);
  EXPECT_NE(daemon_->out().find("[env: LISTEN=]"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data_));
}

TEST_F(StartupTest, RefusedCommandLineExitsTwo) {
  EXPECT_EQ(run({"--frobnicate"}), 2);
  EXPECT_NE(daemon_->err().find("Usage: kovra-vmm"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data_));
}

// A listen address that cannot be used is a refused command line: status 2, the value named
// with where it came from, before the data directory (the default one, when no --data-dir is
// given) is created, locked or recovered and before the pod scratch is reclaimed.
TEST_F(StartupTest, BadListenAddressIsRefusedBeforeTheDataDirectoryIsTouched) {
  std::filesystem::create_directories(scratch_ / "orphan");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  };
  const Case cases[] = {
      {{}, {"LISTEN=localhost:50051"},
       "(LISTEN=localhost:50051 (from the environment)): \"localhost:50051\": \"localhost\" is "
       "not an IPv4 address"},
      {{"-l", "127.0.0.1:99999"}, {}, "(--listen 127.0.0.1:99999): \"127.0.0.1:99999\": the port "
                                      "99999 is outside 0-65535"},
      {{"--listen", "[::1]"}, {}, "\"[::1]\": no port"},
      {{"--listen=127.0.0.1:"}, {}, "\"127.0.0.1:\": the port is empty"},
      {{}, {"LISTEN=[::1]:65536"}, "the port 65536 is outside 0-65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    EXPECT_EQ(run(c.args, c.env), 2);
    EXPECT_TRUE(daemon_->err().starts_with("error: invalid listen address (")) << daemon_->err();
    EXPECT_NE(daemon_->err().find(c.says), std::string::npos) << daemon_->err();
    EXPECT_NE(daemon_->err().find("Usage: kovra-vmm"), std::string::npos) << daemon_->err();
    EXPECT_FALSE(std::filesystem::exists(data_));
    EXPECT_TRUE(std::filesystem::exists(scratch_ / "orphan"));
    EXPECT_EQ(daemon_->out().find("Initializing kovra-vmm"), std::string::npos) << daemon_->out();
  }
}

// A value that cannot be used is named in the error with the option or variable it came from.
TEST_F(StartupTest, StartUpErrorsNameTheValueAndWhereItCameFrom) {
  std::filesystem::create_directories(dir_.path());
  testing::spit(dir_.path() / "a-file", "x");
  const std::string under_file = (dir_.path() / "a-file" / "data").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  };
  const Case cases[] = {
      {{"--data-dir", under_file}, {}, "cannot create the data directory (--data-dir " + under_file + "): Not a directory"},
      {{}, {"DATA_DIR=" + under_file}, "cannot create the data directory (DATA_DIR=" + under_file + " (from the environment)): Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    EXPECT_EQ(run(c.args, c.env), 1);
    EXPECT_NE(daemon_->err().find("Error: " + c.says), std::string::npos) << daemon_->err();
  }
}

TEST_F(StartupTest, BusyPortExitsOneAfterTheStartingLine) {
  start_daemon();
  const int busy = port_;
  auto first = std::move(daemon_);
  EXPECT_EQ(run({}, {"LISTEN=127.0.0.1:" + std::to_string(busy), "DATA_DIR=" + (dir_.path() / "second").string()}), 1);
  EXPECT_NE(daemon_->out().find("Starting gRPC server"), std::string::npos);
  EXPECT_NE(daemon_->err().find("Error: cannot listen on 127.0.0.1:" + std::to_string(busy)), std::string::npos)
      << daemon_->err();
}

TEST_F(StartupTest, OptionBeatsEnvironmentAndParentsAreCreated) {
  const auto from_option = dir_.path() / "a" / "b" / "c";
  port_ = free_port();
  auto e = env();
  auto args = std::vector<std::string>{KOVRA_VMM_BINARY, "--data-dir", from_option.string(), "--listen",
                                       "127.0.0.1:" + std::to_string(port_)};
  e.push_back("LISTEN=999.0.0.1:1");  // never used: the option wins
  daemon_ = std::make_unique<DaemonProcess>(args, e, dir_.path());
  ASSERT_TRUE(testing::eventually([&] { return !daemon_->running() || testing::port_open(port_); }));
  ASSERT_TRUE(daemon_->running()) << daemon_->err();
  EXPECT_TRUE(std::filesystem::exists(from_option / "kovra.db"));
  EXPECT_FALSE(std::filesystem::exists(data_));  // DATA_DIR of env() lost to the option
}

TEST_F(StartupTest, ScratchReclaimRemovesPlainFilesAndLinksWithoutAWarning) {
  std::filesystem::create_directories(scratch_);
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  testing::spit(dir_.path() / "elsewhere" / "precious", "keep");
  testing::spit(scratch_ / "plain-file", "x");
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", scratch_ / "dir-link");
  std::filesystem::create_symlink(dir_.path() / "elsewhere" / "precious", scratch_ / "file-link");
  start_daemon();
  for (const char* name : {"plain-file", "dir-link", "file-link"}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(scratch_ / name))) << name;
  }
  EXPECT_EQ(slurp(dir_.path() / "elsewhere" / "precious"), "keep");
  auto reclaimed = [&] {
    const std::string out = daemon_->out();
    size_t n = 0;
    for (size_t at = out.find("reclaimed orphan pod scratch disk"); at != std::string::npos;
         at = out.find("reclaimed orphan pod scratch disk", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(testing::eventually([&] { return reclaimed() == 3u; })) << daemon_->out();
  EXPECT_EQ(daemon_->out().find("failed to reclaim orphan scratch"), std::string::npos) << daemon_->out();
}

TEST_F(StartupTest, NonLoopbackListenerWarns) {
  port_ = free_port();
  daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{KOVRA_VMM_BINARY},
                                            [&] {
                                              auto e = env();
                                              e.push_back("LISTEN=0.0.0.0:" + std::to_string(port_));
                                              return e;
                                            }(),
                                            dir_.path());
  ASSERT_TRUE(testing::eventually([&] { return !daemon_->running() || testing::port_open(port_); }));
  ASSERT_TRUE(daemon_->running()) << daemon_->err();
  EXPECT_TRUE(testing::eventually([&] { return daemon_->out().find("no authentication") != std::string::npos; }));
}

}  // namespace
}  // namespace kovra::vmm

namespace kovra::vmm {
namespace {

// What the gRPC library answers before a request reaches the service: a compressed request
// (12, "Compression algorithm 'gzip' is disabled.") and one beyond the library's receive cap of
// 16 MiB (8, "Received message larger than max (N vs. 16777216)"). Up to that cap the service
// itself applies the 4 MiB rule with its own status; that is tested with the routers.
TEST_F(DaemonTest, CompressedAndOversizedRequestsAreRefusedByTheLibrary) {
  start_daemon();
  kovra::CreateVmRequest req;
  req.set_id("z");
  *req.mutable_config() = disk_config();
  {
    grpc::ClientContext ctx;
    ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    auto r = client_->create_vm(req, &ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_code(), grpc::StatusCode::UNIMPLEMENTED) << r.error().error_message();
  }
  req.set_name(std::string(16 * 1024 * 1024 + 1, 'n'));
  auto r = client_->create_vm(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << r.error().error_message();
  EXPECT_EQ(get("z").error().error_code(), grpc::StatusCode::NOT_FOUND);
}

}  // namespace
}  // namespace kovra::vmm
