// Control-plane hosting: the environment file and the unit through a fake systemctl, the
// replica's status file, adoption with a KEK sealed the control plane's way, and the
// adoption files under a kill at every step.
#include "kovra/node_agent/cplanehost/cplanehost.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kovra/base/blake3.h"
#include "kovra/base/fs.h"
#include "kovra/base/text.h"
#include "kovra/node_agent/cplanehost/labels.h"
#include "kovra/node_agent/onboard/token.h"
#include "kovra/testing/fake_cplane.h"

namespace kovra::node_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
using kovra::node::ControlPlaneAssignment;

std::string slurp(const fs::path& p) { return kovra::read_file(p).value_or("<missing>"); }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::chrono::system_clock::time_point mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

const std::string kKek(32, '\x42');

ControlPlaneAssignment placement(uint64_t raft_id = 2, std::string fingerprint = "") {
  ControlPlaneAssignment p;
  p.set_raft_id(raft_id);
  p.set_raft_bind("10.0.0.2:7000");
  p.set_kek_fingerprint(std::move(fingerprint));
  for (uint64_t id : {1, 2, 3}) {
    auto* peer = p.add_peers();
    peer->set_raft_id(id);
    peer->set_raft_addr("10.0.0." + std::to_string(id) + ":7000");
  }
  return p;
}

class CplaneHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("cplanehost-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "systemctl");
    ::setenv("KOVRA_SYSTEMCTL", KOVRA_FAKE_SYSTEMCTL_BIN, 1);
    ::setenv("KOVRA_FAKE_SYSTEMCTL_DIR", (dir_ / "systemctl").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KOVRA_SYSTEMCTL");
    ::unsetenv("KOVRA_FAKE_SYSTEMCTL_DIR");
    if (!HasFailure()) fs::remove_all(dir_);
  }

  CplaneHost host() const { return CplaneHost(dir_ / "cp", dir_ / "state"); }
  void adopt(const std::string& kek = kKek) {
    ASSERT_TRUE(install_adoption_files(dir_ / "cp", {"ca\n", "cert\n", "key\n", kek}));
  }
  // The systemctl calls so far, each as its arguments joined by blanks.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "systemctl" / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      std::string joined;
      const json call = json::parse(line);
      for (const auto& a : call["args"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }
  void script(const json& s) { std::ofstream(dir_ / "systemctl" / "script.json") << s.dump(); }
  fs::path env_file() const { return dir_ / "state" / "control-plane.env"; }
  fs::path marker() const { return dir_ / "state" / "control-plane.enabled"; }

  fs::path dir_;
};

TEST_F(CplaneHostTest, KekFingerprintIsTheLabelledBlake3Prefix) {
  const std::string fp = kek_fingerprint(kKek);
  EXPECT_EQ(fp, text::hex(blake3(std::string(kKekFingerprintLabel) + kKek).data(), 16));
  EXPECT_EQ(fp.size(), 32u);
  EXPECT_EQ(fp, kovra::testing::kek_fingerprint_of(kKek));  // the control plane's own computation
}

TEST_F(CplaneHostTest, EnvironmentFileIsExactAndLeavesThisHostOutOfThePeers) {
  auto p = placement(2, std::string(32, 'a'));
  p.set_join_mode(true);
  EXPECT_EQ(cplane_env_text("/var/lib/kovra/cp", p),
            "KOVRA_DATA_DIR=/var/lib/kovra/cp\n"
            "KOVRA_CPLANE_RAFT_NODE_ID=2\n"
            "KOVRA_CPLANE_RAFT_BIND=10.0.0.2:7000\n"
            "KOVRA_CPLANE_RAFT_PEERS=1@10.0.0.1:7000,3@10.0.0.3:7000\n"
            "KOVRA_CPLANE_JOIN_MODE=1\n"
            "KOVRA_CPLANE_KEK_FINGERPRINT=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n");
  ControlPlaneAssignment alone;
  alone.set_raft_id(7);
  alone.set_raft_bind("[::1]:7000");
  alone.add_peers()->set_raft_id(7);
  EXPECT_EQ(cplane_env_text("/d", alone),
            "KOVRA_DATA_DIR=/d\nKOVRA_CPLANE_RAFT_NODE_ID=7\nKOVRA_CPLANE_RAFT_BIND=[::1]:7000\n"
            "KOVRA_CPLANE_RAFT_PEERS=\nKOVRA_CPLANE_JOIN_MODE=0\nKOVRA_CPLANE_KEK_FINGERPRINT=\n");
}

TEST_F(CplaneHostTest, SamePlacementTwiceRestartsOnceAndJoinModeChangeRestartsAgain) {
  adopt();
  auto p = placement(2, kek_fingerprint(kKek));
  EXPECT_EQ(host().apply(&p), true);
  EXPECT_EQ(slurp(env_file()), cplane_env_text(dir_ / "cp", p));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(host().apply(&p), false);
  EXPECT_EQ(calls(), std::vector<std::string>{"restart --no-block kovra-cplane.service"});

  p.set_join_mode(true);
  EXPECT_EQ(host().apply(&p), true);
  EXPECT_NE(slurp(env_file()).find("KOVRA_CPLANE_JOIN_MODE=1\n"), std::string::npos);
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(CplaneHostTest, RemovalTwiceStopsOnceAndKeepsTheEnvironment) {
  adopt();
  auto p = placement();
  ASSERT_EQ(host().apply(&p), true);
  EXPECT_EQ(host().apply(nullptr), true);
  EXPECT_EQ(host().apply(nullptr), false);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(env_file()));
  EXPECT_EQ(calls(), (std::vector<std::string>{"restart --no-block kovra-cplane.service",
                                               "stop --no-block kovra-cplane.service"}));
}

// Every refusal changes nothing: no file, no unit.
TEST_F(CplaneHostTest, RefusedPlacementsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(ControlPlaneAssignment&)> spoil;
    bool adopted = true;
    bool kek_readable = true;
  };
  const std::string good_fp = kek_fingerprint(kKek);
  std::vector<Case> cases = {
      {"not adopted", [](auto&) {}, false},
      {"fingerprint in capitals", [&](auto& p) {
         std::string upper = good_fp;
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         p.set_kek_fingerprint(upper);
       }},
      {"another KEK", [&](auto& p) { p.set_kek_fingerprint(kek_fingerprint("other")); }},
      {"fingerprint but KEK unreadable", [&](auto& p) { p.set_kek_fingerprint(good_fp); }, true, false},
      {"fingerprint too short", [](auto& p) { p.set_kek_fingerprint("abc"); }},
      {"newline in the bind address", [](auto& p) { p.set_raft_bind("10.0.0.2:7000\nKOVRA_X=1"); }},
      {"newline in a peer address", [](auto& p) { p.mutable_peers(0)->set_raft_addr("10.0.0.1\n:7000"); }},
      {"blank in an address", [](auto& p) { p.set_raft_bind("10.0.0.2: 7000"); }},
      {"no port", [](auto& p) { p.set_raft_bind("10.0.0.2"); }},
      {"port 0", [](auto& p) { p.set_raft_bind("[::1]:0"); }},
      {"empty bind", [](auto& p) { p.set_raft_bind(""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "cp");
    fs::remove_all(dir_ / "state");
    if (c.adopted) adopt();
    if (!c.kek_readable) std::ofstream(dir_ / "cp" / "secret-kek.key") << "not base64!";
    auto p = placement();
    c.spoil(p);
    EXPECT_EQ(host().apply(&p), false);
    EXPECT_FALSE(fs::exists(dir_ / "state"));
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(CplaneHostTest, EmptyFingerprintSkipsTheCheckAndAKekFileWithALineEndStillMatches) {
  adopt();
  auto p = placement();
  ASSERT_EQ(host().apply(&p), true);
  EXPECT_NE(slurp(env_file()).find("KOVRA_CPLANE_KEK_FINGERPRINT=\n"), std::string::npos);

  const auto kek_file = dir_ / "cp" / "secret-kek.key";
  std::ofstream(kek_file, std::ios::app) << "\n";
  EXPECT_EQ(host().kek_fingerprint(), kek_fingerprint(kKek));
  auto checked = placement(2, kek_fingerprint(kKek));
  EXPECT_EQ(host().apply(&checked), true);
}

TEST_F(CplaneHostTest, AFileErrorIsReturned) {
  adopt();
  std::ofstream(dir_ / "state") << "a file where the state directory should be";
  auto p = placement();
  auto applied = host().apply(&p);
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().find("state"), std::string::npos) << applied.error();
}

// A systemctl that hangs is killed at the time limit, a failing one is ignored.
TEST_F(CplaneHostTest, SystemctlThatHangsOrFailsDoesNotHoldTheHost) {
  adopt();
  script({{"hang", true}});
  CplaneHost h = host();
  // Long enough for the fake to start and record its call on a loaded machine before it is killed.
  h.systemctl_limit = std::chrono::seconds(2);
  auto p = placement();
  EXPECT_EQ(h.apply(&p), true);
  auto line = json::parse(slurp(dir_ / "systemctl" / "calls.jsonl"));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(line["pid"].get<int>())));  // killed and reaped

  script({{"exit", 1}, {"stderr", "unit not found"}});
  EXPECT_EQ(h.apply(nullptr), true);
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(CplaneHostTest, ReplicaStatusIsReadWhileFreshAndOnlyWithTheMarker) {
  adopt();
  const auto status = dir_ / "cp" / "replica-status.json";
  std::ofstream(status) << R"({"state":"Active","raftId":18446744073709551615,"appliedIndex":42,"version":"1.2",
                               "isLeader":true,"restUrl":"https://cp:8443","extra":[1]})";
  const auto t = mtime_of(status);
  EXPECT_EQ(host().observe(t).state, ReplicaState::Inactive);  // no marker
  EXPECT_TRUE(host().observe(t).adopted);

  auto p = placement();
  ASSERT_EQ(host().apply(&p), true);
  auto fresh = host().observe(t + seconds(60));
  EXPECT_EQ(fresh.state, ReplicaState::Active);
  EXPECT_EQ(fresh.raft_id, UINT64_MAX);
  EXPECT_EQ(fresh.applied_index, 42u);
  EXPECT_EQ(fresh.version, "1.2");
  EXPECT_TRUE(fresh.is_leader);
  EXPECT_EQ(fresh.rest_url, "https://cp:8443");
  EXPECT_EQ(to_facet(fresh).state(), 1);
  EXPECT_TRUE(to_facet(fresh).has_rest_url());

  for (auto at : {t + seconds(61), t - seconds(1)}) {
    auto stale = host().observe(at);
    EXPECT_EQ(stale.state, ReplicaState::Unadopted);
    EXPECT_EQ(stale.raft_id, 0u);
    EXPECT_EQ(stale.version, "");
    EXPECT_EQ(to_facet(stale).state(), 2);
    EXPECT_TRUE(to_facet(stale).has_rest_url());
  }
}

