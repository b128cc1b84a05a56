// The Console relay: a node served on a loopback server in front of the real VM manager
// (kovra-vmm with the fake hypervisor, whose serial port echoes its input).
#include <gtest/gtest.h>

#include <unistd.h>

#include <grpcpp/support/sync_stream.h>

#include "kovra/node_agent/testing/vmm_process.h"
#include "node_fixture.h"

namespace kovra::node_agent {
namespace {

using kovra::node::ConsoleFrame;
using Stream = grpc::ClientReaderWriter<ConsoleFrame, ConsoleFrame>;

ConsoleFrame frame(const std::string& vm_id, const std::string& data) {
  ConsoleFrame f;
  f.set_vm_id(vm_id);
  f.set_data(data);
  return f;
}

// One Console call on the node, bounded in time.
struct Console {
  explicit Console(test::ServedNode& node) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    stream = node.stub().Console(&ctx);
  }
  // Reads until the output holds `want`; every output frame must carry no vm_id. When the call
  // ends first, `ended` says how.
  bool read_until(const std::string& want) {
    ConsoleFrame f;
    while (output.find(want) == std::string::npos) {
      if (!stream->Read(&f)) {
        grpc::Status st = stream->Finish();
        ended = "the call ended with status " + std::to_string(st.error_code()) + ": " + st.error_message() +
                "; output so far: " + output;
        return false;
      }
      EXPECT_EQ(f.vm_id(), "");
      output += f.data();
    }
    return true;
  }
  grpc::Status finish() {
    ConsoleFrame f;
    while (stream->Read(&f)) output += f.data();
    return stream->Finish();
  }

  grpc::ClientContext ctx;
  std::unique_ptr<Stream> stream;
  std::string output;
  std::string ended;
};

class ConsoleRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("node-console-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    auto vmm = testing::VmmProcess::start(dir_, KOVRA_VMM_BIN, KOVRA_FAKE_HYPERVISOR_BIN);
    ASSERT_TRUE(vmm) << vmm.error();
    vmm_ = vmm->release();
    for (const char* id : {"vm-a", "vm-b"}) ASSERT_TRUE(vmm_->run_vm(id)) << vmm_->stderr_text();
    ASSERT_TRUE(vmm_->create_vm("vm-off"));
  }
  static void TearDownTestSuite() {
    delete vmm_;
    vmm_ = nullptr;
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    if (vmm_ == nullptr) GTEST_SKIP() << "no VM manager";
    node_ = std::make_unique<test::ServedNode>(AgentParts{}, std::nullopt, vmm_->url());
  }

  static inline std::filesystem::path dir_;
  static inline testing::VmmProcess* vmm_ = nullptr;
  std::unique_ptr<test::ServedNode> node_;
};

