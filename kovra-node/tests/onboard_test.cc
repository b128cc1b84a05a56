// Onboarding: the token, CA pinning, one exchange against the fake control plane, the
// identity files and the renewal swap under kill -9.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kovra/base/fs.h"
#include "kovra/node_agent/onboard/bootstrap.h"
#include "kovra/node_agent/onboard/identity.h"
#include "kovra/node_agent/onboard/keys.h"
#include "kovra/node_agent/onboard/onboarding.h"
#include "kovra/node_agent/onboard/token.h"
#include "kovra/testing/fake_cplane.h"

namespace kovra::node_agent {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(Token, FingerprintTable) {
  struct Case {
    std::string token;
    std::optional<std::string> fingerprint;
  };
  const Case cases[] = {
      {"kovra_ob_", std::nullopt},
      {"kovra_ob_abc", std::nullopt},
      {"kovra_ob_abc.def", std::nullopt},
      {"KOVRA_ob_a.b.fp", std::nullopt},
      {"kovra_ot_a.b.fp", std::nullopt},
      {"kovra_ob_..fp", "fp"},
      {"kovra_ob_a.b.", std::nullopt},
      {"kovra_ob_a.b.c.d.e", "c.d.e"},
      {"kovra_ob_id.secret.AbC-_x", "AbC-_x"},
      {"kovra_o", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_fingerprint(c.token), c.fingerprint) << c.token;
  // One constant behind the parser and the texts that show the form.
  EXPECT_EQ(kTokenPrefix.size(), 9u);
  EXPECT_EQ(token_form(), "kovra_ob_<id>.<secret>.<fingerprint>");
  EXPECT_EQ(describe(BootstrapErrorKind::BadToken),
            "malformed onboarding token (expected kovra_ob_<id>.<secret>.<fingerprint>)");
}

TEST(Token, PemToDer) {
  const std::string unix_pem = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29y\nbGQ=\n-----END CERTIFICATE-----\n";
  const std::string dos_pem = "-----BEGIN CERTIFICATE-----\r\naGVsbG8gd29y\r\nbGQ=\r\n-----END CERTIFICATE-----\r\n";
  EXPECT_EQ(pem_to_der(unix_pem), "hello world");
  EXPECT_EQ(pem_to_der(dos_pem), "hello world");
  EXPECT_EQ(pem_to_der("-----BEGIN X-----\n-----END X-----"), "");  // no body: zero bytes
  EXPECT_EQ(pem_to_der("-----BEGIN X-----\naGVsbG8gd29y \n-----END X-----"), std::nullopt);  // trailing space
  EXPECT_EQ(pem_to_der("-----BEGIN X-----\nbGQ\n-----END X-----"), std::nullopt);            // padding missing
  EXPECT_EQ(pem_to_der("-----BEGIN X-----\nbGR=\n-----END X-----"), std::nullopt);           // unused bits set
  EXPECT_EQ(pem_to_der("aGVsbG8gd29ybGQ="), "hello world");  // a final line without "\n" counts
}

TEST(Token, CaFingerprint) {
  // base64url of SHA-256("").
  EXPECT_EQ(ca_fingerprint(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  for (const std::string& in : std::vector<std::string>{"a", "ab", "abc", std::string(1000, 'x')}) {
    auto fp = ca_fingerprint(in);
    EXPECT_EQ(fp.size(), 43u);
    EXPECT_EQ(fp.find_first_of("=+/"), std::string::npos);
  }
  kovra::testing::FakeCa ca("test CA");
  EXPECT_EQ(ca_fingerprint(*pem_to_der(ca.cert_pem())), ca.fingerprint());
}

TEST(Keys, RequestsAreSignedByTheirKeyAndCertificatesMatchOnlyTheirKey) {
  auto a = generate_key_and_csr();
  auto b = generate_key_and_csr();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(a->csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  kovra::testing::FakeCa ca("test CA");
  auto cert = ca.sign_csr(a->csr_pem, "n1");
  ASSERT_TRUE(cert) << cert.error();
  EXPECT_EQ(certificate_matches_key(*cert, a->key_pem), true);
  EXPECT_EQ(certificate_matches_key(*cert, b->key_pem), false);
  EXPECT_FALSE(certificate_matches_key("not a certificate", a->key_pem));
}

class Exchange : public ::testing::Test {
 protected:
  std::expected<OnboardingResult, BootstrapError> run(const std::string& token) {
    return bootstrap::run(endpoint(), token, {"host-1", "10.0.0.9", "0.14.17"}, fixed(milliseconds(10000)));
  }
  std::string endpoint() { return "127.0.0.1:" + std::to_string(cp_.bootstrap_port()); }
  // The same limit for every request.
  static RequestBudget fixed(milliseconds limit) { return {std::chrono::steady_clock::now(), limit}; }
  kovra::testing::FakeCplane cp_;
};

TEST_F(Exchange, RedeemsATokenAndPinsTheCa) {
  cp_.set_tunnel_endpoint("127.0.0.1:7443");
  auto result = run(cp_.issue_token());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->node_id, "node-1");
  EXPECT_EQ(result->cluster, "test-cluster");
  EXPECT_EQ(result->ca_pem, cp_.ca().cert_pem());
  EXPECT_EQ(result->tunnel_endpoint, "127.0.0.1:7443");
  EXPECT_EQ(result->cert_not_after, 1900000000);
  EXPECT_EQ(certificate_matches_key(result->cert_pem, result->key_pem), true);
  auto body = nlohmann::json::parse(cp_.last_redeem_body());
  EXPECT_EQ(body.dump(), nlohmann::json::parse(R"({"csrPem":)" + nlohmann::json(body["csrPem"]).dump() +
                                               R"(,"host":{"address":"10.0.0.9","agentVersion":"0.14.17","hostname":"host-1"}})")
                             .dump());
}

TEST_F(Exchange, FingerprintMismatchSendsNoRedeem) {
  kovra::testing::FakeCa impostor("impostor");
  cp_.set_ca_answer(impostor.cert_pem());
  auto result = run(cp_.issue_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), BootstrapErrorKind::FingerprintMismatch);
  EXPECT_EQ(cp_.ca_requests(), 1);
  EXPECT_EQ(cp_.redeem_requests(), 0);

  cp_.set_ca_answer("not PEM at all!");
  result = run(cp_.issue_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "could not parse the fetched CA PEM");
  EXPECT_EQ(cp_.redeem_requests(), 0);
}

TEST_F(Exchange, MalformedTokenMakesNoRequestAndIsNotEchoed) {
  for (std::string token : std::vector<std::string>{"kovra_ot_a.b.c", "kovra_ob_secretvalue", "kovra_ob_a.b.fp\r\nX-Injected: 1"}) {
    auto result = run(token);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), BootstrapErrorKind::BadToken);
    EXPECT_EQ(result.error().message().find("secretvalue"), std::string::npos);
  }
  EXPECT_EQ(cp_.ca_requests(), 0);
}

TEST_F(Exchange, RedeemAnswersThatDoNotParseAreHttpErrors) {
  const std::string base = R"("nodeId":"n","cluster":"c","clientCertPem":"x","tunnelEndpoint":"h:1")";
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"{" + base + R"(,"certNotAfter":5})", true},
      {"{" + base + R"(,"certNotAfter":-5,"extra":[1,2]})", true},
      {"{" + base + "}", false},
      {"{" + base + R"(,"certNotAfter":5.0})", false},
      {"{" + base + R"(,"certNotAfter":"5"})", false},
      {"{" + base + R"(,"certNotAfter":5,"nodeId":"again"})", false},
      {"{" + base + R"(,"certNotAfter":5,"status":7})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    cp_.set_redeem_answer(c.body);
    auto result = run(cp_.issue_token());
    EXPECT_EQ(result.has_value(), c.ok) << c.body;
    if (!result) {
      EXPECT_EQ(result.error().kind(), BootstrapErrorKind::Http) << c.body;
      EXPECT_TRUE(result.error().message().starts_with("http: ")) << result.error().message();
    }
  }
  cp_.set_redeem_answer(R"({"error":"no"})", 403);
  auto result = run(cp_.issue_token());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("403"), std::string::npos) << result.error().message();
}

