// kovra.node on the wire: the encodings the node agent writes, presence, reserved numbers and the
// decoding of an assignment.
#include <string>

#include <gtest/gtest.h>

#include "kovra/node.pb.h"
#include "kovra/node_protos/node_agent.h"
#include "kovra/rpc/codec.h"
#include "kovra/rpc/testing/wire.h"

namespace kovra::node {
namespace {

using kovra::rpc::decode_as;
using kovra::rpc::encode;

// Takes ints because values such as 0xFF would be a narrowing error in a braced list of signed
// char. Zero bytes are kept, as the string grows by one char at a time.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out += static_cast<char>(c);
  return out;
}

// Builds a tag, a length and the payload: len_field(1, "vm") gives 0A 02 'v' 'm'.
std::string len_field(int field, const std::string& payload) {
  return kovra::rpc::testing::len_field(static_cast<std::uint64_t>(field), payload);
}

TEST(NodeWire, ReportWithVmObservation) {
  NodeReport r;
  r.mutable_vm()->set_vm_id("a");
  // 1A is field 3 with length 3, the vm message; inside it 0A is field 1 with the one-byte id.
  EXPECT_EQ(encode(r), bytes({0x1A, 0x03, 0x0A, 0x01, 'a'}));
}

TEST(NodeWire, DefaultsAreNotWrittenPresentMessagesAre) {
  EXPECT_EQ(encode(AssignmentAck()), "");
  EXPECT_EQ(encode(HealthCheckResponse()), "");
  EXPECT_EQ(encode(InstallCertResponse()), "");
  EXPECT_EQ(encode(InstallControlPlaneAdoptionResponse()), "");

  IdentifyResponse id;
  id.set_node_id("n");
  id.mutable_resources();
  // 22 00 is field 4 with length 0: touching a sub-message through `mutable_` is enough to have it
  // written.
  EXPECT_EQ(encode(id), bytes({0x0A, 0x01, 'n', 0x22, 0x00})) << "resources written empty, no storage field";

  NodeReport metrics;
  metrics.mutable_metrics();
  EXPECT_EQ(encode(metrics), bytes({0x4A, 0x00}));

  VolumeObserved vol;
  vol.mutable_hydration();
  EXPECT_EQ(encode(vol), bytes({0x4A, 0x00}));

  ControlPlaneFacet facet;
  facet.set_state(1);
  facet.set_rest_url("");
  // 3A 00 is field 7, rest_url: it tracks presence, so an empty text that was set is still
  // written.
  EXPECT_EQ(encode(facet), bytes({0x08, 0x01, 0x3A, 0x00}));
}

TEST(NodeWire, OptionalObservationFieldsKeepPresence) {
  ContainerObserved c;
  EXPECT_EQ(encode(c), "");
  c.set_exit_code(0);
  c.set_started_at(0);
  c.set_result("");
  // Fields 3, 5 and 7 were set to their defaults and are written all the same, so a reader can
  // tell exit code 0 from no exit code.
  EXPECT_EQ(encode(c), bytes({0x18, 0x00, 0x28, 0x00, 0x3A, 0x00}));
  c.set_exit_code(-1);
  // A negative number is sign-extended to 64 bits and takes ten varint bytes, eleven with the tag;
  // `substr` cuts off the two fields that follow.
  EXPECT_EQ(encode(c).substr(0, 11), bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(NodeWire, EmptyAssignmentDecodesToDefaults) {
  auto a = decode_as<NodeAssignment>("");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->generation(), 0u);
  EXPECT_EQ(a->leader_term(), 0u);
  EXPECT_FALSE(a->full());
  // Sizes are never negative, so a sum of 0 means that all four lists are empty.
  EXPECT_EQ(a->vms_size() + a->volumes_size() + a->pods_size() + a->control_plane_nodes_size(), 0);
  EXPECT_FALSE(a->has_border_router());
  EXPECT_FALSE(a->has_system());
  EXPECT_FALSE(a->has_system_action());
  EXPECT_FALSE(a->has_control_plane());

  auto v = decode_as<NodeVolume>("");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->has_clone_of());
  EXPECT_FALSE(v->has_restore_checkpoint_id());
  EXPECT_FALSE(v->has_backup_job());
  EXPECT_FALSE(v->has_restore_from());
}

TEST(NodeWire, ReservedNumbersDecodeAsAbsent) {
  std::string a = bytes({0x08, 0x05});  // generation 5
  for (int field : {9, 12, 13, 14, 17, 18}) a += len_field(field, "junk");
  // Tag 18 * 8 + 0 = 144 exceeds 127 and so takes two bytes, 90 01; the value is 7.
  a += bytes({0x90, 0x01, 0x07});  // field 18 as a varint too
  auto decoded = decode_as<NodeAssignment>(a);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->generation(), 5u);
  // Protobuf in C++ normally keeps unknown fields and writes them out again; encoding the decoded
  // message shows that `decode_as` drops them.
  EXPECT_EQ(encode(*decoded), bytes({0x08, 0x05})) << "nothing of the reserved fields is kept";

