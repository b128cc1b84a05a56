// The control-plane tunnel: candidates, the stored endpoint set, the TLS client set-up,
// the dial loop's order and waits, and sessions against the fake control plane.
#include <gtest/gtest.h>

#include <unistd.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "kovra/node_agent/agent/agent.h"
#include "kovra/base/fs.h"
#include "kovra/node_agent/onboard/keys.h"
#include "kovra/node_agent/tunnel/cplane.h"
#include "kovra/node_agent/tunnel/dialer.h"
#include "kovra/node_agent/tunnel/modes.h"
#include "kovra/node_agent/tunnel/pump.h"
#include "kovra/node_agent/tunnel/session.h"
#include "kovra/testing/fake_cplane.h"
#include "log_capture.h"

namespace kovra::node_agent {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tunnel-" + std::to_string(::getpid()) + "-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(std::string_view name, const std::string& text) { ASSERT_TRUE(kovra::atomic_replace(dir_ / name, text)); }
  fs::path dir_;
};

std::string record(const std::string& addr, uint32_t port, const std::string& extra = "") {
  return R"({"node_id":"n","addr":")" + addr + R"(","hostname":"h","tunnel_port":)" + std::to_string(port) +
         R"(,"routereflector_port":179)" + extra + "}";
}

// A TCP listener on 127.0.0.1 at a port the kernel chose, whose address it sets in `addr`
// (invalid when any step failed).
kovra::UniqueFd loopback_listener(sockaddr_in& addr, int flags = 0) {
  kovra::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return kovra::UniqueFd();
  }
  return fd;
}

