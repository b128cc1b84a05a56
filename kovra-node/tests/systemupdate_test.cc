// The system update files and the one-shot run against fake nixos-rebuild and systemctl
// and a loopback artifact server.
#include "kovra/node_agent/systemupdate/run.h"

#include <sys/stat.h>

#include "systemupdate_fixture.h"

namespace kovra::node_agent::test {
namespace {

using su::Phase;

class Files : public SystemUpdateFixture {};

// Whole strings are compared, which pins the field order, the two-space indent and the absence of
// a final newline.
TEST_F(Files, RecordsAreWrittenExactly) {
  su::UpdateStatus s;
  s.version = "1";
  s.phase = Phase::Downloading;
  EXPECT_EQ(su::to_json(s).value(),
            "{\n  \"version\": \"1\",\n  \"phase\": \"downloading\",\n  \"error\": \"\",\n  \"generation\": \"\",\n"
            "  \"attempted_at\": 0\n}");

  // The files are given as b.nix, a/z.nix, B and come out in byte order, with upper case before
  // lower case, so equal requests give equal text.
  su::UpdateRequest r{"v\"2", "http://a/b", "ABC", {{"b.nix", "x\n"}, {"a/z.nix", ""}, {"B", "\t"}}, "h1"};
  EXPECT_EQ(su::to_json(r).value(),
            "{\n  \"version\": \"v\\\"2\",\n  \"artifact_url\": \"http://a/b\",\n  \"sha256\": \"ABC\",\n"
            "  \"files\": {\n    \"B\": \"\\t\",\n    \"a/z.nix\": \"\",\n    \"b.nix\": \"x\\n\"\n  },\n"
            "  \"host_name\": \"h1\"\n}");
  r.files.clear();
  EXPECT_NE(su::to_json(r).value().find("\"files\": {},"), std::string::npos);

  EXPECT_EQ(su::to_json(su::ActionRequest{"a1", "rollback", ""}).value(),
            "{\n  \"id\": \"a1\",\n  \"kind\": \"rollback\",\n  \"generation\": \"\"\n}");
  EXPECT_EQ(su::to_json(su::ActionDone{"a1", -5, "no"}).value(),
            "{\n  \"id\": \"a1\",\n  \"at\": -5,\n  \"error\": \"no\"\n}");
  // Invalid text makes the conversion fail rather than being replaced, unlike the link texts in
  // ProfileLinksAreReadAsTheirText.
  EXPECT_FALSE(su::to_json(su::ActionDone{"\xff", 0, ""}));  // not UTF-8
}

TEST_F(Files, ReadersAreStrict) {
  // Just version and phase are given; the other fields fall back to empty text and 0.
  auto status = su::parse_status(R"({"version":"1","phase":"staged"})");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->error, "");
  EXPECT_EQ(status->generation, "");
  EXPECT_EQ(status->attempted_at, 0);
  // Phase names are case sensitive; the next two inputs fail for a fractional time and for a
  // repeated key.
  EXPECT_FALSE(su::parse_status(R"({"version":"1","phase":"Failed"})"));
  EXPECT_FALSE(su::parse_status(R"({"version":"1","phase":"failed","attempted_at":1.5})"));
  EXPECT_FALSE(su::parse_status(R"({"version":"1","phase":"failed","phase":"staged"})"));

