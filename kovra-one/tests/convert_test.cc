// Copies between the agent's messages and the VM manager's pod messages: every field reaches its
// namesake, presence follows the documented rules, and the merge keeps the answer's own fields.
#include <cmath>
#include <limits>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <gtest/gtest.h>

#include "kovra/one/convert.h"
#include "kovra/daemon_protos/testing/vmm_wire_bytes.h"

namespace kovra::one_convert {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using vmm_wire::testing::encode_hex;

// Sets every field (each repeated field to two entries, every optional present) to a value derived
// from its number, so a field copied into the wrong namesake shows up.
void fill_all(Message& message, int seed = 1) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // Field numbers are spaced by 10 and entries by 1, so no two integer fields of one message
    // share a value: with seed 1, a repeated field 3 gets 31 and 32, field 4 gets 41 and 42.
    const int n = field->number() * 10 + seed;
    const int entries = field->is_repeated() ? 2 : 1;
    for (int e = 0; e < entries; ++e) {
      const int v = n + e;
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string text = field->name() + std::to_string(v);
          // Reflection has separate calls for repeated and singular fields, and using the wrong
          // one aborts the process.
          field->is_repeated() ? reflection->AddString(&message, field, text)
                               : reflection->SetString(&message, field, text);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT32:
          field->is_repeated() ? reflection->AddUInt32(&message, field, v)
                               : reflection->SetUInt32(&message, field, v);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          field->is_repeated() ? reflection->AddUInt64(&message, field, v)
                               : reflection->SetUInt64(&message, field, v);
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          // Negative, so that signed fields are tested with their sign.
          field->is_repeated() ? reflection->AddInt32(&message, field, -v)
                               : reflection->SetInt32(&message, field, -v);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          field->is_repeated() ? reflection->AddInt64(&message, field, -v)
                               : reflection->SetInt64(&message, field, -v);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          // The quarter is exact in binary, so the copy can be compared with plain equality, and a
          // detour through an integer would lose it.
          reflection->SetDouble(&message, field, v + 0.25);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          reflection->SetBool(&message, field, true);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // Nested messages get a seed of their own: from seed 1, the first entry is filled with 2
          // and the second with 3, so swapped entries differ. A message type that contains itself
          // would recurse without end.
          fill_all(field->is_repeated() ? *reflection->AddMessage(&message, field)
                                        : *reflection->MutableMessage(&message, field),
                   seed + e + 1);
          break;
        // A type without a case fails the test instead of leaving the field at its default, where
        // a missing copy would go unnoticed.
        default:
          FAIL() << "type not covered: " << field->full_name();
      }
    }
  }
}

// Every field of `from` has a namesake in `to` holding the same value. Fields named in `skip`
// (by "Message.field") are left to the caller.
void expect_same_by_name(const Message& from, const Message& to, const std::string& skip = "") {
  const auto* from_d = from.GetDescriptor();
  const auto* to_d = to.GetDescriptor();
  const auto* from_r = from.GetReflection();
  const auto* to_r = to.GetReflection();
  for (int i = 0; i < from_d->field_count(); ++i) {
    const FieldDescriptor* f = from_d->field(i);
    // Holds one name, without the package, and is passed down the recursion, so it applies at any
    // depth.
    if (skip == from_d->name() + "." + f->name()) continue;
    const FieldDescriptor* t = to_d->FindFieldByName(f->name());
    SCOPED_TRACE(f->full_name());
    // These three checks are fatal, because the code below uses t and picks its getters for both
    // sides from f alone.
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(f->cpp_type(), t->cpp_type());
    ASSERT_EQ(f->is_repeated(), t->is_repeated());
    // Presence can only be compared where both schemas track it; with one plain side, unset and
    // default look the same. Messages are checked in their own case below.
    if (f->has_presence() && t->has_presence() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      EXPECT_EQ(from_r->HasField(from, f), to_r->HasField(to, t));
    }
    const int count = f->is_repeated() ? from_r->FieldSize(from, f) : 1;
    if (f->is_repeated()) {
      // Fatal, so that k cannot run past the end of the shorter list.
      ASSERT_EQ(count, to_r->FieldSize(to, t));
    }
    for (int k = 0; k < count; ++k) {
      const bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          EXPECT_EQ(rep ? from_r->GetRepeatedString(from, f, k) : from_r->GetString(from, f),
                    rep ? to_r->GetRepeatedString(to, t, k) : to_r->GetString(to, t));
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          EXPECT_EQ(rep ? from_r->GetRepeatedUInt32(from, f, k) : from_r->GetUInt32(from, f),
                    rep ? to_r->GetRepeatedUInt32(to, t, k) : to_r->GetUInt32(to, t));
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          ASSERT_FALSE(rep) << "repeated 64-bit fields are not compared";
          EXPECT_EQ(from_r->GetUInt64(from, f), to_r->GetUInt64(to, t));
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          EXPECT_EQ(from_r->GetInt32(from, f), to_r->GetInt32(to, t));
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          EXPECT_EQ(from_r->GetInt64(from, f), to_r->GetInt64(to, t));
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          // Exact comparison: a NaN would fail here, so NaN has its own test by bytes.
          EXPECT_EQ(from_r->GetDouble(from, f), to_r->GetDouble(to, t));
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          EXPECT_EQ(from_r->GetBool(from, f), to_r->GetBool(to, t));
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (!rep) {
            EXPECT_EQ(from_r->HasField(from, f), to_r->HasField(to, t));
          }
          // GetMessage on an unset field gives the default instance, so the recursion needs no
          // guard. A fatal check inside it ends only that call, and the outer loop goes on.
          expect_same_by_name(rep ? from_r->GetRepeatedMessage(from, f, k) : from_r->GetMessage(from, f),
                              rep ? to_r->GetRepeatedMessage(to, t, k) : to_r->GetMessage(to, t), skip);
          break;
        default:
          FAIL() << "type not covered";
      }
    }
  }
  // And nothing in `to` lacks a source.
  for (int i = 0; i < to_d->field_count(); ++i) {
    // The loop above cannot see a field that exists only in the target; this one reports it by
    // name. The skip argument is not consulted here.
    EXPECT_NE(from_d->FindFieldByName(to_d->field(i)->name()), nullptr) << to_d->field(i)->full_name();
  }
}