TEST(ServerNames, Table) {
  struct Case {
    std::string host;
    std::optional<ServerName::Kind> kind;
  };
  const Case cases[] = {
      {"10.0.0.1", ServerName::Kind::Ip},  {"fd00::5", ServerName::Kind::Ip},   {"cp-1.example", ServerName::Kind::Dns},
      {"a_b.example.", ServerName::Kind::Dns}, {"", std::nullopt},           {"has space", std::nullopt},
      {"-bad.example", std::nullopt},      {"a..b", std::nullopt},           {std::string(64, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto name = parse_server_name(c.host);
    EXPECT_EQ(name.has_value(), c.kind.has_value()) << c.host;
    if (name && c.kind) {
      EXPECT_EQ(name->kind, *c.kind) << c.host;
    }
  }
  EXPECT_EQ(endpoint_host("[fd00::5]:7443"), "fd00::5");
  EXPECT_EQ(endpoint_host("cp:1"), "cp");
  EXPECT_EQ(endpoint_host("cp"), "cp");
}

TEST_F(StateDir, CandidatesTable) {
  const ServerName configured{ServerName::Kind::Dns, "cp.example"};
  auto endpoints = [&](const std::optional<fs::path>& dir) {
    std::vector<std::string> out;
    for (const auto& c : candidates("cp.example:7443", configured, dir)) out.push_back(c.endpoint);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(endpoints(std::nullopt), V{"cp.example:7443"});
  EXPECT_EQ(endpoints(dir_), V{"cp.example:7443"});  // no file

  struct Case {
    std::string file;
    V expected;
  };
  const Case cases[] = {
      // The configured endpoint's text is dropped; the same host written otherwise stays.
      {"[" + record("cp.example", 7443) + "," + record("CP.example", 7443) + "]", {"cp.example:7443", "CP.example:7443"}},
      // Same addr and port once; same addr with another port twice.
      {"[" + record("10.0.0.1", 7443) + "," + record("10.0.0.1", 7443) + "," + record("10.0.0.1", 7444) + "]",
       {"cp.example:7443", "10.0.0.1:7443", "10.0.0.1:7444"}},
      // Brackets stay in the text; unusable names are skipped, each time they occur.
      {"[" + record("[fd00::5]", 7443) + "," + record("", 1) + "," + record("bad host", 1) + "," + record("", 1) + "]",
       {"cp.example:7443", "[fd00::5]:7443"}},
      // Unreadable files fall back to the configured endpoint.
      {"{}", {"cp.example:7443"}},
      {"[" + record("10.0.0.1", 7443) + "] trailing", {"cp.example:7443"}},
  };
  for (const auto& c : cases) {
    write(cplane::kFileName, c.file);
    EXPECT_EQ(endpoints(dir_), c.expected) << c.file;
  }
  // A tunnel port a resolver would wrap (99999 is 34463) is never dialled: the entry is skipped
  // with a warning that names it; the largest port is an address like any other.
  {
    test::LogCapture log;
    write(cplane::kFileName, "[" + record("10.0.0.2", 99999) + "," + record("10.0.0.3", 65535) + "," +
                                 record("10.0.0.4", 65536) + "]");
    EXPECT_EQ(endpoints(dir_), (V{"cp.example:7443", "10.0.0.3:65535"}));
    auto warned = log.lines("skipping control-plane endpoint: its tunnel port is outside 0-65535");
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_NE(warned[0].find("10.0.0.2"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("99999"), std::string::npos) << warned[0];
    EXPECT_NE(warned[1].find("65536"), std::string::npos) << warned[1];
  }
  write(cplane::kFileName, "[" + record("[fd00::5]", 7443) + "]");
  auto list = candidates("cp.example:7443", configured, dir_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].server_name, (ServerName{ServerName::Kind::Ip, "fd00::5"}));
}

TEST_F(StateDir, StoredEndpointSet) {
  using cplane::ControlPlaneEndpoint;
  std::vector<ControlPlaneEndpoint> two{{"a", "10.0.0.1", "cp-a", 7443, 179}, {"b", "[fd00::5]", "cp-b", 7443, 179}};
  cplane::receive(dir_, two);
  auto text = kovra::read_file(dir_ / cplane::kFileName);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[\n  {\n    \"node_id\": \"a\",\n    \"addr\": \"10.0.0.1\",\n    \"hostname\": \"cp-a\",\n    "
            "\"tunnel_port\": 7443,\n    \"routereflector_port\": 179\n  },\n  {\n    \"node_id\": \"b\",\n    "
            "\"addr\": \"[fd00::5]\",\n    \"hostname\": \"cp-b\",\n    \"tunnel_port\": 7443,\n    "
            "\"routereflector_port\": 179\n  }\n]");
  EXPECT_EQ(cplane::load(dir_), two);

  // The same list again leaves the file alone; another order rewrites it.
  auto before = fs::last_write_time(dir_ / cplane::kFileName);
  std::this_thread::sleep_for(milliseconds(20));
  cplane::receive(dir_, two);
  EXPECT_EQ(fs::last_write_time(dir_ / cplane::kFileName), before);
  cplane::receive(dir_, {two[1], two[0]});
  EXPECT_EQ(cplane::load(dir_), (std::vector<ControlPlaneEndpoint>{two[1], two[0]}));

  cplane::receive(dir_, std::vector<ControlPlaneEndpoint>{});
  EXPECT_EQ(kovra::read_file(dir_ / cplane::kFileName).value_or(""), "[]");
  EXPECT_TRUE(cplane::load(dir_).empty());
  cplane::receive(std::nullopt, two);  // only logs
  EXPECT_TRUE(cplane::load(std::nullopt).empty());
}

TEST(StoredEndpointSet, ParseRefusals) {
  const std::string ok = record("a", 1);
  EXPECT_TRUE(cplane::parse("[" + ok + "]  \n"));
  EXPECT_TRUE(cplane::parse("[" + record("a", 1, R"(,"extra":true)") + "]"));
  for (const std::string& bad : std::vector<std::string>{"{}", "[" + ok + "] x", R"([{"node_id":"n","addr":"a","tunnel_port":1,"routereflector_port":2}])",
                          "[" + record("a", 1, R"(,"addr":"b")") + "]", "[" + record("a", 4294967296u - 1) + "]x",
                          R"([{"node_id":"n","addr":"a","hostname":"h","tunnel_port":-1,"routereflector_port":2}])",
                          R"([{"node_id":"n","addr":"a","hostname":"h","tunnel_port":1.5,"routereflector_port":2}])",
                          R"([{"node_id":"n","addr":"a","hostname":"h","tunnel_port":4294967296,"routereflector_port":2}])"}) {
    EXPECT_FALSE(cplane::parse(bad)) << bad;
  }
  EXPECT_TRUE(cplane::parse("[" + record("a", 4294967295u) + "]"));
}

class TlsMaterial : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keys = generate_key_and_csr();
    ASSERT_TRUE(keys);
    key_ = keys->key_pem;
    cert_ = *ca_.sign_csr(keys->csr_pem, "node-1");
  }
  kovra::testing::FakeCa ca_{"test CA"};
  std::string key_, cert_;
};

TEST_F(TlsMaterial, KeyForms) {
  auto other = generate_key_and_csr();
  ASSERT_TRUE(other);
  struct Case {
    std::string ca, chain, key;
    std::optional<std::string> error;  // the exact text, or "*" for any "tunnel TLS config: " error
  };
  const Case cases[] = {
      {ca_.cert_pem(), cert_, key_, std::nullopt},
      {ca_.cert_pem(), cert_, cert_ + key_, std::nullopt},       // certificate then PKCS#8 key
      {ca_.cert_pem(), cert_, key_ + other->key_pem, std::nullopt},  // two keys: the first
      {ca_.cert_pem() + key_, cert_, key_, std::nullopt},        // a key in the CA file is skipped
      {"", cert_, key_, std::nullopt},                           // trusts nothing, but builds
      {ca_.cert_pem(), cert_, cert_, "tunnel TLS config: no private key in key.pem"},
      {ca_.cert_pem(), cert_, other->key_pem, "*"},  // does not match the certificate
      {ca_.cert_pem(), cert_, other->key_pem + key_, "*"},
      {ca_.cert_pem(), "", key_, "*"},
      {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", cert_, key_, "*"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto config = client_config(c.ca, c.chain, c.key);
    if (!c.error) {
      EXPECT_TRUE(config) << i << ": " << (config ? "" : config.error());
    } else {
      ASSERT_FALSE(config) << i;
      if (*c.error == "*") {
        EXPECT_TRUE(config.error().starts_with("tunnel TLS config: ")) << config.error();
      } else {
        EXPECT_EQ(config.error(), *c.error);
      }
    }
  }
}

// The dial loop with scripted attempts: which endpoint each attempt took and the waits.
TEST(DialLoop, RotatesOnFailureAndRedialsAfterACleanEnd) {
  std::vector<Candidate> list{{"a:1", {}}, {"b:1", {}}, {"c:1", {}}};
  std::vector<std::string> dialled;
  std::vector<int64_t> waits;
  std::vector<bool> outcomes{false, false, false, false, false, false, false, true, false, true, true};
  std::stop_source stop;
  DialLoopHooks hooks;
  hooks.candidates = [&] { return list; };
  hooks.attempt = [&](const Candidate& c) -> std::expected<void, std::string> {
    dialled.push_back(c.endpoint);
    bool ok = outcomes[dialled.size() - 1];
    if (dialled.size() == outcomes.size()) stop.request_stop();
    if (ok) return {};
    return std::unexpected(std::string("down"));
  };
  std::vector<std::pair<std::string, int64_t>> warned;
  hooks.failed = [&](const Candidate& c, const std::string&, milliseconds wait) { warned.emplace_back(c.endpoint, wait.count()); };
  hooks.sleep = [&](milliseconds d) {
    waits.push_back(d.count());
    return true;
  };
  run_dial_loop(hooks, DialTiming{}, stop.get_token());
  EXPECT_EQ(dialled, (std::vector<std::string>{"a:1", "b:1", "c:1", "a:1", "b:1", "c:1", "a:1", "b:1", "b:1", "c:1", "c:1"}));
  // Failures wait 1, 2, 4, 8, 16, 30, 30 s; a clean end waits 1 s and resets, so the
  // next failure waits 2 s.
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 1000, 2000, 1000}));
  ASSERT_EQ(warned.size(), 8u);
  EXPECT_EQ(warned[5], (std::pair<std::string, int64_t>{"c:1", 30000}));
}

