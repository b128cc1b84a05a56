// Encoding of the in-guest agent's messages and the OneService method table.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include "kovra/one.grpc.pb.h"
#include "kovra/one.pb.h"
#include "kovra/daemon_protos/testing/vmm_wire_bytes.h"

namespace kovra::one {
namespace {

using vmm_wire::testing::decode_hex;
using vmm_wire::testing::encode_hex;
using vmm_wire::testing::round_trip;

// A tag byte is the field number times 8 plus the wire type: 0x20 is field 4 as a varint, here 3,
// and 0x2a is field 5 with a length, here the one byte "x".
TEST(OneMessages, ContainerNumbersExitCodeFourAndImageFive) {
  Container container = decode_hex<Container>("20 03 2a 01 78");
  EXPECT_EQ(container.exit_code(), 3);
  EXPECT_EQ(container.image(), "x");
}

// The bytes 4a 00 are field 9 with length zero. An empty result that was sent must stay distinct
// from one that was not, also after encoding and decoding again.
TEST(OneMessages, ContainerResultPresence) {
  EXPECT_FALSE(decode_hex<Container>("0a 01 63").has_result());
  Container present = decode_hex<Container>("0a 01 63 4a 00");
  EXPECT_TRUE(present.has_result());
  EXPECT_EQ(present.result(), "");
  EXPECT_TRUE(round_trip(present).has_result());
}

TEST(OneMessages, NegativeStateAndExitCodeDecode) {
  // Negative values travel sign-extended to 64 bits, so each takes ten varint bytes: -1 is nine ff
  // and a 01, and -2 differs only in its first byte, fe.
  Container container = decode_hex<Container>(
      "18 ff ff ff ff ff ff ff ff ff 01 20 fe ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(container.state(), -1);
  EXPECT_EQ(container.exit_code(), -2);
  Pod pod = decode_hex<Pod>("18 fb ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(pod.state(), -5);
}

TEST(OneMessages, RequestsEncodeOnlyNonDefaultFields) {
  StopPodRequest stop;
  stop.set_id("p");
  EXPECT_EQ(encode_hex(stop), "0a 01 70");

  ContainerMountSpec mount;
  mount.set_volume_name("v");
  // Setting this field to an empty string leaves no trace in the bytes, as it does not track
  // presence; compare `user` below.
  mount.set_sub_path("");
  EXPECT_EQ(encode_hex(mount), "0a 01 76");

  CreatePodRequest create;
  create.set_id("p");
  create.set_name("n");
  PodVolume* disk = create.add_volumes();
  disk->set_name("a");
  disk->set_device("/dev/vdc");
  // This volume has no name or device, so it encodes as just 18 01 inside a two-byte entry (22
  // 02). The first volume's length 0d is 13: 3 bytes of name and 10 of device.
  create.add_volumes()->set_empty_dir(true);
  EXPECT_EQ(encode_hex(create),
            "0a 01 70 12 01 6e 22 0d 0a 01 61 12 08 2f 64 65 76 2f 76 64 63 22 02 18 01");

  ContainerSpec spec;
  // This field does track presence, so the empty string is written with length zero. Field 16 is
  // the first number whose tag needs two bytes: 16 * 8 + 2 = 130, as a varint 82 01.
  spec.set_user("");
  EXPECT_EQ(encode_hex(spec), "82 01 00");
  EXPECT_EQ(encode_hex(Empty{}), "");
}

TEST(OneServiceTable, MethodsWithStreamingKinds) {
  EXPECT_STREQ(OneService::service_full_name(), "kovra.one.OneService");
  struct Row {
    const char* name;
    const char* input;
    const char* output;
    bool server_streaming;
  };
  // Rows are matched by position, so they must stay in the order in which the schema declares the
  // methods.
  const Row rows[] = {
      {"CreatePod", "kovra.one.CreatePodRequest", "kovra.one.Pod", false},
      {"StartPod", "kovra.one.StartPodRequest", "kovra.one.Pod", false},
      {"GetPod", "kovra.one.GetPodRequest", "kovra.one.Pod", false},
      {"StopPod", "kovra.one.StopPodRequest", "kovra.one.Pod", false},
      {"SyncPod", "kovra.one.SyncPodRequest", "kovra.one.Pod", false},
      {"Logs", "kovra.one.LogsRequest", "kovra.one.LogsResponse", true},
      {"LogStream", "kovra.one.LogStreamRequest", "kovra.one.LogRecord", true},
      {"GetMetrics", "kovra.one.Empty", "kovra.one.Metrics", false},
      {"GetNetworkInfo", "kovra.one.Empty", "kovra.one.NetworkInfo", false},
  };
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("kovra.one.OneService");
  ASSERT_NE(service, nullptr);
  // Has to be fatal: the loop runs to method_count() and would read past the end of `rows` if the
  // schema had more methods.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(rows)));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(method->name(), row.name);
    EXPECT_EQ(method->input_type()->full_name(), row.input);
    EXPECT_EQ(method->output_type()->full_name(), row.output);
    EXPECT_FALSE(method->client_streaming());
    EXPECT_EQ(method->server_streaming(), row.server_streaming);
  }
}

}  // namespace
}  // namespace kovra::one