  // The outer braces are left out so that each input below can add its own tail.
  const std::string base = R"("version":"1","artifact_url":"u","sha256":"s","host_name":"h")";
  EXPECT_FALSE(su::parse_request("{" + base + "}"));  // no files
  auto empty = su::parse_request("{" + base + R"(,"files":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty());
  // File contents must be strings. The two inputs after this one fail for a second object behind
  // the first and for a missing closing brace.
  EXPECT_FALSE(su::parse_request("{" + base + R"(,"files":{"a":1}})"));
  EXPECT_FALSE(su::parse_request("{" + base + R"(,"files":{}}{})"));
  EXPECT_FALSE(su::parse_request("{" + base + R"(,"files":{})"));
  // Unknown keys and trailing white space are accepted.
  EXPECT_TRUE(su::parse_request("{" + base + R"(,"files":{},"other":[1]}  )" "\n"));

  EXPECT_FALSE(su::parse_action_done(R"({"id":"x"})"));  // "at" is required
  EXPECT_EQ(su::parse_action(R"({"id":"x","kind":"reboot"})")->generation, "");
}

TEST_F(Files, EqualRequestIsNotRewrittenAndTheTemporaryNameReplacesTheExtension) {
  auto r = request();
  // The result has three outcomes: true for written, false for already equal, and no value for a
  // failure. Comparing with false and EXPECT_FALSE therefore check different things below.
  ASSERT_EQ(su::write_request(state(), r), true);
  const auto path = state() / "system-update.json";
  struct stat before {};
  ::stat(path.c_str(), &before);
  ::usleep(20000);
  EXPECT_EQ(su::write_request(state(), r), false);
  struct stat after {};
  ::stat(path.c_str(), &after);
  // The pause before the second write would show a rewrite as a new time, and a file renamed into
  // place would show as a new inode.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The contents must differ here, or the write would be skipped as equal and the blocked
  // temporary name would not matter.
  r.files["flake.nix"] += " ";
  // Only system-update.tmp is in the way: a directory there makes the write fail.
  fs::create_directories(state() / "system-update.tmp" / "occupied");
  EXPECT_FALSE(su::write_request(state(), r));
  fs::remove_all(state() / "system-update.tmp");
  EXPECT_EQ(su::write_request(state(), r), true);
  EXPECT_EQ(su::read_request(state()), r);
}

TEST_F(Files, AnActionInTheLedgerIsNeverRequestedAgain) {
  ASSERT_TRUE(su::write_action_done(state(), {"a1", 1, ""}));
  // The ledger already holds a1, so the call succeeds with false and leaves no action file.
  EXPECT_EQ(su::write_action(state(), {"a1", "rollback", "g"}), false);
  EXPECT_FALSE(fs::exists(state() / "system-action.json"));
  EXPECT_EQ(su::write_action(state(), {"a2", "activate", ""}), true);
  EXPECT_EQ(su::write_action(state(), {"a2", "activate", ""}), false);
  // The same id with another generation is a different action and replaces the file.
  EXPECT_EQ(su::write_action(state(), {"a2", "activate", "g"}), true);
}

TEST_F(Files, ProfileLinksAreReadAsTheirText) {
  EXPECT_FALSE(su::booted_default());
  // The link points at nothing, so following it would fail; the text itself is the answer.
  link(profile(), "system-42-link");
  link(current(), "/nix/store/abc-\xff");
  EXPECT_EQ(su::booted_default(), "system-42-link");
  // The byte \xff is not UTF-8 and comes back as the replacement character, EF BF BD.
  EXPECT_EQ(su::current_system(), "/nix/store/abc-\xEF\xBF\xBD");
}

class Run : public SystemUpdateFixture {
 protected:
  // A missing status is recorded as a test failure, and the default value then lets the remaining
  // checks run without dereferencing an empty result.
  su::UpdateStatus status() {
    auto s = su::read_status(state());
    EXPECT_TRUE(s);
    return s.value_or(su::UpdateStatus{});
  }
  // A successful run does not mean that the system was staged: a failed attempt also returns
  // success here and leaves its reason in the status, so callers must check status().
  void stage(const su::UpdateRequest& r) {
    // This checks that the write did not fail. An unchanged request yields false as a value and
    // passes too, which matters for neighbouring failure cases that share the default request.
    ASSERT_TRUE(su::write_request(state(), r));
    auto ran = su::run_system_update(state());
    ASSERT_TRUE(ran) << ran.error().joined();
  }
};

TEST_F(Run, StagesTheDeclarationWithTheVerifiedArtifact) {
  link(current(), "/nix/store/running");
  // The double points the profile link at this name, as a real build would; the status takes its
  // generation from there.
  script("nixos", {{"set_profile", "system-43-link"}});
  auto r = request();
  // Upper case and surrounding white space in the expected hash must not cause a mismatch.
  r.sha256 = "  " + [&] {
    std::string up = r.sha256;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
  }() + "\n";
  // Missing parent directories are created, and the doubled slash collapses to one.
  r.files["sub/dir//file.nix"] = "deep";
  stage(r);

  auto s = status();
  EXPECT_EQ(s.phase, Phase::Staged);
  EXPECT_EQ(s.version, "25.05");
  EXPECT_EQ(s.generation, "system-43-link");
  EXPECT_EQ(s.error, "");
  EXPECT_GT(s.attempted_at, 0);
  const auto work = state() / "system-update-work";
  EXPECT_EQ(kovra::read_file(work / "sub" / "dir" / "file.nix").value_or(""), "deep");
  EXPECT_EQ(kovra::read_file(work / "flake.nix").value_or(""), "{ outputs = _: {}; }\n");
  auto c = calls("nixos");
  ASSERT_EQ(c.size(), 1u);
  // The part after # is the request's host_name, which picks the host within the declaration.
  EXPECT_EQ(c[0]["args"], json({"boot", "--flake", work.string() + "#h1"}));
  // This holds while the test process has no NIX_CONFIG of its own, since the caller's settings
  // would be put in front.
  EXPECT_EQ(c[0]["nix_config"], "experimental-features = nix-command flakes");
  EXPECT_TRUE(calls("systemctl").empty());  // staging never reboots

  // The next attempt starts from a fresh work directory.
  std::ofstream(work / "stale.nix") << "old";
  script("nixos", {{"set_profile", "system-44-link"}});
  r.version = "25.06";
  stage(r);
  // The stale file was not part of the request, so it disappears only if the directory is emptied
  // rather than written over.
  EXPECT_FALSE(fs::exists(work / "stale.nix"));
  EXPECT_EQ(status().generation, "system-44-link");
}

// Every failure of an attempt ends in a "failed" status with its text; nothing that
// fails before the artifact is verified reaches nixos-rebuild.
TEST_F(Run, FailedAttemptsSayWhy) {
  struct Case {
    std::string name;
    std::function<void(su::UpdateRequest&)> setup;
    std::string error;  // the start of the status error
    // Says whether nixos-rebuild is expected to have been called, which separates failures of the
    // build from those before it.
    bool built = false;
  };
  const std::vector<Case> cases = {
      {"no hash", [](auto& r) { r.sha256 = " \n"; },
       "the desired system carries no artifact hash — refusing to build from bytes nothing vouched for"},
      {"no host", [](auto& r) { r.host_name = ""; },
       "the desired system does not say which host in the declaration this machine is"},
      {"leading ./", [](auto& r) { r.files["./x.nix"] = ""; },
       "refusing to write \"./x.nix\" — it escapes the build directory"},
      {"inner ..", [](auto& r) { r.files["a/../../x.nix"] = ""; },
       "refusing to write \"a/../../x.nix\" — it escapes the build directory"},
      {"absolute", [](auto& r) { r.files["/etc/passwd"] = ""; },
       "refusing to write \"/etc/passwd\" — it escapes the build directory"},
      {"hash mismatch", [](auto& r) { r.sha256 = std::string(64, '0'); },
       "artifact hash mismatch: expected " + std::string(64, '0') + ", got " + sha256_hex("artifact bytes") +
           " (14 bytes)"},
      {"missing artifact", [&](auto& r) { r.artifact_url = http_.url("/nothing"); },
       "HTTP status client error 404 for url (" + http_.url("/nothing") + ")"},
      {"not http", [](auto& r) { r.artifact_url = "file:///etc/hostname"; }, "fetch artifact: "},
      {"redirect away from http", [&](auto& r) {
         http_.route("/moved", {.status = 302, .location = "file:///etc/hostname"});
         r.artifact_url = http_.url("/moved");
       }, "fetch artifact: "},
      {"body cut", [&](auto& r) {
         // The server stops after 1000 of 100000 bytes, so the request itself succeeds and the
         // failure comes while reading the body.
         http_.route("/cut", {.body = std::string(100000, 'x'), .cut_after = 1000});
         r.artifact_url = http_.url("/cut");
       }, "read artifact: "},
      {"build killed", [&](auto&) { script("nixos", {{"signal", 9}, {"stderr", "building...\n"}}); },
       "nixos-rebuild boot: nixos-rebuild failed (signal: 9 (SIGKILL)): building...", true},
      {"build fails", [&](auto&) {
         std::string err;
         for (int i = 1; i <= 30; ++i) err += "line " + std::to_string(i) + "\r\n";
         script("nixos", {{"exit", 1}, {"stderr", err}});
       }, "nixos-rebuild boot: nixos-rebuild failed (exit status: 1): line 11\nline 12", true},
      {"no profile after the build", [&](auto&) { script("nixos", json::object()); },
       "nixos-rebuild reported success but no default system profile is readable", true},
      {"built system already running", [&](auto&) {
         // Profile and running system end up with the same link text, so the build succeeded but
         // changed nothing that a reboot could activate.
         script("nixos", {{"set_profile", "/nix/store/same"}});
         link(current(), "/nix/store/same");
       }, "the built system is the one already running — nothing was staged", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state directory is kept between cases, but calls, script and links are cleared: old
    // calls would spoil the count, and an old profile link would hide the missing one.
    fs::remove(dir_ / "nixos" / "calls.jsonl");
    fs::remove(dir_ / "nixos" / "script.json");
    fs::remove(profile());
    fs::remove(current());
    auto r = request();
    // The setup runs after request(), so it can break a valid request or replace the double's
    // script just before the run.
    c.setup(r);
    stage(r);
    auto s = status();
    EXPECT_EQ(s.phase, Phase::Failed);
    // Only the start is compared, because some messages go on with details that the table leaves
    // open.
    EXPECT_TRUE(s.error.starts_with(c.error)) << s.error;
    EXPECT_EQ(s.generation, "");
    // The time of the attempt is recorded for failures as well.
    EXPECT_GT(s.attempted_at, 0);
    EXPECT_EQ(calls("nixos").size(), c.built ? 1u : 0u);
  }
}

TEST_F(Run, ARedirectToHttpIsFollowed) {
  script("nixos", {{"set_profile", "system-2-link"}});
  auto r = request("the bytes");
  // The location is relative and is resolved against the address that was asked. The hash check
  // still applies to the bytes finally received.
  http_.route("/moved", {.status = 301, .location = "/artifact"});
  r.artifact_url = http_.url("/moved");
  stage(r);
  EXPECT_EQ(status().phase, Phase::Staged);
  EXPECT_EQ(http_.requests("/artifact"), 1);
}

TEST_F(Run, ARequestChangedDuringTheBuildIsStagedInTheSameRun) {
  auto first = request();
  auto second = first;
  second.version = "25.11";
  // The double overwrites the request file while the first build is running. The run then finds
  // 25.11 instead of 25.05 and builds again; the second build writes the same text, so the run
  // ends after two calls.
  script("nixos", {{"set_profile", "system-9-link"},
                   {"write_files", {{(state() / "system-update.json").string(), su::to_json(second).value()}}}});
  stage(first);
  EXPECT_EQ(calls("nixos").size(), 2u);
  EXPECT_EQ(status().version, "25.11");
  EXPECT_EQ(status().phase, Phase::Staged);
}

TEST_F(Run, ActionsAreRecordedBeforeAnyReboot) {
  struct Case {
    std::string name;
    su::ActionRequest action;
    std::function<void()> setup;
    std::string ledger_error;  // empty: accepted
    std::vector<std::string> nixos;
  };
  // The ids differ on purpose of the ledger, which stays between cases: an id already recorded
  // there would not be written or carried out again.
  const std::vector<Case> cases = {
      {"activate what is staged", {"a1", "activate", ""}, [&] { link(profile(), "system-5"); }, "", {}},
      {"activate the expected generation", {"a2", "activate", "system-5"},
       [&] {
         // The staged generation matches the expected one and differs from the running system, so
         // both checks pass.
         link(profile(), "system-5");
         link(current(), "system-4");
       },
       "", {}},
      {"activate another generation", {"a3", "activate", "system-6"}, [&] { link(profile(), "system-5"); },
       "refusing to activate: the control plane expected system-6 but this host has system-5 staged", {}},
      {"activate what runs", {"a4", "activate", ""},
       [&] {
         // With equal links a reboot would bring back the same system, so the action is refused.
         link(profile(), "system-5");
         link(current(), "system-5");
       },
       "the staged system is the one already running — nothing to activate", {}},
      {"activate without a profile", {"a5", "activate", ""}, [] {}, "this host has no default system profile to boot into",
       {}},
      {"roll back", {"a6", "rollback", ""}, [] {}, "", {"boot --rollback"}},
      {"roll back fails", {"a7", "rollback", ""}, [&] { script("nixos", {{"exit", 2}, {"stderr", "no generation\n"}}); },
       "nixos-rebuild boot --rollback: nixos-rebuild failed (exit status: 2): no generation", {"boot --rollback"}},
      {"unknown kind", {"a8", "reboot", ""}, [] {}, "unknown system action \"reboot\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : {dir_ / "nixos" / "calls.jsonl", dir_ / "nixos" / "script.json",
                          dir_ / "systemctl" / "calls.jsonl", profile(), current()}) {
      // Removing a path that does not exist is not an error, so the first case needs no special
      // treatment.
      fs::remove(f);
    }
    c.setup();
    ASSERT_TRUE(su::write_action(state(), c.action));
    auto ran = su::run_system_update(state());
    // A refused action still makes a successful run; the refusal is found in the ledger.
    ASSERT_TRUE(ran) << ran.error().joined();
    auto done = su::read_action_done(state());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, c.action.id);
    EXPECT_EQ(done->error, c.ledger_error);
    EXPECT_EQ(args_of("nixos"), c.nixos);
    // A reboot is expected exactly when the ledger error is empty. That the ledger is written
    // first is shown by the next two tests.
    EXPECT_EQ(args_of("systemctl"), c.ledger_error.empty() ? std::vector<std::string>{"reboot"}
                                                           : std::vector<std::string>{});
  }
}

TEST_F(Run, AnUnwritableLedgerMeansNoReboot) {
  link(profile(), "system-5");
  ASSERT_TRUE(su::write_action(state(), {"a1", "activate", ""}));
  // A directory that is not empty at the temporary name makes the ledger write fail, while the
  // action file can still be read.
  fs::create_directories(state() / "system-action-done.tmp" / "occupied");
  auto ran = su::run_system_update(state());
  // The ledger cannot carry this error, so the run itself has to return it.
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().joined().starts_with("could not record the action ledger (write "))
      << ran.error().joined();
  EXPECT_TRUE(ran.error().joined().ends_with(") — refusing to reboot without it")) << ran.error().joined();
  EXPECT_TRUE(calls("systemctl").empty());
}