// A NodeAgentService with unreachable daemons, for sessions.
NodeAgentService test_service() {
  auto daemons = Daemons::connect("http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1");
  HostSample sample;
  sample.cpus = 2;
  sample.memory_total_mib = 1024;
  return NodeAgentService::spawn_with(std::move(*daemons),
                                                  make_identity("node-1", "host-1", std::nullopt, sample), true);
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keys = generate_key_and_csr();
    ASSERT_TRUE(keys);
    key_ = keys->key_pem;
    cert_ = *cp_.ca().sign_csr(keys->csr_pem, "node-1");
  }
  std::shared_ptr<const TlsClientConfig> config() {
    auto c = client_config(cp_.ca().cert_pem(), cert_, key_);
    EXPECT_TRUE(c);
    return *c;
  }
  // One dial, handshake and session in a thread, as the tunnel does it.
  std::jthread session(uint16_t port, SessionTiming timing, std::expected<void, std::string>& result) {
    return std::jthread([this, port, timing, &result](std::stop_token stop) {
      auto deadline = Clock::now() + milliseconds(5000);
      auto fd = dial_tcp("127.0.0.1:" + std::to_string(port), deadline, stop);
      if (!fd) {
        result = std::unexpected(fd.error());
        return;
      }
      auto stream = tls_connect(std::move(*fd), *config(), {ServerName::Kind::Ip, "127.0.0.1"}, deadline, stop);
      if (!stream) {
        result = std::unexpected(stream.error());
        return;
      }
      auto clock = &service_.activity();
      result = serve_one_watched("mTLS", std::move(*stream), service_.grpc_service(),
                                 [clock] { return clock->start() + milliseconds(clock->last_ms()); }, timing, stop);
    });
  }
  kovra::testing::FakeCplane cp_;
  std::string key_, cert_;
  NodeAgentService service_ = test_service();
};