TEST(ToAgent, ContainerSpecCopiesEveryFieldByName) {
  ContainerSpec spec;
  fill_all(spec);
  one::ContainerSpec agent = to_agent(spec);
  expect_same_by_name(spec, agent, "ContainerMountSpec.sub_path");
  EXPECT_EQ(agent.mounts(0).sub_path(), spec.mounts(0).sub_path());
  EXPECT_TRUE(agent.has_user());
  EXPECT_TRUE(agent.has_pull_credentials());
}

TEST(ToAgent, ContainerSpecAbsentOptionalsStayAbsent) {
  ContainerSpec spec;
  spec.set_id("c");
  one::ContainerSpec agent = to_agent(spec);
  EXPECT_FALSE(agent.has_user());
  EXPECT_FALSE(agent.has_pull_credentials());
  // Tag 0a is field 1, 01 its length, and byte 63 is c. The whole encoding is these three bytes,
  // so no other field was written.
  EXPECT_EQ(encode_hex(agent), "0a 01 63");
}

TEST(ToAgent, SubPathAbsentOrEmptyIsNotSent) {
  ContainerSpec spec;
  spec.add_mounts()->set_volume_name("v");  // sub_path absent
  ContainerMountSpec* empty = spec.add_mounts();
  empty->set_volume_name("v");
  empty->set_sub_path("");
  one::ContainerSpec agent = to_agent(spec);
  // Both mounts encode as the volume name alone, 76 being v, with no empty sub_path behind it.
  EXPECT_EQ(encode_hex(agent.mounts(0)), "0a 01 76");
  EXPECT_EQ(encode_hex(agent.mounts(1)), "0a 01 76");
}

TEST(ToAgent, LogRequests) {
  PodLogsRequest logs;
  fill_all(logs);
  one::LogsRequest agent_logs = to_agent(logs);
  // Compared by hand because serial has no namesake in the agent's request, which the walk by name
  // would report.
  EXPECT_EQ(agent_logs.pod_id(), logs.pod_id());
  EXPECT_EQ(agent_logs.container_id(), logs.container_id());
  EXPECT_EQ(agent_logs.follow(), logs.follow());
  EXPECT_EQ(agent_logs.tail_lines(), logs.tail_lines());
  EXPECT_EQ(agent_logs.since_bytes(), logs.since_bytes());

  PodLogsRequest no_container;
  no_container.set_pod_id("p");
  no_container.set_serial(true);
  EXPECT_EQ(encode_hex(to_agent(no_container)), "0a 01 70");

  PodLogStreamRequest stream;
  fill_all(stream);
  expect_same_by_name(stream, to_agent(stream));
}

TEST(FromAgent, AnswersCopyEveryFieldByName) {
  one::LogsResponse chunk;
  fill_all(chunk);
  expect_same_by_name(chunk, from_agent(chunk));

  one::LogRecord record;
  fill_all(record);
  expect_same_by_name(record, from_agent(record));

  one::Metrics metrics;
  fill_all(metrics);
  expect_same_by_name(metrics, from_agent(metrics));

  one::NetworkInfo network;
  fill_all(network);
  expect_same_by_name(network, from_agent(network));
}

TEST(FromAgent, MetricsNegativeZeroDroppedNanKept) {
  one::Metrics metrics;
  metrics.set_load1(-0.0);
  metrics.set_load5(std::numeric_limits<double>::quiet_NaN());
  PodMetrics copy = from_agent(metrics);
  EXPECT_FALSE(std::signbit(copy.load1()));
  // Tag 39 is field 7 as a fixed 64-bit value, followed by the NaN 7ff8000000000000 in
  // little-endian order. load1 has no bytes at all.
  EXPECT_EQ(encode_hex(copy), "39 00 00 00 00 00 00 f8 7f");
}