TEST_F(CplaneHostTest, ReplicaStatusFormat) {
  const std::string base = R"("raftId":1,"appliedIndex":2,"version":"v")";
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"{" + base + R"(,"state":"Parked","isLeader":false})", true},
      {"{" + base + R"(,"state":"Parked","isLeader":false}  )" "\n", true},
      {"{" + base + R"(,"state":"Parked"})", false},                           // no isLeader
      {"{" + base + R"(,"state":"active","isLeader":false})", false},          // lower case
      {"{" + base + R"(,"state":"Parked","isLeader":null})", false},
      {R"({"raftId":-1,"appliedIndex":2,"version":"v","state":"Parked","isLeader":false})", false},
      {R"({"raftId":1.5,"appliedIndex":2,"version":"v","state":"Parked","isLeader":false})", false},
      {R"({"raftId":18446744073709551616,"appliedIndex":2,"version":"v","state":"Parked","isLeader":false})", false},
      {R"({"raftId":1,"version":"v","state":"Parked","isLeader":false})", false},  // no appliedIndex
      {"{" + base + R"(,"state":"Parked","isLeader":false,"isLeader":true})", false},
      {"{" + base + R"(,"state":"Parked","isLeader":false}{})", false},
      {"{" + base + R"(,"state":"Parked","isLeader":false,"restUrl":7})", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_replica_status(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->state, ReplicaState::Parked);
      EXPECT_EQ(parsed->rest_url, "");
    }
  }
}

