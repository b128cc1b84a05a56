// kovra-stor-agentd as a process, without storage nodes: its command line, start-up failures,
// signals, the registry it refuses or rewrites, and the StorAgentService request checks.
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agentd_fixture.h"
#include "kovra/rpc/testing/wire.h"
#include "kovra/testing/no_options.h"

namespace kovra::stor_agent {
namespace {

using namespace testing;
using kovra::storage::CheckpointVolumeRequest;
using kovra::storage::EnsureVolumeRequest;
using kovra::storage::RemoveVolumeRequest;
using kovra::storage::ReportVolumesRequest;

// The whole text of the registry file after a removal leaves nothing in it. It is compared byte
// for byte, so the writer's indentation, the order of its two keys and the lack of a final newline
// all count.
const std::string kEmptyRegistry = "{\n  \"volumes\": [],\n  \"templates\": []\n}";

// Needs a directory that exists, since fs::is_empty reports a missing path as an error. Callers
// create it before the run, so true means that the run left nothing in it.
bool dir_empty(const fs::path& p) { return fs::is_empty(p); }

TEST(Agentd, UsageErrorsCreateNothing) {
  KOVRA_AGENTD_OR_SKIP();
  TempDir dir;
  fs::path work = dir.path() / "work";
  fs::create_directories(work);
  // One list on each side of the accepted count: none is below the one required argument, and four
  // are above the three that the usage line allows. The second list puts its store under `work`,
  // so a store made before the count is checked would show there.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{(work / "s").string(), "[::1]:1", "r", "extra"}}) {
    auto r = run_tool(kAgentd, args, 10s);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, fmt::format("usage: {} <store-dir> [listen-addr] [runtime-dir]\n", kAgentd));
    EXPECT_TRUE(dir_empty(work));
  }
}

// An argument that begins with '-' is never taken for a directory or the address, and the agent
// makes nothing and serves nothing.
TEST(Agentd, AnOptionIsNeverTakenForTheStoreDirectory) {
  KOVRA_AGENTD_OR_SKIP();
  TempDir dir;
  const fs::path cwd = dir.path() / "cwd";
  // The store lies outside `cwd`, so the two checks below catch different mistakes: an option
  // taken for a relative directory shows up in `cwd`, and a store made from the real argument
  // shows up here.
  const std::string store = (dir.path() / "store").string();
  const std::string usage = fmt::format("usage: {} <store-dir> [listen-addr] [runtime-dir]\n", kAgentd);
  for (const auto& c : kovra::testing::option_cases(store, "[::1]:1")) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::create_directories(cwd);
    std::vector<std::string> args{"-C", cwd.string(), kAgentd};  // env(1) runs it in `cwd`
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool("/usr/bin/env", args, 10s);
    kovra::testing::expect_option_outcome(c, r.status, r.out, r.err, usage);
    // The message dereferences the directory's first entry, which is valid because gtest evaluates
    // it only when the check fails, that is, when there is an entry.
    EXPECT_TRUE(dir_empty(cwd)) << "made in the working directory: " << fs::directory_iterator(cwd)->path();
    EXPECT_FALSE(fs::exists(store)) << "the store was made";
    fs::remove_all(cwd);
  }
}