TEST_F(ConsoleRelay, FramesGoBothWaysWithTheVmIdOnlyInTheFirst) {
  auto before = node_->service().activity().last_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  Console c(*node_);
  ASSERT_TRUE(c.stream->Write(frame("vm-a", "")));
  ASSERT_TRUE(c.stream->Write(frame("", "hello\n")));
  ASSERT_TRUE(c.stream->Write(frame("vm-b", "world\n")));  // later ids are passed on and ignored
  ASSERT_TRUE(c.read_until("hello\nworld\n")) << c.ended;
  EXPECT_GT(node_->service().activity().last_ms(), before);
  c.ctx.TryCancel();
  EXPECT_EQ(c.finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(ConsoleRelay, OutputKeepsFlowingAfterTheControlPlaneHalfCloses) {
  Console c(*node_);
  ASSERT_TRUE(c.stream->Write(frame("vm-b", "")));
  ASSERT_TRUE(c.stream->Write(frame("", "after close\n")));
  ASSERT_TRUE(c.stream->WritesDone());
  ASSERT_TRUE(c.read_until("after close\n")) << c.ended;
  // The recorded console follows its log for as long as the call lasts.
  c.ctx.TryCancel();
  EXPECT_EQ(c.finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(ConsoleRelay, RefusalsOfTheVmManagerAreUnavailable) {
  struct Case {
    std::vector<ConsoleFrame> frames;
    const char* refusal;
  };
  const Case cases[] = {
      {{frame("vm-off", "")}, "VM is not running"},
      {{frame("", "no id")}, "vm_id is required in first message"},
      {{frame("no-such-vm", "")}, ""},
      {{}, "No input received"},
  };
  for (const auto& c : cases) {
    Console call(*node_);
    for (const auto& f : c.frames) ASSERT_TRUE(call.stream->Write(f));
    if (c.frames.empty()) call.stream->WritesDone();  // otherwise the input stays open
    grpc::Status st = call.finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
    EXPECT_TRUE(st.error_message().starts_with("vmm console: ")) << st.error_message();
    EXPECT_NE(st.error_message().find(c.refusal), std::string::npos) << st.error_message();
    EXPECT_EQ(call.output, "");
  }
}

TEST_F(ConsoleRelay, TwoConsolesRunIndependently) {
  Console a(*node_), b(*node_);
  ASSERT_TRUE(a.stream->Write(frame("vm-a", "")));
  ASSERT_TRUE(b.stream->Write(frame("vm-b", "")));
  ASSERT_TRUE(b.stream->Write(frame("", "only-b\n")));
  ASSERT_TRUE(b.read_until("only-b\n")) << b.ended;
  ASSERT_TRUE(a.stream->Write(frame("", "only-a\n")));
  ASSERT_TRUE(a.read_until("only-a\n")) << a.ended;
  EXPECT_EQ(a.output.find("only-b"), std::string::npos);
  EXPECT_EQ(b.output.find("only-a"), std::string::npos);
  // Ending one leaves the other working.
  a.ctx.TryCancel();
  a.finish();
  ASSERT_TRUE(b.stream->Write(frame("", "still-b\n")));
  ASSERT_TRUE(b.read_until("still-b\n")) << b.ended;
  b.stream->WritesDone();
  b.ctx.TryCancel();
  b.finish();
}

// Against the fake daemon as VM manager: it reads the first message, then answers with
// a scripted stream of outputs and a status.
TEST(ConsoleRelayAlone, TheVmManagersEndEndsTheCall) {
  struct Case {
    grpc::StatusCode code;
    const char* message;
  };
  for (const Case& k : {Case{grpc::StatusCode::OK, ""}, Case{grpc::StatusCode::INTERNAL, "serial socket gone"}}) {
    test::ServedNode node;
    kovra::ConsoleOutput one, two;
    one.set_data("one");
    two.set_data("two");
    node.vmm().script("/kovra.VmService/Console", testing::stream_script(std::vector{one, two}, k.code, k.message));
    Console c(node);
    ASSERT_TRUE(c.stream->Write(frame("vm-x", "first data")));  // the input stays open
    ASSERT_TRUE(c.read_until("onetwo")) << c.ended;
    grpc::Status st = c.finish();
    EXPECT_EQ(st.error_code(), k.code);
    EXPECT_EQ(st.error_message(), k.message);  // passed on unchanged after output
    EXPECT_EQ(c.output, "onetwo");

    auto calls = node.vmm().calls();
    ASSERT_EQ(calls.size(), 1u);
    kovra::ConsoleInput first;
    ASSERT_TRUE(first.ParseFromString(calls[0].request));
    EXPECT_EQ(first.vm_id(), "vm-x");
    EXPECT_EQ(first.data(), "first data");
  }
}

TEST(ConsoleRelayAlone, AnUnreachableVmManagerIsUnavailable) {
  test::ServedNode node(AgentParts{}, std::nullopt, "http://127.0.0.1:1");
  Console c(node);
  c.stream->Write(frame("vm-a", ""));
  grpc::Status st = c.finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(st.error_message().starts_with("vmm console: Unavailable: ")) << st.error_message();
}

}  // namespace
}  // namespace kovra::node_agent