// --- adoption ---

kovra::node::InstallControlPlaneAdoptionRequest sealed_request(const std::string& seal_pubkey, const std::string& kek) {
  auto sealed = kovra::testing::seal_kek(seal_pubkey, kek);
  EXPECT_TRUE(sealed) << sealed.error();
  kovra::node::InstallControlPlaneAdoptionRequest r;
  r.set_ca_cert_pem("CA PEM\n");
  r.set_raft_cert_pem("RAFT CERT PEM\n");
  r.set_sealed_kek(sealed->sealed_kek);
  r.set_seal_ephemeral_pubkey(sealed->ephemeral_pubkey);
  r.set_seal_nonce(sealed->nonce);
  r.set_kek_fingerprint(kovra::testing::kek_fingerprint_of(kek));
  return r;
}

TEST_F(CplaneHostTest, AdoptionRoundTripInstallsTheSet) {
  auto offer = host().begin_adoption(9);
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->seal_pubkey.size(), 32u);
  EXPECT_TRUE(offer->raft_csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  const std::string key_pem = offer->pending.raft_key_pem;
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));

  const std::string kek = "a KEK of any length";
  ASSERT_TRUE(host().install_adoption(std::move(offer->pending), sealed_request(offer->seal_pubkey, kek)));
  const auto tls = dir_ / "cp" / "raft-tls";
  EXPECT_EQ(slurp(tls / "ca.pem"), "CA PEM\n");
  EXPECT_EQ(slurp(tls / "cert.pem"), "RAFT CERT PEM\n");
  EXPECT_EQ(slurp(tls / "key.pem"), key_pem);
  EXPECT_EQ(slurp(dir_ / "cp" / "secret-kek.key"), "YSBLRUsgb2YgYW55IGxlbmd0aA==");
  EXPECT_EQ(mode_of(tls / "ca.pem"), 0644u);
  EXPECT_EQ(mode_of(tls / "cert.pem"), 0644u);
  EXPECT_EQ(mode_of(tls / "key.pem"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "cp" / "secret-kek.key"), 0600u);
  EXPECT_TRUE(host().adopted());
  EXPECT_EQ(host().kek_fingerprint(), kovra::testing::kek_fingerprint_of(kek));
  EXPECT_EQ(std::distance(fs::directory_iterator(tls), {}), 3);  // no temporaries left
}

