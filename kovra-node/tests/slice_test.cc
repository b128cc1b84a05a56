// The slice file: the strict reader with positions, and the conversion into an
// assignment.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "kovra/node_agent/slice/json_reader.h"
#include "kovra/node_agent/slice/slice.h"

namespace kovra::node_agent {
namespace {

TEST(SliceFile, EmptyObjectIsGenerationZeroFullAndNothingElse) {
  // The defaults are those of an empty object: both numbers are 0, yet full is true although the
  // text does not mention it.
  auto a = parse_slice("{}");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->generation(), 0u);
  EXPECT_EQ(a->leader_term(), 0u);
  EXPECT_TRUE(a->full());
  // Sizes are not negative, so a sum of 0 means that each of the four lists is empty.
  EXPECT_EQ(a->vms_size() + a->volumes_size() + a->vnics_size() + a->networks_size(), 0);
  EXPECT_FALSE(a->has_system());
  EXPECT_FALSE(a->has_control_plane());
}

TEST(SliceFile, ConvertsEveryListInFileOrder) {
  // The text mixes limits and leniency: the largest u64 and u32 values, a free-form "comment" at
  // the top and in a VM, a null template, a volume without a size and an empty boot volume. All of
  // it has to be accepted.
  auto a = parse_slice(R"({
    "generation": 18446744073709551615, "leader_term": 3, "comment": {"free": ["form", 1.5]},
    "networks": [{"id": "n1", "name": "net", "ipv4_enabled": true, "ipv4_subnet": "10.0.0.0/24",
                  "dns_servers": ["1.1.1.1", "8.8.8.8"]}],
    "volumes": [{"id": "v1", "name": "a name nobody sees", "size_bytes": 4096, "from_template": "t1"},
                {"id": "v2", "name": "x", "from_template": null}],
    "vnics": [{"id": "nic-1", "name": "eth0", "network_id": "n1", "mac_address": "02:00:00:00:00:01"}],
    "vms": [{"id": "vm-1", "name": "one", "vcpus": 4294967295, "memory_mb": 512, "boot_volume": "v1",
             "vnics": ["nic-1"], "running": true, "comment": "ignored"},
            {"id": "vm-2", "name": "two", "vcpus": 1, "memory_mb": 64, "boot_volume": ""}]
  })");
  ASSERT_TRUE(a) << a.error();
  // A reader that passed numbers through a double would round this value up to 2^64 and lose it.
  EXPECT_EQ(a->generation(), UINT64_MAX);
  EXPECT_EQ(a->leader_term(), 3u);
  ASSERT_EQ(a->networks_size(), 1);
  EXPECT_TRUE(a->networks(0).ipv4_enabled());
  EXPECT_FALSE(a->networks(0).ipv6_enabled());
  EXPECT_EQ(a->networks(0).dns_servers_size(), 2);
  ASSERT_EQ(a->volumes_size(), 2);
  EXPECT_EQ(a->volumes(0).volume_id(), "v1");
  EXPECT_EQ(a->volumes(0).size_bytes(), 4096u);
  EXPECT_EQ(a->volumes(0).clone_of(), "t1");
  // A null from_template counts as absent, so the field stays unset and is not an empty string.
  EXPECT_FALSE(a->volumes(1).has_clone_of());
  EXPECT_EQ(a->volumes(0).chunks_size(), 0);
  EXPECT_EQ(a->volumes(0).generation(), 0u);
  EXPECT_FALSE(a->volumes(0).local());
  // The volume's name is read but not carried over: searching the whole printed assignment also
  // covers fields that the checks above do not look at.
  EXPECT_EQ(a->DebugString().find("a name nobody sees"), std::string::npos);
  ASSERT_EQ(a->vnics_size(), 1);
  EXPECT_EQ(a->vnics(0).network_id(), "n1");
  ASSERT_EQ(a->vms_size(), 2);
  const auto& vm = a->vms(0);
  EXPECT_EQ(vm.vcpus(), UINT32_MAX);
  EXPECT_TRUE(vm.running());
  // The file names just a boot volume; the conversion turns it into one writable boot disk at
  // index 0. The empty string of vm-2 gives no disk at all.
  ASSERT_EQ(vm.disks_size(), 1);
  EXPECT_EQ(vm.disks(0).volume_id(), "v1");
  EXPECT_EQ(vm.disks(0).device_index(), 0u);
  EXPECT_TRUE(vm.disks(0).boot());
  EXPECT_FALSE(vm.disks(0).readonly());
  EXPECT_FALSE(vm.has_user_data());
  EXPECT_EQ(a->vms(1).disks_size(), 0);
  EXPECT_FALSE(a->vms(1).running());
}