TEST_F(Sessions, MutualTlsSessionServesNodeAgentAndEndsCleanlyWhenClosed) {
  auto port = cp_.listen({});
  std::expected<void, std::string> result = std::unexpected(std::string("not run"));
  {
    auto t = session(port, SessionTiming{}, result);
    ASSERT_TRUE(cp_.wait_sessions(1, milliseconds(10000)));
    auto id = cp_.identify();
    ASSERT_TRUE(id) << id.error().error_message();
    EXPECT_EQ(id->node_id(), "node-1");
    EXPECT_EQ(cp_.sessions()[0].peer_common_name, "node-1");
    auto health = cp_.health_check();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->applied_generation(), 0u);
    ASSERT_TRUE(cp_.close_session());
  }
  EXPECT_TRUE(result) << result.error();
}

TEST_F(Sessions, HandshakeFailures) {
  struct Case {
    kovra::testing::ListenerOptions options;
    std::string contains;
  };
  using L = kovra::testing::ListenerOptions;
  const Case cases[] = {
      {{L::Mode::Mtls, L::Cert::WrongName}, "tunnel TLS handshake: "},
      {{L::Mode::Mtls, L::Cert::WrongCa}, "tunnel TLS handshake: "},
      {{L::Mode::CloseAtOnce, L::Cert::Good}, "tunnel TLS handshake: "},
  };
  for (const auto& c : cases) {
    auto port = cp_.listen(c.options);
    std::expected<void, std::string> result;
    session(port, SessionTiming{}, result).join();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.contains), std::string::npos) << result.error();
  }
  EXPECT_TRUE(cp_.sessions().empty());

  // A black-holed peer: the handshake's time limit ends the attempt.
  auto port = cp_.listen({L::Mode::Stall, L::Cert::Good});
  auto fd = dial_tcp("127.0.0.1:" + std::to_string(port), Clock::now() + milliseconds(5000));
  ASSERT_TRUE(fd);
  auto stream = tls_connect(std::move(*fd), *config(), {ServerName::Kind::Ip, "127.0.0.1"}, Clock::now() + milliseconds(300));
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().starts_with("tunnel TLS handshake: timed out")) << stream.error();

  // An IPv6 address is dialled with or without its brackets.
  kovra::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  if (::bind(v6.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(v6.get(), 4) == 0 &&
      ::getsockname(v6.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    auto p = std::to_string(ntohs(a.sin6_port));
    for (const std::string& endpoint : {"::1:" + p, "[::1]:" + p}) {
      auto dialled = dial_tcp(endpoint, Clock::now() + milliseconds(2000));
      EXPECT_TRUE(dialled) << endpoint << ": " << (dialled ? "" : dialled.error());
    }
  }

  auto refused = dial_tcp("127.0.0.1:1", Clock::now() + milliseconds(2000));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("dial 127.0.0.1:1: ")) << refused.error();

  // A port that a resolver would wrap onto a listener (P + 65536 is P) or no port at all: refused
  // with the address named, and nothing is connected.
  sockaddr_in b{};
  kovra::UniqueFd v4 = loopback_listener(b, SOCK_NONBLOCK);
  ASSERT_TRUE(v4);
  const std::string wrapped = "127.0.0.1:" + std::to_string(ntohs(b.sin_port) + 65536);
  for (const std::string& endpoint : {wrapped, std::string("127.0.0.1"), std::string("127.0.0.1:")}) {
    auto dialled = dial_tcp(endpoint, Clock::now() + milliseconds(2000));
    ASSERT_FALSE(dialled) << endpoint;
    EXPECT_TRUE(dialled.error().starts_with("dial " + endpoint + ": \"" + endpoint + "\": ")) << dialled.error();
  }
  EXPECT_LT(::accept(v4.get(), nullptr, nullptr), 0) << "the wrapped port was dialled";
}

