// Daemon clients and the storage facet probe, against fake daemons.
#include <gtest/gtest.h>

#include <grpcpp/client_context.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "kovra/node_agent/daemons/daemons.h"
#include "kovra/node_agent/error.h"
#include "kovra/node_agent/testing/fake_daemon.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

using testing::FakeDaemon;

// Full gRPC method path, used as the key both for scripting a fake's answer and for counting the
// calls it received.
const std::string kInfo = "/kovra.storage.StorNodeService/Info";

// An address where nothing listens: a fake daemon's port after it stopped.
std::string dead_url() {
  std::string url;
  {
    // The inner scope destroys the fake before the function returns, so only the copied URL
    // outlives the server.
    FakeDaemon gone;
    url = gone.url();
  }
  return url;
}

// The probe's message is read from stdout, so tracing must be set up before the probe runs. The
// once flag keeps a repeated run in the same process (--gtest_repeat) from initialising it twice.
void init_tracing_once() {
  static std::once_flag once;
  std::call_once(once, [] { kovra::tracing::init("info"); });
}

TEST(GrpcTarget, UrlsToTargets) {
  struct Case {
    const char* url;
    const char* target;  // nullptr: invalid
  };
  // A bracketed IPv6 host gains the "ipv6:" prefix and keeps its brackets; other hosts lose only
  // the scheme. A lone trailing slash is dropped, but a real path is refused. The scheme may be
  // missing, while the port may not, and it must be a number that fits a port: 99999 fails.
  const Case cases[] = {
      {"http://[::1]:50051", "ipv6:[::1]:50051"},
      {"http://127.0.0.1:50053/", "127.0.0.1:50053"},
      {"https://stor.local:9", "stor.local:9"},
      {"http://vmm.local:8", "vmm.local:8"},
      {"http://vmm.local", nullptr},  // no daemon listens on a scheme's default port
      {"http://h:", nullptr},
      {"http://[::1]:", nullptr},
      {"localhost:7", "localhost:7"},
      {"ftp://x:1", nullptr},
      {"http://", nullptr},
      {"http://host:port", nullptr},
      {"http://host:99999", nullptr},
      {"http://::1:5", nullptr},
      {"http://[::1", nullptr},
      {"http://a b:1", nullptr},
      {"http://h:1/some/path", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = grpc_target(c.url);
    if (c.target) {
      // ASSERT leaves the whole test, so the first URL with the wrong validity ends the table,
      // while a wrong text lets the later rows run.
      ASSERT_TRUE(t) << t.error();
      EXPECT_EQ(*t, c.target);
    } else {
      ASSERT_FALSE(t);
      EXPECT_TRUE(t.error().starts_with("invalid URI")) << t.error();
    }
  }
}

TEST(Daemons, EveryDaemonDownStillConstructsAndTheProbeFindsNoFacet) {
  init_tracing_once();
  std::string down = dead_url();
  // Connecting succeeds with nothing listening because a gRPC channel dials lazily; only malformed
  // URLs are refused at this point.
  auto daemons = Daemons::connect(down, down, down);
  ASSERT_TRUE(daemons);
  ASSERT_TRUE(daemons->set_stor_node(down));
  // A marker value: if the failed probe cleared or overwrote the address, the check at the end of
  // the probe would see it.
  daemons->stor_data_addr = "kept";

  ::testing::internal::CaptureStdout();
  auto facet = probe_storage_facet(*daemons);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(facet);
  EXPECT_NE(log.find("no reachable stor-node; reporting no storage facet"), std::string::npos) << log;
  EXPECT_EQ(daemons->stor_data_addr, "kept");  // an earlier address survives a failed probe

  // Any call on a client of a stopped daemon fails with a status, wrapped as an Rpc error.
  grpc::ClientContext ctx;
  kovra::Vm vm;
  kovra::GetVmRequest req;
  // The call has no deadline and still returns, because gRPC calls fail fast by default: once the
  // connection is refused they end with UNAVAILABLE instead of waiting for the server.
  grpc::Status status = daemons->vmm->GetVm(&ctx, req, &vm);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(NodeError::rpc(status).message().starts_with("daemon RPC failed: "));
}

// Two fakes tell the clients apart: "other" serves the three URLs given to connect, and
// "stor_node" is reached only through set_stor_node. The call counts at the end show which of them
// the probe asked.
TEST(Daemons, ProbeCopiesTheFacetAndRecordsTheDataAddress) {
  FakeDaemon stor_node, other;
  kovra::storage::StorNodeInfo info;
  info.set_data_addr("10.0.0.5:50056");
  info.set_repair_addr("10.0.0.5:50057");
  info.set_capacity_mib(1000);
  info.set_free_mib(400);
  stor_node.respond(kInfo, info);

  auto daemons = Daemons::connect(other.url(), other.url(), other.url());
  ASSERT_TRUE(daemons);
  EXPECT_EQ(daemons->stor_node_target, other.address());  // on the storage agent URL until re-pointed
  ASSERT_TRUE(daemons->set_stor_node(stor_node.url()));
  auto facet = probe_storage_facet(*daemons);
  ASSERT_TRUE(facet);
  EXPECT_EQ(facet->data_addr(), "10.0.0.5:50056");
  EXPECT_EQ(facet->repair_addr(), "10.0.0.5:50057");
  EXPECT_EQ(facet->capacity_mib(), 1000u);
  EXPECT_EQ(facet->free_mib(), 400u);
  EXPECT_EQ(daemons->stor_data_addr, "10.0.0.5:50056");
  // Exactly one Info call on the re-pointed daemon and none on the first one: the probe neither
  // retries after a success nor falls back to the old target.
  EXPECT_EQ(stor_node.count(kInfo), 1u);
  EXPECT_EQ(other.count(kInfo), 0u);
}

TEST(Daemons, MalformedUrlsFailAndLeaveTheStorageNodeClientInPlace) {
  FakeDaemon d;
  // One bad URL is enough to fail connect, whether it comes first or last; the valid ones beside
  // it do not help.
  EXPECT_FALSE(Daemons::connect("ftp://x:1", d.url(), d.url()));
  EXPECT_FALSE(Daemons::connect(d.url(), d.url(), "http://h:bad"));
  auto daemons = Daemons::connect(d.url(), d.url(), d.url());
  ASSERT_TRUE(daemons);
  // A copy of the client taken before the failed change. Comparing channels afterwards shows that
  // the same connection is still in use, not a new one to the same address.
  auto old = daemons->stor_node;
  auto set = daemons->set_stor_node("http://[::1");
  ASSERT_FALSE(set);
  EXPECT_EQ(daemons->stor_node.channel(), old.channel());
  EXPECT_EQ(daemons->stor_node_target, d.address());
}

TEST(FakeDaemon, ScriptedStatusDelayAndHang) {
  FakeDaemon d;
  auto daemons = Daemons::connect(d.url(), d.url(), d.url());
  ASSERT_TRUE(daemons);
  d.fail("/kovra.VmService/GetVm", grpc::StatusCode::NOT_FOUND, "VM x not found");
  // A script with only a delay keeps the default status and an empty response, so GetPod below
  // succeeds with an empty Pod.
  testing::MethodScript slow;
  slow.delay = std::chrono::milliseconds(50);
  d.script("/kovra.PodService/GetPod", slow);
  testing::MethodScript hang;
  hang.hang = true;
  d.script("/kovra.net.NetService/GetNic", hang);

  // Each call gets its own context, since a gRPC ClientContext must not be reused across calls.
  grpc::ClientContext c1;
  kovra::Vm vm;
  kovra::GetVmRequest vreq;
  vreq.set_id("x");
  auto s1 = daemons->vmm->GetVm(&c1, vreq, &vm);
  EXPECT_EQ(s1.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s1.error_message(), "VM x not found");

  grpc::ClientContext c2;
  kovra::Pod pod;
  EXPECT_TRUE(daemons->pods->GetPod(&c2, {}, &pod).ok());

  grpc::ClientContext c3;
  // The hanging method never answers, so this deadline is what ends the call; without it the test
  // would block here.
  c3.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  auto nic_answer = daemons->net.get_nic({}, &c3);
  ASSERT_FALSE(nic_answer);
  EXPECT_EQ(nic_answer.error().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  // The hung call is counted too, although it never got an answer. The calls were made one after
  // another, so the log order is the call order, and each entry holds the serialized request,
  // which is parsed back below.
  auto calls = d.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "/kovra.VmService/GetVm");
  kovra::GetVmRequest seen;
  ASSERT_TRUE(seen.ParseFromString(calls[0].request));
  EXPECT_EQ(seen.id(), "x");
}

TEST(FakeDaemon, RunsAsAProcessFromAScriptFile) {
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's script.
  auto script = std::filesystem::path(::testing::TempDir()) / ("fake-daemon-script-" + std::to_string(::getpid()) + ".json");
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the child starts.
  std::ofstream(script) << R"({"/kovra.storage.StorNodeService/Info": {"response": {"dataAddr": "10.1.1.1:50056"}}})";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's stdout becomes the pipe, through which the parent learns the port and later
    // reads the call log.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(KOVRA_FAKE_DAEMON_BIN, "kovra-fake-daemon", "--script", script.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers inherited from
    // the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  // The parent must drop its own write end; otherwise fgets would wait forever instead of seeing
  // end of file when the child dies early.
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char buf[256] = {};
  // Blocks until the daemon reports its address, so no sleep or retry is needed before connecting.
  ASSERT_NE(fgets(buf, sizeof buf, lines), nullptr);
  std::string first(buf);
  ASSERT_TRUE(first.starts_with("listening on ")) << first;
  std::string address = first.substr(13, first.find('\n') - 13);

  auto daemons = Daemons::connect("http://" + address, "http://" + address, "http://" + address);
  ASSERT_TRUE(daemons);
  auto facet = probe_storage_facet(*daemons);
  ASSERT_TRUE(facet);
  EXPECT_EQ(facet->data_addr(), "10.1.1.1:50056");
  ASSERT_NE(fgets(buf, sizeof buf, lines), nullptr);  // the call log line
  EXPECT_NE(std::string(buf).find("/kovra.storage.StorNodeService/Info"), std::string::npos) << buf;

  // SIGTERM asks the daemon to stop, and waitpid reaps it so that no zombie stays behind.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fclose(lines);
}

TEST(FakeDaemon, ScriptFromJson) {
  // Responses follow the protobuf JSON mapping: camelCase names, 64-bit integers as strings, bytes
  // as base64. "code" is the numeric gRPC status, 5 for NOT_FOUND and 14 for UNAVAILABLE.
  auto scripts = testing::parse_script(R"({
    "/kovra.storage.StorNodeService/Info": {"response": {"dataAddr": "10.0.0.9:1", "freeMib": "5"}},
    "/kovra.VmService/GetVm": {"code": 5, "message": "gone", "delay_ms": 1},
    "/kovra.PodService/PodLogs": {"stream": [{"data": "YQ==", "nextOffset": "1"}, {"nextOffset": "2"}], "code": 14}
  })");
  ASSERT_EQ(scripts.size(), 3u);
  kovra::storage::StorNodeInfo info;
  // The parser turns the JSON response into wire bytes, so it has to pick the message type from
  // the method path.
  ASSERT_TRUE(info.ParseFromString(scripts[kInfo].response));
  EXPECT_EQ(info.data_addr(), "10.0.0.9:1");
  EXPECT_EQ(info.free_mib(), 5u);
  EXPECT_EQ(scripts["/kovra.VmService/GetVm"].code, grpc::StatusCode::NOT_FOUND);
  EXPECT_FALSE(scripts["/kovra.VmService/GetVm"].stream);
  // A stream script can hold both messages and a failing final status. "stream" is optional, and
  // its absence, as for GetVm above, marks a method without one.
  const auto& logs = scripts["/kovra.PodService/PodLogs"];
  ASSERT_TRUE(logs.stream);
  ASSERT_EQ(logs.stream->size(), 2u);
  kovra::LogChunk first;
  ASSERT_TRUE(first.ParseFromString((*logs.stream)[0]));
  EXPECT_EQ(first.data(), "a");
  EXPECT_EQ(first.next_offset(), 1u);
  EXPECT_EQ(logs.code, grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace kovra::node_agent