// Every refusal names what is wrong and where.
TEST(SliceFile, RefusalsNameTheFieldLineAndColumn) {
  struct Case {
    const char* text;
    // A wrong type, a bad range or a missing field is prefixed with its path, such as
    // `vms[0].vcpus`, except at the top level, where there is no path. Syntax errors and duplicate
    // fields have no prefix; json_reader::read already refuses a duplicate by itself.
    const char* error;
  };
  // The position depends on the refusal. A duplicate points at the opening quote of the second
  // key, a bad value at its first character, a missing field at the closing brace of the object
  // that lacks it, and an early end one column past the text: `{"vms": [` has 9 characters, so its
  // end is column 10. The range cases lie one past the limits accepted above, 4294967296 for u32
  // and 18446744073709551616 for u64.
  const Case cases[] = {
      {"{\"generation\": 1,\n \"generation\": 2}", "duplicate field `generation` at line 2 column 2"},
      {"{\"vms\": [{\"id\": \"a\", \"id\": \"b\"}]}", "duplicate field `id` at line 1 column 22"},
      {"{\"vms\": [{\"id\": \"a\", \"name\": \"b\", \"vcpus\": -1, \"memory_mb\": 1}]}",
       "vms[0].vcpus: invalid value: integer `-1`, expected u32 at line 1 column 44"},
      {"{\"vms\": [{\"id\": \"a\", \"name\": \"b\", \"vcpus\": 4294967296, \"memory_mb\": 1}]}",
       "vms[0].vcpus: invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {"{\"generation\": 18446744073709551616}",
       "generation: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 16"},
      {"{\"generation\": 1.5}", "generation: invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
      {"{\"generation\": \"1\"}", "generation: invalid type: string \"1\", expected u64 at line 1 column 16"},
      {"{\n  \"vnics\": [\n    {\"id\": \"n\", \"name\": \"eth0\"}\n  ]\n}",
       "vnics[0]: missing field `network_id` at line 3 column 31"},
      {"{\"vms\": [{\"id\": \"a\", \"name\": \"b\", \"vcpus\": 1}]}", "vms[0]: missing field `memory_mb` at line 1 column 45"},
      {"{\"vms\": {}}", "vms: invalid type: map, expected a sequence at line 1 column 9"},
      {"{\"vms\": [7]}", "vms[0]: invalid type: integer `7`, expected a vm object at line 1 column 10"},
      {"{\"vms\": [{\"id\": \"a\", \"name\": \"b\", \"vcpus\": 1, \"memory_mb\": 1, \"running\": 1}]}",
       "vms[0].running: invalid type: integer `1`, expected a boolean at line 1 column 74"},
      {"{\"vms\": [{\"id\": \"a\", \"name\": \"b\", \"vcpus\": 1, \"memory_mb\": 1, \"vnics\": [\"x\", 2]}]}",
       "vms[0].vnics[1]: invalid type: integer `2`, expected a string at line 1 column 78"},
      {"{\"volumes\": [{\"id\": null, \"name\": \"x\"}]}", "volumes[0].id: invalid type: null, expected a string at line 1 column 21"},
      {"[]", "invalid type: sequence, expected a slice object at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"a\": 1,}", "key must be a string at line 1 column 9"},
      {"{\"a\": \"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"a\": tru}", "expected value at line 1 column 7"},
      {"{\"a\": 01}", "invalid number at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"vms\": [", "EOF while parsing a value at line 1 column 10"},
      {"{\"a\": \"\\q\"}", "invalid escape at line 1 column 8"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its input. A text that is wrongly accepted ends the test there,
    // while a wrong message lets the remaining rows run.
    SCOPED_TRACE(c.text);
    auto a = parse_slice(c.text);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.error);
  }
}

TEST(SliceFile, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // The brackets are balanced, so the depth is the only reason to refuse this text.
  std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto a = parse_slice(deep);
  ASSERT_FALSE(a);
  // The column, which depends on the depth limit, is left open.
  EXPECT_TRUE(a.error().starts_with("recursion limit exceeded at line 1 column ")) << a.error();
}

TEST(SliceFile, StringsDecodeEscapesAndCountColumnsInCharacters) {
  auto v = json_reader::read("{\"é\": \"\\u00e9\\ud83d\\ude00\\n\", \"x\": [true, false, null, -0.5e3]}");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->find("é")->text, "é😀\n");
  EXPECT_EQ(v->key_at("x").column, 31u);  // "é" is one column
  auto bad = json_reader::read("{\"é\": 1, \"é\": 2}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "duplicate field `é` at line 1 column 10");
  // Half a surrogate pair is refused both ways: a low half alone, and a high half followed by
  // something other than a low one.
  EXPECT_FALSE(json_reader::read("\"\\udc00\""));
  EXPECT_FALSE(json_reader::read("\"\\ud800x\""));
}

TEST(SliceFile, LoadReadsTheFileAndRefusesInvalidUtf8) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::path(::testing::TempDir()) / ("slice-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which writes the file out
  // before load_slice opens it.
  std::ofstream(dir / "ok.json") << R"({"generation": 9})";
  std::ofstream(dir / "bad.json") << "{\"a\": \"\xff\"}";
  auto ok = load_slice(dir / "ok.json");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->generation(), 9u);
  auto bad = load_slice(dir / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
  auto missing = load_slice(dir / "missing.json");
  ASSERT_FALSE(missing);
  // The message is the system's text alone, without the path.
  EXPECT_EQ(missing.error(), "No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kovra::node_agent