TEST_F(Sessions, ClientCertificateOfAnotherCaIsRefusedByThePeer) {
  kovra::testing::FakeCa other("other CA");
  auto keys = generate_key_and_csr();
  key_ = keys->key_pem;
  cert_ = *other.sign_csr(keys->csr_pem, "stranger");
  auto port = cp_.listen({});
  std::expected<void, std::string> result;
  session(port, SessionTiming{}, result).join();
  ASSERT_FALSE(result);  // TLS 1.3: the refusal arrives after the client's handshake
  EXPECT_TRUE(cp_.sessions().empty());
}

TEST_F(Sessions, IdleSessionIsClosedByTheWatchdogWhileACallKeepsItOpen) {
  cp_.set_script({false, false, milliseconds(0)});  // silent
  auto port = cp_.listen({});
  // One call at about 1 s of a 4 s bound: room for a loaded machine to deliver it in time.
  SessionTiming timing{milliseconds(100), milliseconds(4000), milliseconds(500)};
  std::expected<void, std::string> result;
  auto started = Clock::now();
  Clock::time_point last_call;
  {
    auto t = session(port, timing, result);
    ASSERT_TRUE(cp_.wait_sessions(1, milliseconds(10000)));
    std::this_thread::sleep_for(milliseconds(1000));
    // Taken before the call: the session sees the call somewhere between here and its answer.
    last_call = Clock::now();
    ASSERT_TRUE(cp_.health_check());
    auto info = cp_.wait_end(1, milliseconds(20000));
    ASSERT_TRUE(info);
  }
  ASSERT_FALSE(result);
  // The idle time is told in whole seconds: the bound's, or more when the watchdog's tick came late.
  const std::string head = "mTLS tunnel session produced no inbound call for ";
  const std::string tail = "s of a 4s bound — it is attached but unserviced; closed it so the dial loop rotates (#180)";
  ASSERT_TRUE(result.error().starts_with(head)) << result.error();
  size_t digits = 0;
  const int idle_s = std::stoi(result.error().substr(head.size()), &digits);
  EXPECT_GE(idle_s, 4) << result.error();
  EXPECT_TRUE(result.error().substr(head.size() + digits).starts_with(tail)) << result.error();
  // Closed only after the bound passed since the last call, not since the start.
  EXPECT_GE(Clock::now() - last_call, milliseconds(4000));
  EXPECT_GE(Clock::now() - started, milliseconds(5000));
}