// A listen address that is no IP socket address with a port from 0 to 65535 is a usage error:
// status 2, the value named, before anything is created or changed (the store's socket directory
// keeps its mode, no registry is written).
TEST(Agentd, AnUnusableListenAddressIsRefusedBeforeAnythingIsCreated) {
  KOVRA_AGENTD_OR_SKIP();
  TempDir dir;
  fs::path store = dir.path() / "store";
  // The mode is set explicitly to 0755, whatever the umask gave, so that the comparison after each
  // case has a known start. `new-store` and `run` are left unmade, because their absence is what
  // is checked.
  fs::create_directories(store / "sockets");
  ::chmod((store / "sockets").c_str(), 0755);
  const std::string usage = fmt::format("usage: {} <store-dir> [listen-addr] [runtime-dir]\n", kAgentd);
  struct Case {
    std::string listen, says;
  };
  // `says` is looked for anywhere in stderr, so an entry may be just part of the message.
  // "::1:50053" is split at its last colon, which leaves the host "::1" without the brackets an
  // IPv6 address needs. 65536 is the first port past the range, and a missing port has another
  // text than an empty one.
  const Case cases[] = {
      {"localhost:1", "\"localhost:1\": \"localhost\" is not an IPv4 address or a bracketed IPv6 address"},
      {"::1:50053", "\"::1:50053\": \"::1\" is not an IPv4 address"},
      {"127.0.0.1:99999", "\"127.0.0.1:99999\": the port 99999 is outside 0-65535"},
      {"[::1]:65536", "the port 65536 is outside 0-65535"},
      {"[::1]", "\"[::1]\": no port"},
      {"127.0.0.1:", "\"127.0.0.1:\": the port is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    // The existing store would show a changed mode or a new registry, and the missing one would
    // show a created directory. The state is checked once after both runs.
    for (const fs::path& where : {store, dir.path() / "new-store"}) {
      auto r = run_tool(kAgentd, {where.string(), c.listen, (dir.path() / "run").string()}, 10s);
      EXPECT_EQ(r.status, 2);
      EXPECT_TRUE(r.err.starts_with("Error: listen-addr \"" + c.listen + "\": ")) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n" + usage)) << r.err;
      EXPECT_EQ(r.out, "");
    }
    struct stat st {};
    ASSERT_EQ(::stat((store / "sockets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the socket directory was changed";
    EXPECT_FALSE(fs::exists(store / "agent-registry.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "new-store"));
    EXPECT_FALSE(fs::exists(dir.path() / "run"));
  }
}

TEST(Agentd, ABusyPortFailsAfterTheServingLine) {
  KOVRA_AGENTD_OR_SKIP();
  TempDir dir;
  // The listener is closed only after the agent has exited, so the port stays taken for the whole
  // run. The serving line is still expected on stdout, so that line alone does not prove that the
  // port was bound.
  auto l = listen_loopback();
  auto r = run_tool(kAgentd, {(dir.path() / "s").string(), loopback(l.port), (dir.path() / "run").string()}, 10s);
  ::close(l.fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("kovra-stor-agentd: serving StorAgentService"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
}

TEST(Agentd, AnUnreadableRegistryStopsStartUpAndStaysUntouched) {
  KOVRA_AGENTD_OR_SKIP();
  // The keys of one record without its braces. These four are enough for a record to load, as
  // MissingKeysAreWrittenBackAsAllTen shows, so in the third document it is the copy_state value
  // that is refused. The other documents are an empty file, a repeated key and text after the
  // closing brace.
  const std::string rec = R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n","size_bytes":4096,"created_at":"t")";
  const std::string docs[] = {
      "",
      R"({"volumes":[],"volumes":[]})",
      "{\"volumes\":[{" + rec + ",\"copy_state\":\"done\"}]}",
      "{\"volumes\":[]} trailing",
  };
  for (const auto& doc : docs) {
    TempDir dir;
    {
      std::ofstream f(dir.path() / "agent-registry.json", std::ios::binary);
      f << doc;
    }
    // A failed bind would end with status 1 as well, so it is the error text below that shows the
    // registry to be the cause.
    auto r = run_tool(kAgentd, {dir.path().string(), "127.0.0.1:1"}, 10s);
    EXPECT_EQ(r.status, 1) << doc;
    EXPECT_TRUE(r.err.starts_with("Error: io: registry parse: ")) << r.err;
    EXPECT_NE(r.err.find("(volume registry " + (dir.path() / "agent-registry.json").string() + ", socket directory "),
              std::string::npos)
        << "the error names the file: " << r.err;
    EXPECT_NE(r.err.find(" at line "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" column "), std::string::npos) << r.err;
    // A refused registry must keep its bytes: replacing it with an empty one would lose the record
    // of the volumes it names.
    EXPECT_EQ(slurp(dir.path() / "agent-registry.json"), doc);
  }
}

TEST(Agentd, SigtermEndsAtOnceSigintShutsDown) {
  KOVRA_AGENTD_OR_SKIP();
  TempDir dir;
  auto agent = Agentd::start(dir.path(), dir.path());
  ASSERT_TRUE(agent);
  agent->proc().signal(SIGTERM);
  // SIGTERM is 15, so the expected value is 143, the usual status for an end by signal. The SIGINT
  // stop below ends with 0 and logs that it is shutting down, which this one must not do.
  EXPECT_EQ(agent->proc().wait(10s), 128 + SIGTERM);
  EXPECT_EQ(agent->proc().out().find("shutting down"), std::string::npos);

  // Started on the same directory, so this also shows that a store whose agent was ended by
  // SIGTERM can be served again.
  auto again = Agentd::start(dir.path(), dir.path());
  ASSERT_TRUE(again);
  again->interrupt();
  EXPECT_EQ(again->proc().wait(10s), 0) << again->proc().err() << again->proc().out();
  EXPECT_NE(again->proc().out().find("kovra-stor-agentd: shutting down"), std::string::npos);
}

// The socket directory given relative is used absolute: the path crosses to the VM manager.
TEST(Agentd, TheSocketDirectoryIsAbsolute) {
  KOVRA_AGENTD_OR_SKIP();
  TempDir dir;
  auto agent = Agentd::start(dir.path(), dir.path(), fs::path("relative-run"));
  ASSERT_TRUE(agent);
  auto out = agent->proc().out();
  auto at = out.find("\"runtime\":\"");
  ASSERT_NE(at, std::string::npos) << out;
  // The searched text `"runtime":"` is 11 characters long, so `at + 11` is the first character of
  // the value, which is '/' for an absolute path.
  EXPECT_EQ(out[at + 11], '/') << out;
}

// Only a loopback listener goes without a warning: the API has no authentication.
TEST(Agentd, ANonLoopbackListenerIsWarnedAbout) {
  KOVRA_AGENTD_OR_SKIP();
  TempDir dir;
  for (std::string host : {"127.0.0.1", "0.0.0.0"}) {
    Proc p(kAgentd, {dir.path().string(), host + ":" + std::to_string(kovra::testing::free_port())}, dir.path());
    ASSERT_TRUE(p.wait_for_out("kovra-stor-agentd: serving StorAgentService", 10s)) << p.err();
    bool warned = p.wait_for_out("the gRPC API has no authentication", 300ms);
    EXPECT_EQ(warned, host != "127.0.0.1") << host;
  }
}

// Each test gets an agent of its own on a fresh directory, so registry checks start from a store
// without a registry file. `dir_` is declared before `agent_` so that the agent is destroyed
// first, while its directory still exists.
class AgentdService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kAgentd == nullptr) GTEST_SKIP() << "kovra-stor-agentd is not built in this tree";
    agent_ = Agentd::start(dir_.path(), dir_.path());
    ASSERT_TRUE(agent_);
  }
  TempDir dir_;
  std::unique_ptr<Agentd> agent_;
};

TEST_F(AgentdService, EnsureVolumeRefusalsAreInvalidArgumentsWithTheirTexts) {
  auto client = agent_->client();
  auto id = kovra::Uuid::v4();
  // A request of 1 MiB, or 256 blocks of 4096 bytes, on one chunk with one replica. The cases
  // below copy it and spoil one thing each, so a refusal can be traced to that thing.
  auto base = ensure_request(id, 1 << 20, 1, {"127.0.0.1:1"});
  // Fills in the endpoint, bucket and scope first and runs `edit` last, so an edit can blank one
  // of them while the others stay good and do not cause the refusal themselves.
  auto with_repo = [&](auto edit) {
    auto req = base;
    auto* repo = req.mutable_clone_source()->mutable_repository();
    repo->set_endpoint("http://127.0.0.1:9");
    repo->set_bucket("b");
    repo->set_scope("s");
    edit(req);
    return req;
  };
  struct Case {
    const char* what;
    EnsureVolumeRequest req;
    std::string text;  // empty: checked by prefix below
    std::string prefix;
  };
  auto bad_id = base;
  bad_id.set_volume_id("not-a-uuid");
  auto host_name = base;
  host_name.mutable_chunks(0)->add_replicas("localhost:50056");
  auto no_repo = base;
  no_repo.mutable_clone_source()->set_background(true);
  auto zero = base;
  zero.set_size_bytes(0);
  auto odd = base;
  odd.set_size_bytes(4097);
  // Placements that cannot serve the volume.
  auto no_chunks = base;
  no_chunks.clear_chunks();
  // Raises the size but keeps the single chunk. With chunks of 2^32 bytes, 8 GiB needs 2 and 2^62
  // bytes need 2^30 = 1073741824. For 2^64 - 4096 bytes the count rounds up to 2^32, which does
  // not fit in 32 bits, and adding a chunk's size to round up would overflow 64 bits.
  auto sized = [&](uint64_t bytes) {
    auto req = base;
    req.set_size_bytes(bytes);
    return req;
  };
  // The base already names this address once, so the chunk ends up with three equal replicas. The
  // refusal reports the first repeat, hence "twice".
  auto same_node = base;
  same_node.mutable_chunks(0)->add_replicas("127.0.0.1:1");
  same_node.mutable_chunks(0)->add_replicas("127.0.0.1:1");
  const Case cases[] = {
      {"volume id", bad_id, "", "volume_id: "},
      {"host name", host_name, "", "replica addr 'localhost:50056': "},
      {"no repository", no_repo, "clone_source carries no repository reference — there is nothing to materialize from", ""},
      {"blank endpoint", with_repo([](auto& r) { r.mutable_clone_source()->mutable_repository()->set_endpoint(" \t"); }),
       "repository ref needs an endpoint and a bucket", ""},
      {"blank bucket", with_repo([](auto& r) { r.mutable_clone_source()->mutable_repository()->set_bucket(""); }),
       "repository ref needs an endpoint and a bucket", ""},
      {"blank scope", with_repo([](auto& r) { r.mutable_clone_source()->mutable_repository()->set_scope("  "); }),
       "repository ref needs a scope", ""},
      {"empty manifest key", with_repo([](auto& r) { r.mutable_clone_source()->set_manifest_key(" "); }),
       "manifest_key is present but empty — omit it to mean the scope's template manifest", ""},
      {"size 0", zero, "invalid argument: size_bytes must be > 0", ""},
      {"size 4097", odd, "invalid argument: size_bytes 4097 must be a multiple of 4096", ""},
      {"no chunks", no_chunks,
       "invalid argument: the placement names no chunks; a volume of 1048576 bytes needs 1 (chunk 0 is not placed)", ""},
      {"8 GiB on one chunk", sized(8ull << 30),
       "invalid argument: the placement covers 1 of the 2 chunks of 4294967296 bytes a volume of 8589934592 bytes "
       "needs: chunk 1 is not placed",
       ""},
      {"2^62 bytes on one chunk", sized(1ull << 62),
       "invalid argument: the placement covers 1 of the 1073741824 chunks of 4294967296 bytes a volume of "
       "4611686018427387904 bytes needs: chunk 1 is not placed",
       ""},
      {"2^64 - 4096 bytes on one chunk", sized(~uint64_t{0} - 4095),
       "invalid argument: the placement covers 1 of the 4294967296 chunks of 4294967296 bytes a volume of "
       "18446744073709547520 bytes needs: chunk 1 is not placed",
       ""},
      {"one node as every replica", same_node,
       "invalid argument: chunk 0 names replica 127.0.0.1:1 twice: each replica of a chunk must be a different storage "
       "node",
       ""},
  };
  for (const auto& c : cases) {
    auto r = client.ensure_volume(c.req);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.what;
    // Each case fills either `text` or `prefix`. A full text is compared whole, including whether
    // it begins with "invalid argument: ", which the size and placement refusals do and the
    // repository ones do not.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().error_message(), c.text) << c.what;
    } else {
      EXPECT_TRUE(r.error().error_message().starts_with(c.prefix)) << r.error().error_message();
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "agent-registry.json")) << "a refusal changes nothing";
}

TEST_F(AgentdService, RemoveReportAndCheckpointOfUnservedVolumes) {
  auto client = agent_->client();
  auto id = kovra::Uuid::v4();
  EXPECT_TRUE(client.report_volumes(ReportVolumesRequest())->volumes().empty());

  RemoveVolumeRequest remove;
  // The id goes in without hyphens here and with them in the checkpoint below: both spellings are
  // accepted.
  remove.set_volume_id(id.to_simple());
  ASSERT_TRUE(client.remove_volume(remove).has_value()) << "an id never seen is removed too";
  EXPECT_EQ(slurp(dir_.path() / "agent-registry.json"), kEmptyRegistry) << "and the registry is written";
  remove.set_volume_id("x");
  // 3 is the gRPC number of INVALID_ARGUMENT: an unknown id is removed without complaint, but a
  // malformed one is refused.
  EXPECT_EQ(Agentd::code(client.remove_volume(remove)), 3);

  CheckpointVolumeRequest cp;
  cp.set_volume_id(id.to_string());
  cp.set_checkpoint_id(kovra::Uuid::v4().to_string());
  auto r = client.checkpoint_volume(cp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(r.error().error_message(), fmt::format("served volume {} not found", id.to_string()));
  // The volume is still not served, yet the answer changes from NOT_FOUND to INVALID_ARGUMENT, so
  // the checkpoint id is parsed before the volume is looked up.
  cp.set_checkpoint_id("nope");
  r = client.checkpoint_volume(cp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(r.error().error_message().starts_with("checkpoint_id: ")) << r.error().error_message();
}

TEST_F(AgentdService, UnknownMethodsAndUndecodableBodies) {
  auto client = agent_->client();
  kovra::rpc::UnaryMethod<ReportVolumesRequest, kovra::storage::ReportVolumesResponse> bogus{
      "/kovra.storage.StorAgentService/Nope", "Nope"};
  auto r = client.call(bogus, ReportVolumesRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);

  // Opens the unary EnsureVolume path as a stream, which lets the test send bytes it encoded
  // itself. On the wire a unary call is a stream with one message each way, so the server sees an
  // ordinary call.
  kovra::rpc::BidiMethod<EnsureVolumeRequest, kovra::storage::VolumeHandle> raw{
      kovra::storage::stor_agent_service::ensure_volume.path, "raw"};
  auto call = client.open(raw);
  using namespace kovra::rpc::testing;
  // Field 4 is sent as a varint, while `chunks` holds messages, which are length-delimited.
  // Decoding fails before the request checks run, hence INTERNAL and not INVALID_ARGUMENT, and the
  // error must name the field.
  call.send_encoded(len_field(1, "v") + varint_field(4, 1));
  call.finish_sending();
  auto next = call.next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(next.error().error_message().find("EnsureVolumeRequest.chunks"), std::string::npos)
      << next.error().error_message();
}

// A registry record with only the required keys is re-saved with all ten.
TEST(Agentd, MissingKeysAreWrittenBackAsAllTen) {
  KOVRA_AGENTD_OR_SKIP();
  TempDir dir;
  {
    std::ofstream f(dir.path() / "agent-registry.json");
    // The extra key "unknown" must not stop the load, and it must be gone after the save, as the
    // last check shows.
    f << R"({"volumes":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n","size_bytes":4096,)"
      << R"("created_at":"2024-05-01T00:00:00+00:00","unknown":1}]})";
  }
  auto agent = Agentd::start(dir.path(), dir.path());
  ASSERT_TRUE(agent);
  // Removing an id the registry does not hold makes the agent write the file again while leaving
  // the loaded record in it.
  RemoveVolumeRequest remove;
  remove.set_volume_id(kovra::Uuid::v4().to_string());
  ASSERT_TRUE(agent->client().remove_volume(remove));
  std::string text = slurp(dir.path() / "agent-registry.json");
  // The four keys given in the file are looked for by name only. The six that were absent are
  // matched with the value they get by default, such as null for "copy_state" and an empty array
  // for "snapshots".
  for (const char* key : {"\"id\"", "\"name\"", "\"size_bytes\"", "\"created_at\"", "\"origin_template_id\": null",
                          "\"hydrated\": false", "\"hydrated_from\": null", "\"copy_state\": null",
                          "\"background\": false", "\"snapshots\": []"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << " in\n" << text;
  }
  EXPECT_EQ(text.find("unknown"), std::string::npos);
}

}  // namespace
}  // namespace kovra::stor_agent
