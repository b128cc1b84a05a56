/*
 * Checks how the registry of volumes and templates is turned into JSON and back, and how it
 * survives on disk. The codec tests pass strings through decode_registry and encode_registry,
 * while the file tests run Registry::load and Registry::save inside a temporary directory of their
 * own. A save goes through a hidden sibling, `.agent-registry.json.tmp`, which is then renamed
 * over the real file, so several tests inspect or obstruct that exact name. Results are asserted
 * before they are dereferenced, and whole registries are compared with ==.
 */
#include "kovra/stor_agent/control/registry.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "kovra/base/fs.h"
#include "kovra/stor_agent/testing/node_cluster.h"

namespace kovra::stor_agent {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The lowercase hyphenated form is also the one the encoder writes; other spellings of this id in
// the tests must parse to the same value.
const kovra::Uuid kVol = *kovra::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

TEST(Registry, MissingFileLoadsEmptyAndSavesTheFourLineLayout) {
  TempDir dir;
  auto path = dir.path() / "agent-registry.json";
  auto reg = Registry::load(path);
  ASSERT_TRUE(reg) << reg.error().message;
  EXPECT_TRUE(reg->volumes.empty());
  EXPECT_FALSE(fs::exists(path)) << "load never creates the file";
  ASSERT_TRUE(reg->save(path));
  // The layout is compared byte for byte: two-space indents, empty arrays kept on one line, and no
  // newline after the last brace.
  EXPECT_EQ(testing::slurp(path), "{\n  \"volumes\": [],\n  \"templates\": []\n}");
  // The temporary sibling went away with the rename.
  EXPECT_FALSE(fs::exists(dir.path() / ".agent-registry.json.tmp"));
}

TEST(Registry, EveryFieldIsWrittenInOrderAndAPartialRecordGainsTheDefaults) {
  // The id is in uppercase, `templates` is absent, and `extra` is an unknown field with a nested
  // value that the decoder has to skip as a whole.
  std::string partial = R"({"volumes": [{"id": "67E55044-10B1-426F-9247-BB680E5FE0C8", "name": "vol-x",
      "size_bytes": 4096, "created_at": "2024-05-01T00:00:00+00:00", "extra": {"a": [1, 2.5, null]}}]})";
  auto reg = decode_registry(partial);
  ASSERT_TRUE(reg) << reg.error().message;
  ASSERT_EQ(reg->volumes.size(), 1u);
  const auto& v = reg->volumes[0];
  EXPECT_EQ(v.id, kVol);
  EXPECT_FALSE(v.origin_template_id);
  EXPECT_FALSE(v.hydrated);
  EXPECT_FALSE(v.hydrated_from);
  EXPECT_FALSE(v.copy_state);
  EXPECT_FALSE(v.background);
  EXPECT_TRUE(v.snapshots.empty());
  // Encoding normalises the record: the id comes out in lowercase, `extra` is gone, and absent
  // optional fields are written as explicit nulls.
  EXPECT_EQ(encode_registry(*reg),
            "{\n"
            "  \"volumes\": [\n"
            "    {\n"
            "      \"id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
            "      \"name\": \"vol-x\",\n"
            "      \"size_bytes\": 4096,\n"
            "      \"created_at\": \"2024-05-01T00:00:00+00:00\",\n"
            "      \"origin_template_id\": null,\n"
            "      \"hydrated\": false,\n"
            "      \"hydrated_from\": null,\n"
            "      \"copy_state\": null,\n"
            "      \"background\": false,\n"
            "      \"snapshots\": []\n"
            "    }\n"
            "  ],\n"
            "  \"templates\": []\n"
            "}");
}

TEST(Registry, FullRegistryRoundTrips) {
  Registry reg;
  auto v = VolumeRecord::fresh(kVol, 1 << 20);
  v.origin_template_id = kovra::Uuid::v4();
  v.hydrated = true;
  v.hydrated_from = "repo:bucket/a/b/manifest.json";
  v.copy_state = CopyState::Complete;
  v.background = true;
  // A quote, a newline and a control character need escaping, while the ü must pass through
  // unescaped.
  v.name = "disk \"ü\" \n\x01";
  // Times are kept as text. This one-digit fraction would come back as `.500` if it were parsed
  // and formatted again, and the `t` used below is not a time at all.
  v.snapshots.push_back({kovra::Uuid::v4(), "s1", kovra::Uuid::v4(), 42, "2024-05-01T00:00:00.5+00:00"});
  v.snapshots.push_back({kovra::Uuid::v4(), "s2", kovra::Uuid::v4(), 43, "t"});
  reg.volumes.push_back(v);
  // A record left at its defaults puts null and false fields beside the filled ones above in the
  // same document.
  reg.volumes.push_back(VolumeRecord::fresh(kovra::Uuid::v4(), 8192));
  reg.templates.push_back({kovra::Uuid::v4(), "tpl", kovra::Uuid::v4(), kovra::Uuid::v4(), 4096, "t", true});
  auto text = encode_registry(reg);
  auto back = decode_registry(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, reg);
  EXPECT_NE(text.find("ü"), std::string::npos) << "text outside ASCII is written raw";
  // Encoding the decoded copy must give the same bytes, which also catches a change in field order
  // or spacing that == cannot see.
  EXPECT_EQ(encode_registry(*back), text);
}