TEST(FromAgent, ContainerLandsInTheOtherNumbering) {
  // In: field 4 is the number 3 and field 5 the text x. Out: the text is field 4 and the number
  // field 5. Copying the encoded bytes would therefore put each under the wrong field.
  one::Container agent = vmm_wire::testing::decode_hex<one::Container>("20 03 2a 01 78");
  Container copy = from_agent(agent);
  EXPECT_EQ(encode_hex(copy), "22 01 78 28 03");
}

TEST(FromAgent, ContainerPresenceRules) {
  struct Case {
    const char* error;
    std::uint64_t started_at;
    bool result_present;
    const char* expect;
  };
  // After the id, 32 is field 6 with the four bytes of boom, 38 is field 7 with the value 7, and
  // 4a 00 is field 9 present with length 0.
  const Case cases[] = {
      {"", 0, false, "0a 01 63"},
      {"boom", 0, false, "0a 01 63 32 04 62 6f 6f 6d"},
      {"", 7, false, "0a 01 63 38 07"},
      {"", 0, true, "0a 01 63 4a 00"},
  };
  for (const Case& c : cases) {
    one::Container agent;
    agent.set_id("c");
    agent.set_error_message(c.error);
    agent.set_started_at(c.started_at);
    if (c.result_present) agent.set_result("");
    EXPECT_EQ(encode_hex(from_agent(agent)), c.expect) << c.error << " " << c.started_at;
  }
}

// Containers get id, name and image only, all derived from the given id, so a name or image taken
// from the agent is easy to tell.
Pod answer_with(std::initializer_list<const char*> ids) {
  Pod pod;
  pod.set_id("p");
  pod.set_ip_address("10.0.0.9");
  for (const char* id : ids) {
    Container* container = pod.add_containers();
    container->set_id(id);
    container->set_name(std::string("name-") + id);
    container->set_image(std::string("image-") + id);
  }
  return pod;
}

TEST(MergeAgentPod, ReportedContainersTakeTheReportOthersStay) {
  Pod answer = answer_with({"a", "b", "c"});
  // A stale report of a, to be overwritten by the later entry with the same id.
  answer.mutable_containers(0)->set_error_message("old");
  answer.mutable_containers(0)->set_started_at(99);
  answer.mutable_containers(0)->set_result("old");

  one::Pod agent;
  // The pod-level values differ from the answer's, so the checks below show which of them get
  // through: only the address.
  agent.set_id("other");
  agent.set_name("other");
  agent.set_state(9);
  agent.set_error_message("agent failure");
  agent.set_ip_address("10.1.2.3");
  one::Container* b_first = agent.add_containers();
  b_first->set_id("b");
  b_first->set_state(1);
  one::Container* stranger = agent.add_containers();
  stranger->set_id("x");
  stranger->set_state(3);
  one::Container* a = agent.add_containers();
  a->set_id("a");
  a->set_name("renamed");
  a->set_image("other-image");
  a->set_state(4);
  // No error text, start time or result is set for a, which must clear the old values placed in
  // the answer above.
  a->set_exit_code(-1);
  a->set_applied_restart_epoch(5);
  one::Container* b_last = agent.add_containers();
  b_last->set_id("b");
  b_last->set_state(3);
  b_last->set_started_at(1234);
  b_last->set_result("ok");

  merge_agent_pod(answer, agent);

  EXPECT_EQ(answer.id(), "p");
  EXPECT_EQ(answer.state(), 0);
  EXPECT_FALSE(answer.has_error_message());
  EXPECT_EQ(answer.ip_address(), "10.1.2.3");
  ASSERT_EQ(answer.containers_size(), 3);

  const Container& ma = answer.containers(0);
  EXPECT_EQ(ma.name(), "name-a");
  EXPECT_EQ(ma.image(), "image-a");
  EXPECT_EQ(ma.state(), 4);
  EXPECT_EQ(ma.exit_code(), -1);
  EXPECT_EQ(ma.applied_restart_epoch(), 5u);
  EXPECT_FALSE(ma.has_error_message());
  EXPECT_FALSE(ma.has_started_at());
  EXPECT_FALSE(ma.has_result());

  const Container& mb = answer.containers(1);
  // State 3 comes from the later entry for b; the earlier one said 1.
  EXPECT_EQ(mb.state(), 3);
  EXPECT_EQ(mb.started_at(), 1234u);
  EXPECT_EQ(mb.result(), "ok");

  // Compares whole encodings with a freshly built answer, so a field gained by the unreported
  // container c would show even without a check of its own.
  EXPECT_EQ(encode_hex(answer.containers(2)),
            encode_hex(answer_with({"a", "b", "c"}).containers(2)));
}

TEST(MergeAgentPod, EmptyAgentAddressKeepsTheAnswers) {
  Pod answer = answer_with({});
  merge_agent_pod(answer, one::Pod{});
  EXPECT_EQ(answer.ip_address(), "10.0.0.9");
}

}  // namespace
}  // namespace kovra::one_convert