TEST_F(Run, AFailedRebootIsTheRunsError) {
  link(profile(), "system-5");
  script("systemctl", {{"exit", 1}, {"stderr", "Failed to reboot\n"}});
  ASSERT_TRUE(su::write_action(state(), {"a1", "activate", ""}));
  auto ran = su::run_system_update(state());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().joined(), "reboot: systemctl failed (exit status: 1): Failed to reboot");
  // The entry was written before systemctl ran and stays as it was, so the failure is visible in
  // the run's result alone.
  EXPECT_EQ(su::read_action_done(state())->error, "");  // recorded as accepted before the reboot
}

TEST_F(Run, AnActionTakesTheRunAndADoneActionLetsTheRequestThrough) {
  ASSERT_TRUE(su::write_request(state(), request()));
  ASSERT_TRUE(su::write_action(state(), {"a1", "rollback", ""}));
  // With both files present the action goes first and ends the run, so no status is written yet.
  ASSERT_TRUE(su::run_system_update(state()));
  EXPECT_EQ(args_of("nixos"), std::vector<std::string>{"boot --rollback"});
  EXPECT_FALSE(su::read_status(state()));  // the request waits for a later run

  script("nixos", {{"set_profile", "system-7"}});
  // The action file is still there, but its id is now in the ledger, so this run passes over it
  // and reaches the request.
  ASSERT_TRUE(su::run_system_update(state()));
  // The recorded calls add up over both runs: the rollback and then the build.
  EXPECT_EQ(args_of("nixos").size(), 2u);
  EXPECT_EQ(status().phase, Phase::Staged);
}