TEST_F(Exchange, UnreachableEndpointIsAnHttpError) {
  auto result = bootstrap::run("127.0.0.1:1", cp_.issue_token(), {"h", "", "0.14.17"}, fixed(milliseconds(5000)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), BootstrapErrorKind::Http);
}

TEST_F(Exchange, OversizedCaAnswerIsRefusedBeforePinning) {
  cp_.set_ca_answer(std::string(kMaxCaBytes + 1, 'A'));
  auto result = run(cp_.issue_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), BootstrapErrorKind::Http);
  EXPECT_EQ(cp_.redeem_requests(), 0);
}

// The redeem request gets what is left of the time when it starts, not what was left
// when the exchange started: a slow CA answer shortens it.
TEST_F(Exchange, EachRequestIsBoundedByTheTimeLeftWhenItStarts) {
  cp_.set_answer_delays(milliseconds(1500), milliseconds(20000));
  const RequestBudget budget{std::chrono::steady_clock::now() + milliseconds(3000), milliseconds(200)};
  auto result = bootstrap::run(endpoint(), cp_.issue_token(), {"h", "", "0.14.17"}, budget);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), BootstrapErrorKind::Http);
  const std::string text = result.error().message();
  auto at = text.find("timed out after ");
  ASSERT_NE(at, std::string::npos) << text;
  // About 1.5 s of the 3 s were left; the whole 3 s again would be the fault.
  EXPECT_LT(std::stol(text.substr(at + 16)), 2500) << text;
  EXPECT_EQ(cp_.redeem_requests(), 1);
}

