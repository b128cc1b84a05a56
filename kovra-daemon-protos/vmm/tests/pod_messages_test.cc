// Encoding of the PodService messages: presence of optional fields, plain fields left out at their
// defaults, oneof merging.
#include <limits>

#include <gtest/gtest.h>

#include "kovra/vmm.pb.h"
#include "kovra/daemon_protos/testing/vmm_wire_bytes.h"

namespace kovra {
namespace {

using vmm_wire::testing::decode_hex;
using vmm_wire::testing::encode_hex;
using vmm_wire::testing::round_trip;

TEST(PodRequests, CreatePodNamePresenceAndPlainId) {
  CreatePodRequest create;
  EXPECT_EQ(encode_hex(create), "");  // empty id is never written
  EXPECT_FALSE(round_trip(create).has_name());

  create.set_name("");
  create.set_id("abc");
  // 0a 00 is field 1 with length 0: name is optional, so even an empty value is written. 3a 03 is
  // field 7 with the three bytes of "abc".
  EXPECT_EQ(encode_hex(create), "0a 00 3a 03 61 62 63");
  CreatePodRequest back = round_trip(create);
  EXPECT_TRUE(back.has_name());
  EXPECT_EQ(back.name(), "");
}

TEST(PodRequests, CreatePodOptionalStringsKeepPresence) {
  CreatePodRequest create;
  create.set_root_disk_path("");
  create.set_nic_socket_path("");
  create.set_nic_mac_address("");
  // Tags 22, 2a and 32 are fields 4, 5 and 6, each with length 0.
  EXPECT_EQ(encode_hex(create), "22 00 2a 00 32 00");
  CreatePodRequest back = round_trip(create);
  EXPECT_TRUE(back.has_root_disk_path());
  EXPECT_TRUE(back.has_nic_socket_path());
  EXPECT_TRUE(back.has_nic_mac_address());
  EXPECT_FALSE(back.has_resources());
}

TEST(PodRequests, PodLogsContainerIdPresentEmptyDiffersFromAbsent) {
  PodLogsRequest logs;
  logs.set_pod_id("p");
  EXPECT_EQ(encode_hex(logs), "0a 01 70");
  logs.set_container_id("");
  // The added 12 00 is all that tells a present empty container id from an absent one.
  EXPECT_EQ(encode_hex(logs), "0a 01 70 12 00");
  EXPECT_TRUE(round_trip(logs).has_container_id());
}

TEST(PodRequests, StopPodZeroTimeoutNotWritten) {
  StopPodRequest stop;
  stop.set_id("p");
  stop.set_timeout_seconds(0);
  // timeout_seconds has no presence, so a receiver cannot tell an explicit 0 from a field never
  // set.
  EXPECT_EQ(encode_hex(stop), "0a 01 70");
  stop.set_timeout_seconds(30);
  EXPECT_EQ(encode_hex(stop), "0a 01 70 10 1e");
}

TEST(PodRequests, ExecInputLaterMemberReplacesEarlier) {
  // start {pod_id "p"}, then resize {width 80}.
  PodExecInput input = decode_hex<PodExecInput>("0a 03 0a 01 70 1a 02 08 50");
  // Both members are on the wire, as fields 1 and 3; the parser keeps the last one, and 50 hex is
  // width 80.
  ASSERT_EQ(input.input_case(), PodExecInput::kResize);
  EXPECT_EQ(input.resize().width(), 80u);

  // start twice merges: pod_id from the first, tty from the second.
  PodExecInput merged = decode_hex<PodExecInput>("0a 03 0a 01 70 0a 02 20 01");
  ASSERT_EQ(merged.input_case(), PodExecInput::kStart);
  EXPECT_EQ(merged.start().pod_id(), "p");
  EXPECT_TRUE(merged.start().tty());
}

TEST(PodMessages, ContainerSpecUserPresence) {
  ContainerSpec spec;
  spec.set_id("c");
  EXPECT_EQ(encode_hex(spec), "0a 01 63");
  spec.set_user("");
  // user is field 16, the first number whose tag needs two bytes: 16 * 8 + 2 = 130, written 82 01.
  EXPECT_EQ(encode_hex(spec), "0a 01 63 82 01 00");
  EXPECT_TRUE(round_trip(spec).has_user());
}

TEST(PodMessages, ContainerSpecFullEncoding) {
  ContainerSpec spec;
  spec.set_id("c");
  spec.add_env("A=1");
  spec.set_init(true);
  spec.set_cpu_millis(500);
  spec.set_memory_mb(256);
  spec.set_restart_epoch(3);
  ContainerMountSpec* mount = spec.add_mounts();
  mount->set_volume_name("v");
  mount->set_sub_path("");
  // The mode is octal: 0644 is 420, which appears below as the varint a4 03.
  spec.add_files()->set_mode(0644);
  spec.mutable_pull_credentials();
  // Varints put the low seven bits first: f4 03 is 116 + 3 * 128 = 500, and 80 02 is 256. The
  // mount's 22 00 is the empty sub_path, and the closing 7a 00 is the empty credentials message,
  // written because mutable_pull_credentials() alone makes it present.
  EXPECT_EQ(encode_hex(spec),
            "0a 01 63 32 03 41 3d 31 40 01 50 f4 03 58 80 02 60 03 "
            "6a 05 0a 01 76 22 00 72 03 18 a4 03 7a 00");
  ContainerSpec back = round_trip(spec);
  EXPECT_TRUE(back.mounts(0).has_sub_path());
  EXPECT_TRUE(back.has_pull_credentials());
  EXPECT_FALSE(back.has_user());
}

TEST(PodMessages, PodOptionalFields) {
  Pod pod;
  pod.set_state(1);
  pod.set_started_at(0);
  // State goes out because it is not zero, started_at (40 00) because it was set.
  EXPECT_EQ(encode_hex(pod), "18 01 40 00");
  Pod back = round_trip(pod);
  EXPECT_TRUE(back.has_started_at());
  EXPECT_FALSE(back.has_error_message());

  // Only clearing removes the field; setting it to 0 would keep 40 00 in the output.
  pod.clear_started_at();
  pod.set_error_message("");
  EXPECT_EQ(encode_hex(pod), "18 01 4a 00");
}

TEST(PodMessages, UnreportedContainerWritesOnlySpecFields) {
  Container container;
  container.set_id("c");
  container.set_name("n");
  container.set_image("i");
  EXPECT_EQ(encode_hex(container), "0a 01 63 12 01 6e 22 01 69");

  container.set_exit_code(3);
  container.set_started_at(0);
  container.set_result("");
  // exit_code, started_at and result add 28 03, 38 00 and 4a 00; the last two show that zero and
  // empty values are kept once set.
  EXPECT_EQ(encode_hex(container), "0a 01 63 12 01 6e 22 01 69 28 03 38 00 4a 00");
}

TEST(PodMessages, EmptyAnswersEncodeToNothing) {
  EXPECT_EQ(encode_hex(PodExecOutput{}), "");
  EXPECT_EQ(encode_hex(ListPodsResponse{}), "");
  EXPECT_EQ(encode_hex(DeletePodResponse{}), "");

  PodExecOutput exit;
  exit.set_exit_code(0);  // a set oneof member is written even at zero
  EXPECT_EQ(encode_hex(exit), "18 00");
}

TEST(PodMessages, MetricsDoubleNanIsWritten) {
  PodMetrics metrics;
  metrics.set_load1(std::numeric_limits<double>::quiet_NaN());
  // NaN is not the default, so it is written: tag 31 is field 6 as a 64-bit value, followed by
  // 7ff8000000000000 with the low byte first.
  EXPECT_EQ(encode_hex(metrics), "31 00 00 00 00 00 00 f8 7f");
}

}  // namespace
}  // namespace kovra