  auto vm = decode_as<VmSpec>(len_field(1, "vm") + bytes({0x28, 0x01}));
  ASSERT_TRUE(vm.has_value());
  EXPECT_EQ(encode(*vm), len_field(1, "vm"));

  // 18 01 is the reserved field 3 and 20 01 is field 4, empty_dir, which must survive next to it.
  auto pv = decode_as<PodVolumeSpec>(bytes({0x18, 0x01, 0x20, 0x01}));
  ASSERT_TRUE(pv.has_value());
  EXPECT_TRUE(pv->empty_dir());
  EXPECT_EQ(encode(*pv), bytes({0x20, 0x01}));

  auto t = decode_as<NodeTemplate>(bytes({0x20, 0x01}) + len_field(5, "x"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(encode(*t), "");
}

TEST(NodeWire, OptionalTextsRoundTripWithPresence) {
  NodeAssignment a;
  auto* vm = a.add_vms();
  vm->set_user_data("");
  // For most of the optional texts the message has one holder with an empty value and one without,
  // so the checks below can tell the two apart after decoding.
  a.add_vms();  // user_data absent
  auto* c = a.add_pods()->add_containers();
  c->set_working_dir("");
  c->add_mounts()->set_sub_path("");
  a.mutable_pods(0)->mutable_containers(0)->add_mounts();
  auto* vol = a.add_volumes();
  vol->set_clone_of("");
  vol->set_restore_checkpoint_id("");
  vol->mutable_backup_job()->set_prior_manifest_key("");
  a.add_volumes()->mutable_backup_job();

  auto back = decode_as<NodeAssignment>(encode(a));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->vms(0).has_user_data());
  EXPECT_FALSE(back->vms(1).has_user_data());
  EXPECT_TRUE(back->pods(0).containers(0).has_working_dir());
  EXPECT_FALSE(back->pods(0).containers(0).has_user());
  EXPECT_TRUE(back->pods(0).containers(0).mounts(0).has_sub_path());
  EXPECT_FALSE(back->pods(0).containers(0).mounts(1).has_sub_path());
  EXPECT_TRUE(back->volumes(0).has_clone_of());
  EXPECT_TRUE(back->volumes(0).has_restore_checkpoint_id());
  EXPECT_TRUE(back->volumes(0).backup_job().has_prior_manifest_key());
  EXPECT_FALSE(back->volumes(1).has_clone_of());
  EXPECT_FALSE(back->volumes(1).has_restore_checkpoint_id());
  EXPECT_FALSE(back->volumes(1).backup_job().has_prior_manifest_key());
}

TEST(NodeWire, FilesMapKeepsTheLaterValue) {
  // On the wire a map entry is a small message with the key in field 1 and the value in field 2.
  // When a key repeats, the last entry wins.
  std::string entry1 = len_field(1, "k") + len_field(2, "old");
  std::string entry2 = len_field(1, "k") + len_field(2, "new");
  // An entry without a key is stored under the default key, the empty string.
  std::string keyless = len_field(2, "v");
  auto spec = decode_as<SystemSpec>(len_field(4, entry1) + len_field(4, entry2) + len_field(4, keyless));
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->files().at("k"), "new");
  EXPECT_EQ(spec->files().at(""), "v");
}

TEST(NodeWire, VmNameNotUtf8FailsTheWholeAssignment) {
  // One bad byte in a nested name rejects the whole message, so no partly filled assignment comes
  // back. The error text names the field first, then the list that holds it.
  std::string vm = len_field(1, "vm-1") + len_field(2, "bad\xff");
  auto a = decode_as<NodeAssignment>(bytes({0x08, 0x01}) + len_field(7, vm));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(),
            "failed to decode Protobuf message: VmSpec.name: NodeAssignment.vms: invalid string value: data is not "
            "UTF-8 encoded");
}

TEST(NodeWire, ConsoleDataTakesAnyOctets) {
  // The length is given because of the zero byte in the middle. Unlike the vm name above, this
  // field is not checked for UTF-8.
  auto f = decode_as<ConsoleFrame>(len_field(1, "vm") + len_field(2, std::string("\xff\x00\xfe", 3)));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->data().size(), 3u);
}

TEST(NodeWire, StorageFacetEquality) {
  StorageFacet a;
  a.set_data_addr("10.0.0.1:50056");
  a.set_repair_addr("10.0.0.1:50057");
  a.set_capacity_mib(100);
  a.set_free_mib(50);
  StorageFacet b = a;
  EXPECT_TRUE(same_facet(a, b));
  // Only free_mib differs now, 49 against 50, and that is enough to make the facets unequal.
  b.set_free_mib(49);
  EXPECT_FALSE(same_facet(a, b));
}

}  // namespace
}  // namespace kovra::node