// The join loop with a fake clock: attempts until the deadline, waits 1 s doubling to 15 s.
TEST(JoinLoop, RetriesUntilTheDeadlineWithCappedDoublingWaits) {
  struct Case {
    milliseconds timeout;
    int succeed_at;  // attempt number that succeeds; 0: none
    std::vector<int64_t> sleeps;
    bool ok;
  };
  const Case cases[] = {
      {milliseconds(0), 0, {}, false},  // --join-timeout 0: one attempt
      {milliseconds(20000), 0, {1000, 2000, 4000, 8000, 15000}, false},
      {milliseconds(60000), 3, {1000, 2000}, true},
  };
  for (const auto& c : cases) {
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<int64_t> sleeps;
    std::vector<int64_t> limits;
    int attempts = 0;
    JoinHooks hooks;
    hooks.now = [&] { return now; };
    hooks.sleep = [&](milliseconds d) {
      sleeps.push_back(d.count());
      now += d;
      return true;
    };
    hooks.attempt = [&](milliseconds left) -> std::expected<void, ErrorChain> {
      limits.push_back(left.count());
      now += milliseconds(10);  // an attempt takes a little time
      if (++attempts == c.succeed_at) return {};
      return std::unexpected(ErrorChain("onboarding bootstrap", {"http: refused"}));
    };
    auto r = join_loop(hooks, c.timeout);
    EXPECT_EQ(r.has_value(), c.ok) << c.timeout.count();
    EXPECT_EQ(sleeps, c.sleeps) << c.timeout.count();
    ASSERT_FALSE(limits.empty());
    EXPECT_EQ(limits.front(), c.timeout.count());  // the first attempt gets all the time there is
    if (!r) {
      EXPECT_EQ(r.error().message(), "onboarding bootstrap");
    }
  }
}

class IdentityDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("identity-" + std::to_string(::getpid()) + "-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(std::string_view name) { return kovra::read_file(dir_ / name).value_or("<missing>"); }
  fs::path dir_;
};

TEST_F(IdentityDir, SecretFileIsNarrowedTo0600) {
  {
    std::ofstream(dir_ / "key.pem") << "old";
  }
  fs::permissions(dir_ / "key.pem", fs::perms(0644));
  ASSERT_TRUE(write_secret_file(dir_ / "key.pem", "new"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read("key.pem"), "new");
}

// A swap killed after each of its steps leaves key.pem and cert.pem a matching pair
// once the interrupted swap is finished or discarded.
TEST_F(IdentityDir, SwapKilledAtEveryStepLeavesAMatchingPair) {
  kovra::testing::FakeCa ca("test CA");
  auto old_keys = generate_key_and_csr();
  auto new_keys = generate_key_and_csr();
  ASSERT_TRUE(old_keys && new_keys);
  auto old_cert = ca.sign_csr(old_keys->csr_pem, "n");
  auto new_cert = ca.sign_csr(new_keys->csr_pem, "n");
  ASSERT_TRUE(old_cert && new_cert);

  for (int kill_at = 0; kill_at <= static_cast<int>(SwapStep::CertRenamed); ++kill_at) {
    ASSERT_TRUE(write_secret_file(dir_ / "key.pem", old_keys->key_pem));
    ASSERT_TRUE(write_public_file(dir_ / "cert.pem", *old_cert));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)swap_identity(dir_, new_keys->key_pem, *new_cert, [&](SwapStep s) {
        if (static_cast<int>(s) == kill_at) ::kill(::getpid(), SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "step " << kill_at;
    finish_interrupted_swap(dir_);
    EXPECT_EQ(certificate_matches_key(read("cert.pem"), read("key.pem")), true) << "killed after step " << kill_at;
    bool renewed = read("key.pem") == new_keys->key_pem;
    EXPECT_EQ(renewed, kill_at >= static_cast<int>(SwapStep::KeyRenamed)) << "killed after step " << kill_at;
    EXPECT_FALSE(fs::exists(dir_ / kStagedKeyFile));
    EXPECT_FALSE(fs::exists(dir_ / kStagedCertFile));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace kovra::node_agent