// A background task that fails ends the serving mode with an error naming it, after an
// ERROR line: the process then exits 1 and its service manager restarts it, instead of a
// node that answers Identify and HealthCheck while nothing levels or ships anything.
TEST(ServingModes, AFailedBackgroundTaskEndsTheModeWithItsName) {
  struct Case {
    std::string task;
    bool loop_throws;
  };
  for (const Case& c : {Case{"reconcile", true}, Case{"log-shipper", false}}) {
    test::LogCapture log;
    auto out_of_order = [] { throw std::runtime_error("out of order"); };
    AgentParts parts;
    if (c.loop_throws) {
      parts.reconcile_loop = [=](ReconcileLoopContext) { out_of_order(); };
    } else {
      parts.reconcile_loop = [](ReconcileLoopContext ctx) { (void)sleep_for(std::chrono::hours(1), ctx.stop); };
      parts.log_shipper = [=](LogShipperContext) { out_of_order(); };
    }
    // Nothing answers at these addresses: the mode keeps dialling until it is stopped.
    auto daemons = Daemons::connect("http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1");
    ASSERT_TRUE(daemons);
    // Should the mode go on serving, it is stopped from outside after a while.
    std::stop_source outside;
    std::jthread guard([&](std::stop_token st) {
      if (sleep_for(std::chrono::seconds(20), st)) outside.request_stop();
    });
    const auto started = Clock::now();
    auto result = run_tunnel(std::move(*daemons), "127.0.0.1:1", "node-1", true, std::move(parts), TunnelTiming{},
                             outside.get_token());
    guard.request_stop();
    ASSERT_FALSE(result) << c.task << ": the mode went on serving";
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << c.task;
    EXPECT_EQ(result.error().report(), "Error: the " + c.task + " task failed\n\nCaused by:\n    out of order\n");
    auto lines = log.lines("a background task failed; ending the node so that it is restarted");
    ASSERT_EQ(lines.size(), 1u) << c.task;
    EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"" + c.task + "\""), std::string::npos) << lines[0];
  }
}

// Whether `done` holds within `limit`, polled.
template <typename F>
bool within(milliseconds limit, F&& done) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

const char* end_name(Pump::End end) {
  switch (end) {
    case Pump::End::Running: return "running";
    case Pump::End::PeerClosed: return "peer closed";
    case Pump::End::LocalClosed: return "local closed";
    case Pump::End::Failed: return "failed";
    case Pump::End::Stopped: return "stopped";
  }
  return "?";
}

int queued(int fd, unsigned long request) {
  int n = -1;
  return ::ioctl(fd, request, &n) == 0 ? n : -1;
}