TEST_F(CplaneHostTest, AdoptionErrorTable) {
  struct Case {
    std::string name;
    std::function<void(kovra::node::InstallControlPlaneAdoptionRequest&, const std::string& earlier_key)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sealed to an earlier key",
       [](auto& r, const std::string& earlier) { r = sealed_request(earlier, "kek"); },
       "the sealed KEK did not authenticate"},
      {"public key of 31 bytes", [](auto& r, auto&) { r.mutable_seal_ephemeral_pubkey()->resize(31); },
       "key agreement failed — the sealing keys do not match"},
      {"nonce of 11 bytes", [](auto& r, auto&) { r.mutable_seal_nonce()->resize(11); }, "bad sealing nonce"},
      {"nonce of 13 bytes", [](auto& r, auto&) { r.mutable_seal_nonce()->push_back('x'); }, "bad sealing nonce"},
      {"sealed KEK of 15 bytes", [](auto& r, auto&) { r.mutable_sealed_kek()->resize(15); },
       "the sealed KEK did not authenticate"},
      {"flipped ciphertext", [](auto& r, auto&) { (*r.mutable_sealed_kek())[0] ^= 1; },
       "the sealed KEK did not authenticate"},
      {"fingerprint mismatch", [](auto& r, auto&) { r.set_kek_fingerprint(std::string(32, '0')); },
       "the unsealed KEK fingerprints as " + kek_fingerprint("kek") + ", the control plane said " +
           std::string(32, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto earlier = host().begin_adoption(1);
    auto offer = host().begin_adoption(1);  // replaces the earlier one
    ASSERT_TRUE(earlier && offer);
    auto request = sealed_request(offer->seal_pubkey, "kek");
    c.spoil(request, earlier->seal_pubkey);
    auto installed = host().install_adoption(std::move(offer->pending), request);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_FALSE(fs::exists(dir_ / "cp"));  // nothing written
  }
  // An empty fingerprint installs whatever authenticates.
  auto offer = host().begin_adoption(1);
  auto request = sealed_request(offer->seal_pubkey, "kek");
  request.clear_kek_fingerprint();
  EXPECT_TRUE(host().install_adoption(std::move(offer->pending), request));
}

TEST_F(CplaneHostTest, LeftoverTemporaryIsNeverReused) {
  fs::create_directories(dir_ / "cp");
  std::ofstream(dir_ / "cp" / "secret-kek.tmp") << "old";
  ::chmod((dir_ / "cp" / "secret-kek.tmp").c_str(), 0644);
  adopt();
  EXPECT_EQ(mode_of(dir_ / "cp" / "secret-kek.key"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "cp" / "secret-kek.tmp"));
}

// A process killed before each step of an installation leaves the old set, or the new
// one once the interrupted installation has been finished (as the next start does).
TEST_F(CplaneHostTest, KillAtEveryStepLeavesTheOldOrTheNewSet) {
  const AdoptionFiles old_set{"old ca\n", "old cert\n", "old key\n", "old kek"};
  const AdoptionFiles new_set{"new ca\n", "new cert\n", "new key\n", "new kek"};
  const std::vector<std::string> steps = {"write ca.pem",  "write cert.pem",  "write key.pem",  "write secret-kek.key",
                                          "commit",        "rename ca.pem",   "rename cert.pem", "rename key.pem",
                                          "rename secret-kek.key", "done"};
  const auto cp = dir_ / "cp";
  auto current = [&]() -> std::optional<AdoptionFiles> {
    const auto tls = cp / "raft-tls";
    AdoptionFiles f{slurp(tls / "ca.pem"), slurp(tls / "cert.pem"), slurp(tls / "key.pem"), ""};
    auto kek = base64_decode_strict(slurp(cp / "secret-kek.key"));
    if (!kek) return std::nullopt;
    f.kek = *kek;
    return f;
  };
  for (bool first_adoption : {false, true}) {
    for (const auto& kill_at : steps) {
      SCOPED_TRACE((first_adoption ? "first adoption, killed before " : "killed before ") + kill_at);
      fs::remove_all(cp);
      if (!first_adoption) {
        ASSERT_TRUE(install_adoption_files(cp, old_set));
      }
      pid_t pid = ::fork();
      if (pid == 0) {
        (void)install_adoption_files(cp, new_set, [&](std::string_view step) {
          if (step == kill_at) ::raise(SIGKILL);
        });
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status));
      (void)finish_interrupted_adoption(cp);
      auto set = current();
      const bool is_old = set && set->ca_pem == old_set.ca_pem && set->cert_pem == old_set.cert_pem &&
                          set->key_pem == old_set.key_pem && set->kek == old_set.kek;
      const bool is_new = set && set->ca_pem == new_set.ca_pem && set->cert_pem == new_set.cert_pem &&
                          set->key_pem == new_set.key_pem && set->kek == new_set.kek;
      const bool is_none = !fs::exists(cp / "raft-tls" / "ca.pem") && !fs::exists(cp / "raft-tls" / "cert.pem") &&
                           !fs::exists(cp / "raft-tls" / "key.pem") && !fs::exists(cp / "secret-kek.key");
      EXPECT_TRUE(first_adoption ? (is_none || is_new) : (is_old || is_new));
      EXPECT_EQ(CplaneHost(cp, dir_ / "state").adopted(), !is_none);
      EXPECT_FALSE(fs::exists(cp / "adoption.commit"));
      EXPECT_FALSE(fs::exists(cp / "secret-kek.tmp"));
    }
  }
}

}  // namespace
}  // namespace kovra::node_agent
