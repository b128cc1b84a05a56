// Encoding of the VmService messages: presence, signedness, packing, float zero rules, and the
// service's method table.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "kovra/vmm.grpc.pb.h"
#include "kovra/vmm.pb.h"
#include "kovra/daemon_protos/testing/vmm_wire_bytes.h"

namespace kovra {
namespace {

using vmm_wire::testing::decode_hex;
using vmm_wire::testing::encode_hex;
using vmm_wire::testing::round_trip;

TEST(VmMessages, OptionalStartedAtKeepsPresenceOfZero) {
  Vm vm;
  EXPECT_EQ(encode_hex(vm), "");
  vm.set_started_at(0);
  // Tag 30 is field 6 as a varint. The zero is written because started_at is optional; a plain
  // integer field would leave nothing.
  EXPECT_EQ(encode_hex(vm), "30 00");
  EXPECT_TRUE(decode_hex<Vm>("30 00").has_started_at());
  EXPECT_FALSE(decode_hex<Vm>("").has_started_at());
}

TEST(VmMessages, PresentEmptyNameSurvivesAndAbsentStaysAbsent) {
  Vm vm;
  vm.set_name("");
  // 12 00 is field 2 with length 0, which is how an empty name differs from none.
  EXPECT_EQ(encode_hex(vm), "12 00");
  Vm back = round_trip(vm);
  EXPECT_TRUE(back.has_name());
  EXPECT_EQ(back.name(), "");

  Vm unnamed;
  unnamed.set_id("v");
  EXPECT_FALSE(round_trip(unnamed).has_name());
}

TEST(VmMessages, NicConfigKeepsThreePresentEmptyStrings) {
  NicConfig nic;
  nic.set_tap("");
  nic.set_mac("");
  nic.set_vhost_socket("");
  // Three tags, 0a, 12 and 1a, each followed by length 0, so an empty string is a real value for
  // each of these fields.
  EXPECT_EQ(encode_hex(nic), "0a 00 12 00 1a 00");
  NicConfig back = decode_hex<NicConfig>("0a 00 12 00 1a 00");
  EXPECT_TRUE(back.has_tap());
  EXPECT_TRUE(back.has_mac());
  EXPECT_TRUE(back.has_vhost_socket());

  NicConfig only_mac;
  only_mac.set_mac("52:54:00:00:00:01");
  NicConfig only_mac_back = round_trip(only_mac);
  EXPECT_FALSE(only_mac_back.has_tap());
  EXPECT_TRUE(only_mac_back.has_mac());
  EXPECT_FALSE(only_mac_back.has_vhost_socket());
}

TEST(VmMessages, NegativeBootModeIsATenByteVarintAndReadsBack) {
  VmConfig config;
  // The cast makes a value outside the named modes. The proto3 enum is open, so the number is kept
  // as it is and not dropped.
  config.set_boot_mode(static_cast<BootMode>(-1));
  // Negative enum values are sign-extended to 64 bits before encoding. At seven bits per byte that
  // takes ten bytes: nine of ff and a final 01.
  EXPECT_EQ(encode_hex(config), "48 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(decode_hex<VmConfig>("48 ff ff ff ff ff ff ff ff ff 01").boot_mode(), -1);
}

TEST(VmMessages, VmConfigWritesFieldsInAscendingOrder) {
  VmConfig config;
  config.set_vcpus(2);
  config.set_memory_mb(1024);
  config.set_kernel("");
  DiskConfig* disk = config.add_disks();
  disk->set_path("vhost-user:/s");
  disk->set_readonly(true);
  config.add_nics()->set_tap("t");
  config.set_user_data("u");
  config.set_boot_mode(BOOT_MODE_DISK);
  config.set_nested_virt(true);
  // 80 08 is 8 * 128 = 1024. The disk's length 11 hex is 17 bytes: 2 + 13 for the path and 2 for
  // the readonly flag. kernel shows as 1a 00 because it was set, though empty, while fields never
  // set leave gaps in the numbering.
  EXPECT_EQ(encode_hex(config),
            "08 02 10 80 08 1a 00 "
            "32 11 0a 0d 76 68 6f 73 74 2d 75 73 65 72 3a 2f 73 10 01 "
            "3a 03 0a 01 74 42 01 75 48 01 50 01");
}

TEST(VmMessages, DecodingMergesRepeatedMessageFieldsAndSkipsUnknownOnes) {
  // config seen twice merges; field 99 (varint) is unknown and skipped; id seen twice keeps the last.
  Vm vm = decode_hex<Vm>("0a 01 61 22 02 08 02 98 06 07 22 02 10 40 0a 01 62");
  EXPECT_EQ(vm.id(), "b");
  // The second config holds only 10 40, memory 64, so the vcpus value 2 from the first one
  // remains. The skipped tag 98 06 is 99 * 8 = 792 as a varint.
  EXPECT_EQ(vm.config().vcpus(), 2u);
  EXPECT_EQ(vm.config().memory_mb(), 64u);
}

TEST(VmMessages, SystemInfoSubMessagesAlwaysPresentAndZeroLoadsOmitted) {
  SystemInfo info;
  info.set_load_avg_1(0.0f);
  // Calling the mutable accessor is enough to make a sub-message present, even when nothing is set
  // in it.
  info.mutable_host();
  info.mutable_cpu();
  info.mutable_memory();
  // Fields 10, 11 and 12, each with length 0; the load set to 0.0 adds no bytes.
  EXPECT_EQ(encode_hex(info), "52 00 5a 00 62 00");

  SystemInfo loaded;
  loaded.set_load_avg_1(1.5f);
  loaded.set_load_avg_15(std::numeric_limits<float>::quiet_NaN());
  // 2d is field 5 as a 32-bit value and 1.5 is 3fc00000, low byte first. 3d is field 7, and its
  // NaN is written since it does not equal the default.
  EXPECT_EQ(encode_hex(loaded), "2d 00 00 c0 3f 3d 00 00 c0 7f");
}

TEST(VmMessages, SystemInfoFieldsEightAndNineAreReserved) {
  const auto* descriptor = SystemInfo::descriptor();
  // Reserved numbers cannot be given to a new field, so old bytes with these tags can't be read as
  // something else.
  for (int number : {8, 9}) {
    EXPECT_EQ(descriptor->FindFieldByNumber(number), nullptr) << number;
    EXPECT_TRUE(descriptor->IsReservedNumber(number)) << number;
  }
}

TEST(VmMessages, NumaCpusArePackedAndReadInBothForms) {
  NumaNodeInfo node;
  node.set_id(0);
  // id is a plain field, so node 0 sends no id and a reader sees the default 0.
  EXPECT_EQ(encode_hex(node), "");
  for (std::uint32_t cpu : {0u, 1u, 2u, 3u}) node.add_cpus(cpu);
  // Packed form: one tag, the length 4, then one byte per cpu. cpu 0 is written here, since list
  // elements are not dropped at their default.
  EXPECT_EQ(encode_hex(node), "22 04 00 01 02 03");

  // 20 05 and 20 06 are single elements with a varint tag, 22 01 07 is a packed run of one. Both
  // forms add to the same list in wire order.
  NumaNodeInfo unpacked = decode_hex<NumaNodeInfo>("20 05 20 06 22 01 07");
  EXPECT_EQ(std::vector<std::uint32_t>(unpacked.cpus().begin(), unpacked.cpus().end()),
            (std::vector<std::uint32_t>{5, 6, 7}));
}

TEST(VmMessages, DiskInfoOptionalFields) {
  DiskInfo disk;
  EXPECT_EQ(encode_hex(disk), "");
  disk.set_temperature_celsius(-5);
  // -5 is sign-extended to 64 bits, hence ten bytes after the tag. A zigzag type (sint32) would
  // write the single byte 09, so changing the field's type would break the wire format.
  EXPECT_EQ(encode_hex(disk), "38 fb ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(decode_hex<DiskInfo>("38 fb ff ff ff ff ff ff ff ff 01").temperature_celsius(), -5);
  disk.clear_temperature_celsius();
  disk.set_power_on_hours(0);
  // With the temperature cleared only field 8 remains, written at zero because it is optional.
  EXPECT_EQ(encode_hex(disk), "40 00");
}

TEST(VmMessages, NicInfoSpeedKeepsPresence) {
  NicInfo nic;
  EXPECT_FALSE(round_trip(nic).has_speed_mbps());
  nic.set_speed_mbps(1000);
  // e8 07 is 104 + 7 * 128 = 1000.
  EXPECT_EQ(encode_hex(nic), "20 e8 07");
}

TEST(VmRequests, StopVmTimeoutIsUnsigned32Bit) {
  StopVmRequest stop;
  stop.set_id("v");
  EXPECT_EQ(encode_hex(stop), "0a 01 76");
  stop.set_timeout_seconds(std::numeric_limits<std::uint32_t>::max());
  // Five varint bytes hold the 32 bits: four groups of seven and a last group of four. A signed
  // int32 at -1 would take ten bytes instead.
  EXPECT_EQ(encode_hex(stop), "0a 01 76 10 ff ff ff ff 0f");
  EXPECT_EQ(round_trip(stop).timeout_seconds(), 4294967295u);
}

TEST(VmRequests, CreateVmKeepsPresenceOfNameIdAndConfig) {
  CreateVmRequest create;
  EXPECT_FALSE(round_trip(create).has_config());
  create.mutable_config();
  create.set_id("");
  // The two empty values take the same form on the wire, a tag and length 0, whether the field is
  // a string or a message.
  EXPECT_EQ(encode_hex(create), "12 00 1a 00");
  CreateVmRequest back = decode_hex<CreateVmRequest>("12 00 1a 00");
  EXPECT_TRUE(back.has_config());
  EXPECT_TRUE(back.has_id());
  EXPECT_FALSE(back.has_name());
}

TEST(VmRequests, WatchVmsAndAttachDiskPresence) {
  WatchVmsRequest watch;
  EXPECT_EQ(encode_hex(watch), "");
  watch.set_vm_id("");
  EXPECT_EQ(encode_hex(watch), "0a 00");

  // Only vm_id is in these bytes. The 12 00 in the next check adds a disk message with nothing in
  // it, which a handler can tell apart from no disk.
  AttachDiskRequest attach = decode_hex<AttachDiskRequest>("0a 01 76");
  EXPECT_FALSE(attach.has_disk());
  EXPECT_TRUE(decode_hex<AttachDiskRequest>("0a 01 76 12 00").has_disk());
}

TEST(VmRequests, VmEventWithoutRecordForDeleted) {
  VmEvent event;
  event.set_vm_id("v");
  event.set_event_type(VM_EVENT_TYPE_DELETED);
  event.set_timestamp(1700000000);
  // 10 04 is the event type and 18 starts the timestamp, whose five varint bytes give 1700000000.
  // No tag follows for the record, so has_vm() is false on reading.
  EXPECT_EQ(encode_hex(event), "0a 01 76 10 04 18 80 e2 cf aa 06");
  EXPECT_FALSE(round_trip(event).has_vm());
}

TEST(VmMessages, EncodingIntoTooSmallBufferFailsAndWritesNothing) {
  Vm vm;
  vm.set_id("vm-1");
  // Six bytes here: tag, length and the four characters of "vm-1". The first buffer is one byte
  // short.
  const std::size_t size = vm.ByteSizeLong();
  std::string buffer(size - 1, '\x55');
  EXPECT_FALSE(vm.SerializeToArray(buffer.data(), static_cast<int>(buffer.size())));
  // The filler byte 55 would show a partial write. SerializeToArray compares the needed size with
  // the given one before it writes, so the buffer stays as it was.
  EXPECT_EQ(buffer, std::string(size - 1, '\x55'));
  buffer.assign(size, '\x55');
  EXPECT_TRUE(vm.SerializeToArray(buffer.data(), static_cast<int>(buffer.size())));
  EXPECT_EQ(vmm_wire::testing::to_hex(buffer), "0a 04 76 6d 2d 31");
}

// One expected method. The two flags give its kind: false/false is unary, false/true server
// streaming, true/true bidirectional.
struct MethodRow {
  const char* name;
  const char* input;
  const char* output;
  bool client_streaming;
  bool server_streaming;
};

// Compares a service's generated descriptor with rows by position, so rows must follow the order
// of declaration in the proto. It returns void because the ASSERT macros need that; a failed one
// leaves this helper, not the calling test.
void expect_method_table(const char* service_name, const std::vector<MethodRow>& rows) {
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service_name);
  // The lookup gives null for an unknown name, so stop before the pointer is used.
  ASSERT_NE(service, nullptr);
  // Has to be fatal: the loop runs to method_count() and indexes rows with the same i, which equal
  // sizes keep in range.
  ASSERT_EQ(service->method_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    const MethodRow& row = rows[static_cast<std::size_t>(i)];
    // Adds the method's name to any failure message from this pass, as the checks below are the
    // same lines for each row.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(method->name(), row.name);
    EXPECT_EQ(method->input_type()->full_name(), row.input);
    EXPECT_EQ(method->output_type()->full_name(), row.output);
    EXPECT_EQ(method->client_streaming(), row.client_streaming);
    EXPECT_EQ(method->server_streaming(), row.server_streaming);
  }
}

// VmService here is the generated class from vmm.grpc.pb.h, not the handler interface in
// vm_service_server. A method added to the proto needs a row at the same position.
TEST(VmServiceTable, MethodsInOrderWithStreamingKinds) {
  EXPECT_STREQ(VmService::service_full_name(), "kovra.VmService");
  expect_method_table("kovra.VmService",
                      {
                          {"GetVersion", "kovra.GetVersionRequest", "kovra.VersionInfo", false, false},
                          {"GetSystemInfo", "kovra.GetSystemInfoRequest", "kovra.SystemInfo", false, false},
                          {"CreateVm", "kovra.CreateVmRequest", "kovra.Vm", false, false},
                          {"GetVm", "kovra.GetVmRequest", "kovra.Vm", false, false},
                          {"ListVms", "kovra.ListVmsRequest", "kovra.ListVmsResponse", false, false},
                          {"DeleteVm", "kovra.DeleteVmRequest", "kovra.DeleteVmResponse", false, false},
                          {"StartVm", "kovra.StartVmRequest", "kovra.Vm", false, false},
                          {"StopVm", "kovra.StopVmRequest", "kovra.Vm", false, false},
                          {"KillVm", "kovra.KillVmRequest", "kovra.Vm", false, false},
                          {"ClearStopReason", "kovra.ClearStopReasonRequest", "kovra.Vm", false, false},
                          {"AttachDisk", "kovra.AttachDiskRequest", "kovra.Vm", false, false},
                          {"DetachDisk", "kovra.DetachDiskRequest", "kovra.Vm", false, false},
                          {"AttachNic", "kovra.AttachNicRequest", "kovra.Vm", false, false},
                          {"DetachNic", "kovra.DetachNicRequest", "kovra.Vm", false, false},
                          {"Console", "kovra.ConsoleInput", "kovra.ConsoleOutput", true, true},
                          {"WatchVms", "kovra.WatchVmsRequest", "kovra.VmEvent", false, true},
                      });
}

// Same check for the pod service: two server-streaming log methods, one bidirectional exec, and
// the rest unary.
TEST(PodServiceTable, MethodsInOrderWithStreamingKinds) {
  EXPECT_STREQ(PodService::service_full_name(), "kovra.PodService");
  expect_method_table(
      "kovra.PodService",
      {
          {"CreatePod", "kovra.CreatePodRequest", "kovra.Pod", false, false},
          {"GetPod", "kovra.GetPodRequest", "kovra.Pod", false, false},
          {"ListPods", "kovra.ListPodsRequest", "kovra.ListPodsResponse", false, false},
          {"DeletePod", "kovra.DeletePodRequest", "kovra.DeletePodResponse", false, false},
          {"StartPod", "kovra.StartPodRequest", "kovra.Pod", false, false},
          {"StopPod", "kovra.StopPodRequest", "kovra.Pod", false, false},
          {"SyncPod", "kovra.SyncPodRequest", "kovra.Pod", false, false},
          {"PodLogs", "kovra.PodLogsRequest", "kovra.LogChunk", false, true},
          {"PodLogStream", "kovra.PodLogStreamRequest", "kovra.PodLogRecord", false, true},
          {"PodExec", "kovra.PodExecInput", "kovra.PodExecOutput", true, true},
          {"GetPodNetworkInfo", "kovra.GetPodNetworkInfoRequest", "kovra.PodNetworkInfo", false, false},
          {"GetPodMetrics", "kovra.GetPodMetricsRequest", "kovra.PodMetrics", false, false},
      });
}

}  // namespace
}  // namespace kovra