TEST(Registry, UuidsInAnyStandardFormLoad) {
  for (const char* form : {"67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    // Doubled braces are literal braces to fmt; only the single pair takes the id. Braces inside
    // the braced form are argument text and are left alone.
    auto reg = decode_registry(fmt::format(R"({{"volumes":[{{"id":"{}","name":"n","size_bytes":1,"created_at":"t"}}]}})", form));
    ASSERT_TRUE(reg) << form << ": " << reg.error().message;
    EXPECT_EQ(reg->volumes[0].id, kVol) << form;
  }
}

TEST(Registry, EmptyObjectIsAnEmptyRegistry) {
  auto reg = decode_registry(" {} \n");
  ASSERT_TRUE(reg) << reg.error().message;
  EXPECT_EQ(*reg, Registry{});
}

// Every refused document: the message is "registry parse: " and the fault with its position.
TEST(Registry, ParseFailuresNameTheFaultAndItsPosition) {
  // The first 11 characters are `"name":"n",`, so rec.substr(11) starts at `"size_bytes"` and lets
  // one case supply its own name.
  const std::string rec = R"("name":"n","size_bytes":1,"created_at":"t")";
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1: in `{} x` the x is column 4. A newline starts the next line at column 0.
  // 18446744073709551616 is 2^64, one more than a u64 can hold.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"volumes\": [], \"volumes\": []}", "duplicate field `volumes` at line 1 column 26"},
      {"{\"volumes\":[{\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\"," + rec + ",\"copy_state\":\"done\"}]}",
       "unknown variant `done`, expected one of `begun`, `writing`, `complete` at line 1 column 119"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"volumes\":[{\"name\":\"n\"}]}", "missing field `id` at line 1 column 24"},
      {"{\"volumes\":[{\"id\":\"nope\"," + rec + "}]}", "UUID parsing failed"},
      {"{\"volumes\":[{\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"name\":\"n\",\"size_bytes\":-1,\"created_at\":\"t\"}]}",
       "invalid value: integer `-1`, expected u64"},
      {"{\"volumes\":[{\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"name\":\"n\",\"size_bytes\":18446744073709551616,"
       "\"created_at\":\"t\"}]}",
       "number out of range"},
      {"{\"volumes\":[{\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"name\":3," + rec.substr(11) + "}]}",
       "invalid type: integer `3`, expected a string"},
      {"{\"volumes\": {}}", "invalid type: map, expected a sequence"},
      {"{\"volumes\": [\n", "EOF while parsing a value at line 2 column 0"},
      {"[]", "invalid type: sequence, expected struct Registry"},
      {"{\"templates\":[{\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\"}]}", "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto reg = decode_registry(c.text);
    ASSERT_FALSE(reg) << c.text;
    EXPECT_EQ(reg.error().code, std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(reg.error().message.starts_with("registry parse: ")) << reg.error().message;
    // A substring match is used because some cases give only the fault; the pattern below still
    // demands a position at the end of each message.
    EXPECT_NE(reg.error().message.find(c.message), std::string::npos) << c.text << "\n -> " << reg.error().message;
    EXPECT_TRUE(std::regex_search(reg.error().message, std::regex(" at line [0-9]+ column [0-9]+$")))
        << reg.error().message;
  }
}

TEST(Registry, FindRemoveAndDuplicates) {
  Registry reg;
  auto a = VolumeRecord::fresh(kVol, 4096);
  auto other = VolumeRecord::fresh(kovra::Uuid::v4(), 4096);
  auto b = a;
  b.size_bytes = 8192;
  // Two records share kVol with another between them: find must return the 4096-byte one, and
  // remove must drop both, not just the first.
  reg.volumes = {a, other, b};
  ASSERT_NE(reg.find(kVol), nullptr);
  EXPECT_EQ(reg.find(kVol)->size_bytes, 4096u) << "the first record wins";
  EXPECT_EQ(reg.remove(kVol), 2u);
  ASSERT_EQ(reg.volumes.size(), 1u);
  EXPECT_EQ(reg.volumes[0].id, other.id);
  EXPECT_EQ(reg.find(kVol), nullptr);
}

TEST(Registry, FreshRecordAndEffectiveCopyState) {
  auto r = VolumeRecord::fresh(kVol, 4096);
  EXPECT_EQ(r.name, "vol-67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The record is stamped with the current time, so the fraction may be absent or have three, six
  // or nine digits.
  EXPECT_TRUE(std::regex_match(r.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << r.created_at;
  EXPECT_EQ(r.effective_copy_state(), std::nullopt);
  r.hydrated_from = "repo:b/k";
  EXPECT_EQ(r.effective_copy_state(), CopyState::Writing) << "a legacy record without state, not hydrated";
  r.hydrated = true;
  EXPECT_EQ(r.effective_copy_state(), CopyState::Complete);
  // A stored state wins over the derived one: the record is still marked hydrated, yet Begun is
  // returned rather than Complete.
  r.copy_state = CopyState::Begun;
  EXPECT_EQ(r.effective_copy_state(), CopyState::Begun);
}

// The fraction grows in groups of three digits and is left out when zero: 500000000 ns gives
// `.500`, 1000 ns gives `.000001`, and 1 ns needs all nine.
TEST(Registry, Rfc3339ShowsTheFewestExactFractionDigits) {
  EXPECT_EQ(rfc3339(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339(1714564800, 500000000), "2024-05-01T12:00:00.500+00:00");
  EXPECT_EQ(rfc3339(1714564800, 123456000), "2024-05-01T12:00:00.123456+00:00");
  EXPECT_EQ(rfc3339(1714564800, 1000), "2024-05-01T12:00:00.000001+00:00");
  EXPECT_EQ(rfc3339(1714564800, 1), "2024-05-01T12:00:00.000000001+00:00");
}

TEST(Registry, AFailedRenameLeavesTheOldFileIntact) {
  TempDir dir;
  auto path = dir.path() / "agent-registry.json";
  Registry reg;
  ASSERT_TRUE(reg.save(path));
  std::string before = testing::slurp(path);
  // A directory in the way of the temporary file: the save fails before the rename.
  fs::create_directories(dir.path() / ".agent-registry.json.tmp" / "x");
  // The extra volume makes the new content differ from the file, so an accidental write would
  // show. It stays in memory after the failure and is what the later save stores.
  reg.volumes.push_back(VolumeRecord::fresh(kVol, 4096));
  EXPECT_FALSE(reg.save(path));
  EXPECT_EQ(testing::slurp(path), before);
  fs::remove_all(dir.path() / ".agent-registry.json.tmp");
  // A stale temporary file left by a crash is replaced, never followed.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / ".agent-registry.json.tmp");
  ASSERT_TRUE(reg.save(path));
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  auto back = Registry::load(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, reg);
}

TEST(Registry, AnUnreadableFileIsAnErrorNotAnEmptyRegistry) {
  TempDir dir;
  auto path = dir.path() / "agent-registry.json";
  fs::create_directories(path);  // reading a directory fails
  auto reg = Registry::load(path);
  ASSERT_FALSE(reg);
  // A read failure must be distinguishable from bad JSON. Taking it for a missing file would yield
  // an empty registry, and the next save could then replace the recorded volumes.
  EXPECT_FALSE(reg.error().message.starts_with("registry parse"));
}

// A process killed at any moment of a loop of saves leaves a file that loads as one of the
// registries it was saving.
TEST(Registry, KillDuringSavesLeavesTheOldOrTheNewFile) {
  TempDir dir;
  auto path = dir.path() / "agent-registry.json";
  Registry a, b;
  // Fifty volumes against one make the two files very different in length, so a truncated or mixed
  // file equals neither registry.
  for (int i = 0; i < 50; ++i) b.volumes.push_back(VolumeRecord::fresh(kovra::Uuid::v4(), 4096 * (i + 1)));
  a.volumes.push_back(VolumeRecord::fresh(kVol, 4096));
  // Saved before the first fork, because a child may be killed before its first save finishes;
  // with no file, load would return an empty registry that matches neither a nor b.
  ASSERT_TRUE(a.save(path));
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // A child killed in mid-save may leave its temporary file behind, so later rounds also
    // exercise saving over such a leftover.
    pid_t pid = ::fork();
    if (pid == 0) {
      for (uint64_t i = 0;; ++i) {
        // Even passes save b and odd ones a. The child leaves this loop only by _exit, which skips
        // exit handlers and the flushing of stdio buffers copied from the parent.
        if (!(i % 2 ? a : b).save(path)) ::_exit(3);
      }
    }
    // The delay is 0 to 19999 microseconds. The fixed seed repeats the delays from run to run,
    // though where the kill lands still depends on scheduling.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ended through _exit(3) was not signalled, so a failing save is reported here
    // instead of passing as a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save loop failed on its own";
    auto loaded = Registry::load(path);
    ASSERT_TRUE(loaded) << loaded.error().message;
    // Either registry is acceptable, since the kill may fall on either side of a rename. This
    // covers the death of the process, not a power cut, as data already handed to the kernel
    // outlives the process.
    EXPECT_TRUE(*loaded == a || *loaded == b);
  }
}

}  // namespace
}  // namespace kovra::stor_agent