// The control plane ends its connection in order (TLS close_notify, then the end of its
// socket) while bytes the node sent are still unread on its side, so its kernel resets the
// connection; gRPC then has more bytes for it, and the pump's write meets the reset. That
// is the peer's close, not a transport failure: the dial loop redials the same endpoint
// without a warning. A peer that resets with no orderly end stays a failure.
//
// The test plays gRPC on the pump's local end and reads nothing there, while the peer sends
// more than that end holds: the pump stops reading the connection before it reaches the
// peer's end, so its write comes first, whatever the scheduling.
TEST(Pump, AnOrderlyCloseThatResetsTheNodesLastBytesEndsAsThePeersClose) {
  kovra::testing::FakeCa ca("pump test CA");
  const auto server = ca.issue_server({"127.0.0.1"});
  auto keys = generate_key_and_csr();
  ASSERT_TRUE(keys);
  auto client = client_config(ca.cert_pem(), *ca.sign_csr(keys->csr_pem, "node-1"), keys->key_pem);
  ASSERT_TRUE(client) << client.error();

  // What the pump's local end holds while nobody reads it, with the pump's record-sized sends.
  size_t local_holds = 0;
  {
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp), 0);
    kovra::UniqueFd a(sp[0]), b(sp[1]);
    const std::string chunk(16384, 'c');
    for (ssize_t n; (n = ::send(a.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;) local_holds += n;
  }
  // More than the local end holds (so the pump cannot read up to the peer's end), little
  // enough for the node's socket to take the rest with the peer's end behind it.
  const size_t peer_sends = local_holds + 128 * 1024;

  struct Case {
    const char* name;
    bool tls;
    bool orderly;
    Pump::End end;
  };
  const Case cases[] = {
      {"plain, orderly", false, true, Pump::End::PeerClosed},
      {"TLS, orderly", true, true, Pump::End::PeerClosed},
      {"TLS, reset without close_notify", true, false, Pump::End::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_in addr{};
    kovra::UniqueFd listener = loopback_listener(addr);
    ASSERT_TRUE(listener);
    kovra::UniqueFd node_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int room = 512 * 1024;  // room for what the pump leaves unread, whatever the defaults
    ::setsockopt(node_fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ASSERT_EQ(::connect(node_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    kovra::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer);
    timeval bound{20, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::fcntl(node_fd.get(), F_SETFL, ::fcntl(node_fd.get(), F_GETFL) | O_NONBLOCK);
    const int node_socket = node_fd.get();

    std::unique_ptr<Stream> stream;
    SslPtr peer_tls;
    if (c.tls) {
      SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
      BioPtr cert_bio(BIO_new_mem_buf(server.cert_pem.data(), static_cast<int>(server.cert_pem.size())));
      BioPtr key_bio(BIO_new_mem_buf(server.key_pem.data(), static_cast<int>(server.key_pem.size())));
      X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
      PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
      ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.get()), 1);
      ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), 1);
      peer_tls.reset(SSL_new(ctx.get()));
      ASSERT_TRUE(attach_socket(peer_tls.get(), peer.get()));
      int accepted = 0;
      std::jthread handshake([&] { accepted = SSL_accept(peer_tls.get()); });
      auto connected = tls_connect(std::move(node_fd), **client, {ServerName::Kind::Ip, "127.0.0.1"},
                                   Clock::now() + milliseconds(20000), {});
      handshake.join();
      ASSERT_TRUE(connected) << connected.error();
      ASSERT_EQ(accepted, 1);
      stream = std::move(*connected);
    } else {
      stream = plain_stream(std::move(node_fd));
    }

    kovra::UniqueFd local;
    auto started = Pump::start(std::move(stream), local);
    ASSERT_TRUE(started) << started.error();
    std::unique_ptr<Pump> pump = std::move(*started);

    // Bytes of the node's that the peer leaves unread: its close resets the connection.
    ASSERT_EQ(::send(local.get(), "hello", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(within(milliseconds(20000), [&] { return queued(peer.get(), FIONREAD) > 0; }));
    const std::string chunk(16384, 'p');
    for (size_t sent = 0; sent < peer_sends; sent += chunk.size()) {
      ASSERT_EQ(c.tls ? SSL_write(peer_tls.get(), chunk.data(), static_cast<int>(chunk.size()))
                      : ::send(peer.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(chunk.size()));
    }
    if (c.orderly) {
      if (c.tls) {
        ASSERT_EQ(SSL_shutdown(peer_tls.get()), 0);  // close_notify sent, the answer not awaited
      }
      ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
      // Everything sent, the end included, has reached the node's socket.
      ASSERT_TRUE(within(milliseconds(20000), [&] { return queued(peer.get(), SIOCOUTQ) == 0; }));
    }
    peer_tls.reset();
    peer.reset();  // with the node's bytes unread: a reset
    ASSERT_TRUE(within(milliseconds(20000), [&] {
      pollfd p{node_socket, 0, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
    }));

    // gRPC's next bytes for the peer.
    ASSERT_EQ(::send(local.get(), "world", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(pump->wait_until(Clock::now() + milliseconds(20000)));
    EXPECT_STREQ(end_name(pump->end()), end_name(c.end)) << pump->error();
  }
}

TEST(IdleText, RoundsToWholeSeconds) {
  EXPECT_EQ(idle_close_text("inverted", milliseconds(31400), milliseconds(30000)),
            "inverted tunnel session produced no inbound call for 31s of a 30s bound — it is attached but unserviced; "
            "closed it so the dial loop rotates (#180)");
}

}  // namespace
}  // namespace kovra::node_agent