// An empty state directory is a normal case and not an error.
TEST_F(Run, NothingRequested) { EXPECT_TRUE(su::run_system_update(state())); }

TEST(SystemUpdateCommands, NixConfigEnablesFlakesAfterTheCallersSettings) {
  struct Case {
    const char* ours;  // nullptr: unset
    std::string want;
  };
  // Blank and non-UTF-8 settings are treated like an unset variable. A usable setting is kept,
  // with the flakes line added below it.
  const Case cases[] = {
      {nullptr, "NIX_CONFIG=experimental-features = nix-command flakes"},
      {"", "NIX_CONFIG=experimental-features = nix-command flakes"},
      {" \n\t", "NIX_CONFIG=experimental-features = nix-command flakes"},
      {"\xff", "NIX_CONFIG=experimental-features = nix-command flakes"},
      {"max-jobs = 2", "NIX_CONFIG=max-jobs = 2\nexperimental-features = nix-command flakes"},
  };
  for (const auto& c : cases) {
    if (c.ours) {
      ::setenv("NIX_CONFIG", c.ours, 1);
    } else {
      ::unsetenv("NIX_CONFIG");
    }
    auto env = su::command_environment();
    // An inherited entry must be replaced, not joined by a second one, since a program given two
    // entries of the same name may read either.
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("NIX_CONFIG="); }),
              1);
    EXPECT_NE(std::find(env.begin(), env.end(), c.want), env.end()) << (c.ours ? c.ours : "unset");
  }
  ::unsetenv("NIX_CONFIG");
}

TEST(SystemUpdateCommands, StderrTailIsTheLastTwentyLinesTrimmed) {
  std::string err;
  for (int i = 1; i <= 25; ++i) err += "l" + std::to_string(i) + "\r\n";
  std::string want;
  // Of 25 lines the last twenty are l6 to l25. The line break at the end must not count as a line
  // of its own, or l6 would be lost.
  for (int i = 6; i <= 25; ++i) want += (i > 6 ? "\n" : "") + std::string("l") + std::to_string(i);
  EXPECT_EQ(su::stderr_tail(err), want);
  EXPECT_EQ(su::stderr_tail("  one\n\n"), "one");
  // Output that is not UTF-8 is repaired, since the tail goes into status and ledger records,
  // whose JSON form rejects invalid text.
  EXPECT_EQ(su::stderr_tail("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace kovra::node_agent::test
