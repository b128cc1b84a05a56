// Bounded random-mutation fuzzing of the strict decoder, built with AddressSanitizer and
// UndefinedBehaviorSanitizer. Seeds are valid encodings of the system's messages; mutations
// flip, insert, delete, duplicate and truncate bytes. Invariants: nothing crashes; what the walk
// accepts protobuf parses too; a decoded message encodes and decodes back to the same bytes.
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/net.pb.h"
#include "kovra/node.pb.h"
#include "kovra/rpc/codec.h"
#include "kovra/storage.pb.h"

namespace kovra::rpc {
namespace {

// Fills nested messages, lists, a map and numbers of different widths, so that mutations land in
// many kinds of field. The result has one encoding per message type.
std::vector<std::string> seeds() {
  kovra::node::NodeAssignment a;
  a.set_generation(300);
  a.set_leader_term(2);
  auto* vol = a.add_volumes();
  vol->set_volume_id("9b2f6c1e-0d4e-4c7a-9a51-3f1e2d4c5b6a");
  vol->set_size_bytes(1ull << 34);
  auto* cp = vol->add_chunks();
  cp->add_replicas("10.0.0.1:50056");
  cp->add_repair_addrs("10.0.0.1:50057");
  cp->set_epoch(7);
  vol->set_clone_of("");
  vol->mutable_backup_job()->mutable_repository()->set_secret_key("k");
  auto* vm = a.add_vms();
  vm->set_name("vm");
  vm->add_disks()->set_device_index(1);
  vm->set_user_data("#cloud-config");
  auto* pod = a.add_pods();
  auto* c = pod->add_containers();
  c->add_env()->set_name("A");
  c->add_mounts()->set_sub_path("x");
  c->mutable_pull_credentials()->set_password("p");
  (*a.mutable_system()->mutable_files())["f"] = "v";
  a.mutable_control_plane()->add_peers()->set_raft_id(5);
  a.add_endpoint_backends()->add_security_groups()->add_rules()->set_direction(-1);

  kovra::node::NodeReport r;
  r.mutable_pod()->add_containers()->set_exit_code(-3);

  kovra::net::ListNicsResponse nics;
  nics.add_nics()->set_id("nic");
  kovra::net::SetLbFrontendsResponse lb;
  auto* fr = lb.add_applied();
  fr->add_frontend_public(true);
  fr->add_frontend_public(false);
  fr->add_ports()->set_port(80);

  kovra::storage::BackupVolumeRequest b;
  auto* ref = b.add_chunks();
  ref->add_since(1);
  // Takes six varint bytes next to the single byte of the 1 before it, so the list holds elements
  // of unequal length.
  ref->add_since(1ull << 40);

  std::vector<std::string> out;
  for (const google::protobuf::Message* m : std::initializer_list<const google::protobuf::Message*>{&a, &r, &nics, &lb, &b}) {
    out.push_back(m->SerializeAsString());
  }
  return out;
}

// Applies one to four random edits to its own copy, so the corpus entry stays as it was. The size
// is read anew each round because an earlier edit may have emptied the string; then the position
// is 0, where inserting and resizing are still valid, and the edits that need a byte are guarded
// by n.
std::string mutate(std::string s, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> op(0, 6);
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < rounds; ++i) {
    std::size_t n = s.size();
    std::size_t at = n == 0 ? 0 : rng() % n;
    switch (op(rng)) {
      case 0:
        if (n) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        break;
      case 1: s.insert(at, 1, static_cast<char>(rng())); break;
      case 2:
        // The count may reach past the end; erase stops there.
        if (n) s.erase(at, 1 + rng() % 4);
        break;
      case 3:
        if (n) s.insert(at, s.substr(rng() % n, 1 + rng() % 16));
        // substr makes a separate copy, so inserting a piece of the string into itself is well
        // defined.
        break;
      case 4: s.resize(at); break;
      case 5:
        if (n) s[at] = static_cast<char>(std::vector<int>{0x00, 0x7f, 0x80, 0xff, 0x0f, 0x0e, 0xc0}[rng() % 7]);
        break;
      default: {
        // A run of group starts or a long varint, to reach the depth and varint limits.
        std::string run(1 + rng() % 120, static_cast<char>(rng() % 2 ? 0x0b : 0xff));
        // The byte 0x0b is the key of field 1 with wire type 3, a group start. Up to 120 in a row
        // can pass the depth limit of 100, and a run of 0xff can pass the ten bytes a varint may
        // have.
        s.insert(at, run);
      }
    }
  }
  return s;
}

// Each input goes to all five types, so a valid encoding of one message also serves as foreign
// input for the others.
TEST(DecodeFuzz, RandomMutationsNeverBreakTheDecoder) {
  const std::vector<const google::protobuf::Message*> types = {
      &kovra::node::NodeAssignment::default_instance(), &kovra::node::NodeReport::default_instance(),
      &kovra::net::ListNicsResponse::default_instance(), &kovra::net::SetLbFrontendsResponse::default_instance(),
      &kovra::storage::BackupVolumeRequest::default_instance(),
  };
  std::vector<std::string> corpus = seeds();
  // The fixed seed repeats the same sequence of inputs on each run, though the deadline may cut it
  // off at a different point.
  std::mt19937_64 rng(0x6b6f767261ull);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  long runs = 0, accepted = 0;
  for (; runs < 200000 && std::chrono::steady_clock::now() < deadline; ++runs) {
    std::string input = mutate(corpus[rng() % corpus.size()], rng);
    for (const google::protobuf::Message* proto : types) {
      std::unique_ptr<google::protobuf::Message> msg(proto->New());
      auto r = decode(input, *msg);
      auto walked = validate(proto->GetDescriptor(),
                             std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
      // decode and validate must agree in both directions: neither may accept what the other
      // refuses.
      ASSERT_EQ(walked.has_value(), r.has_value()) << "the walk and protobuf's parser disagree";
      if (!r) {
        // rfind limited to position 0 is a test for the prefix.
        ASSERT_EQ(r.error().message().rfind("failed to decode Protobuf message: ", 0), 0u);
        ASSERT_EQ(msg->ByteSizeLong(), 0u) << "a failed decode leaves nothing behind";
        continue;
      }
      ++accepted;
      // The round trip is compared with this encoding and not with the input, which may hold
      // unknown fields, unpacked lists or overlong varints that are not written back.
      std::string again = encode(*msg);
      std::unique_ptr<google::protobuf::Message> back(proto->New());
      ASSERT_TRUE(decode(again, *back).has_value());
      ASSERT_EQ(encode(*back), again);
    }
    // Feeds back every 64th input, accepted or not, so that edits pile up beyond the four of one
    // mutation. The cap of 256 entries bounds the corpus.
    if (runs % 64 == 0 && corpus.size() < 256) corpus.push_back(input);
  }
  // Guards against an empty pass: too few inputs before the deadline, or none accepted, would mean
  // the checks above hardly ran.
  EXPECT_GT(runs, 1000);
  EXPECT_GT(accepted, 0);
  std::printf("decode fuzz: %ld inputs, %ld decodes accepted\n", runs, accepted);
}

}  // namespace
}  // namespace kovra::rpc
