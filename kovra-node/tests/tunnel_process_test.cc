// kovra-node as a process against the kovra-fake-cplane process: onboarding, the
// mutual-TLS tunnel (rotation, waits, idle close, clean redial, time limit), renewal,
// the plain development tunnel, an intermediate issuing CA and the structured log output.
// Tunnel time settings run scaled down through their KOVRA_TUNNEL_* variables.
#include <sstream>

#include "tunnel_process_fixture.h"

namespace kovra::node_agent::test {
namespace {

// The lines of `text` that are not one JSON object each.
std::vector<std::string> unstructured_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!json::parse(line, nullptr, false).is_object()) out.push_back(line);
  }
  return out;
}

std::string target_of(const json& line) { return line.value("target", ""); }

// The control plane's certificates come from an intermediate CA below a root.
class IntermediateCa : public TunnelProcess {
 protected:
  std::vector<std::string> cplane_args() const override { return {"--intermediate-ca"}; }
};

TEST_F(TunnelProcess, OnboardThenServeTheControlPlaneOverMutualTls) {
  auto port = listen();
  // A key.pem left by an earlier attempt, readable by all.
  std::ofstream(state_ / "key.pem") << "old";
  fs::permissions(state_ / "key.pem", fs::perms(0644));
  ASSERT_EQ(onboard(), 0) << last_err_;
  EXPECT_NE(last_out_.find("onboarded as node-1 in cluster test-cluster → tunnel 127.0.0.1:" + std::to_string(port) +
                           " (key/cert/ca persisted to " + state_.string() + ")"),
            std::string::npos)
      << last_out_;
  for (auto name : {"key.pem", "cert.pem", "ca.pem", "state.toml"}) EXPECT_TRUE(fs::exists(state_ / name)) << name;
  struct stat st {};
  ASSERT_EQ(::stat((state_ / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(state_ / "ca.pem"), cp_->hello()["ca_pem"].get<std::string>());
  EXPECT_EQ(slurp(state_ / "state.toml"),
            "node_id = \"node-1\"\ncluster = \"test-cluster\"\ntunnel_endpoint = \"127.0.0.1:" + std::to_string(port) +
                "\"\ncert_not_after = 1900000000\n");

  // Onboarded already: no request, no token needed.
  auto requests = cmd({{"op", "stats"}})["ca_requests"];
  NodeProcess again(dir_, {"--bootstrap", "127.0.0.1:1", "--onboard-only", "--state-dir", state_.string()}, {});
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(log_lines(again.out(), "identity already present; skipping token redeem").size(), 1u);
  EXPECT_EQ(cmd({{"op", "stats"}})["ca_requests"], requests);

  // The default mode dials the control plane and serves NodeAgent on the connection.
  // Without garbage collection, whose failures end a pass, every daemon being
  // unreachable is soft.
  auto node = tunnel({}, {"--no-gc"});
  int first = session_id(1);
  auto id = cmd({{"op", "identify"}});
  EXPECT_EQ(id["node_id"], "node-1");
  EXPECT_EQ(id["agent_version"], "0.14.17");
  EXPECT_EQ(cmd({{"op", "stats"}})["sessions"][0]["peer"], "node-1");
  EXPECT_EQ(node->wait_log("TLS handshake negotiated", 1).size(), 1u);

  // An assignment's control-plane endpoints reach control-plane.json.
  json assignment = {{"generation", "3"},
                     {"leader_term", "1"},
                     {"control_plane_nodes", {{{"node_id", "cp-1"}, {"addr", "10.1.0.1"}, {"hostname", "cp-1"}, {"tunnel_port", 7443}, {"routereflector_port", 179}}}}};
  auto ack = cmd({{"op", "push"}, {"assignment", assignment}});
  EXPECT_EQ(ack["generation"], "3");
  EXPECT_EQ(json::parse(slurp(state_ / "control-plane.json")),
            json::parse(R"([{"node_id":"cp-1","addr":"10.1.0.1","hostname":"cp-1","tunnel_port":7443,"routereflector_port":179}])"));
  // The reconcile loop levels it and announces it.
  auto deadline = Clock::now() + milliseconds(15000);
  while (cmd({{"op", "health"}}).value("applied_generation", "0") != "3" && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(cmd({{"op", "health"}}).value("applied_generation", "0"), "3");

  // Renewal: refusals first, the old pair untouched, then a real renewal.
  const std::string old_key = slurp(state_ / "key.pem"), old_cert = slurp(state_ / "cert.pem");
  auto refused = cmd({{"op", "install_cert"}, {"cert_pem", old_cert}});
  EXPECT_EQ(refused["code"], 9);  // FAILED_PRECONDITION
  EXPECT_EQ(refused["message"], "no pending renewal — call RenewCert first");
  auto first_csr = cmd({{"op", "renew_cert"}})["csr_pem"].get<std::string>();
  auto second_csr = cmd({{"op", "renew_cert"}})["csr_pem"].get<std::string>();
  auto stale = cmd({{"op", "sign"}, {"csr_pem", first_csr}, {"cn", "node-1"}})["cert_pem"].get<std::string>();
  auto stale_install = cmd({{"op", "install_cert"}, {"cert_pem", stale}});
  EXPECT_EQ(stale_install["code"], 3);  // INVALID_ARGUMENT; the key stays pending
  EXPECT_EQ(slurp(state_ / "key.pem"), old_key);
  EXPECT_EQ(slurp(state_ / "cert.pem"), old_cert);
  auto fresh = cmd({{"op", "sign"}, {"csr_pem", second_csr}, {"cn", "node-1"}})["cert_pem"].get<std::string>();
  EXPECT_EQ(cmd({{"op", "install_cert"}, {"cert_pem", fresh}})["code"], 0);
  EXPECT_EQ(slurp(state_ / "cert.pem"), fresh);
  EXPECT_NE(slurp(state_ / "key.pem"), old_key);
  EXPECT_EQ(certificate_matches_key(slurp(state_ / "cert.pem"), slurp(state_ / "key.pem")), true);

  // SIGTERM ends the tunnel and the process cleanly.
  EXPECT_EQ(node->terminate(), 0) << node->err();
  auto ended = cmd({{"op", "wait_end"}, {"id", first}, {"timeout_ms", 10000}});
  EXPECT_FALSE(ended["open"].get<bool>());
}

TEST_F(TunnelProcess, OnboardingFailures) {
  // An answer with a bad expiry type: the attempt fails and writes nothing.
  cmd({{"op", "redeem_answer"},
       {"body", R"({"nodeId":"n","cluster":"c","clientCertPem":"x","tunnelEndpoint":"h:1","certNotAfter":"soon"})"}});
  EXPECT_EQ(onboard({"--join-timeout", "0"}), 1);
  EXPECT_NE(last_err_.find("Error: onboarding bootstrap"), std::string::npos) << last_err_;
  EXPECT_NE(last_err_.find("http: "), std::string::npos) << last_err_;
  EXPECT_TRUE(fs::is_empty(state_));
  EXPECT_TRUE(log_lines(last_out_, "join attempt failed").empty());  // one attempt, no retry

  // A malformed token: the form is named, the token not echoed.
  std::ofstream(dir_ / "bad-token") << "kovra_ot_topsecret.x.y";
  NodeProcess node(dir_, {"--bootstrap", "127.0.0.1:1", "--token-file", (dir_ / "bad-token").string(), "--onboard-only",
                          "--state-dir", state_.string()}, {});
  EXPECT_EQ(node.wait(), 1);
  EXPECT_NE(node.err().find("malformed onboarding token (expected kovra_ob_<id>.<secret>.<fingerprint>)"), std::string::npos)
      << node.err();
  EXPECT_EQ((node.err() + node.out()).find("topsecret"), std::string::npos);
}

TEST_F(TunnelProcess, BadIdentityEndsTheModeBeforeAnyConnection) {
  auto port = listen();
  ASSERT_EQ(onboard(), 0) << last_err_;
  const std::string key = slurp(state_ / "key.pem"), cert = slurp(state_ / "cert.pem");
  const std::string state = slurp(state_ / "state.toml");
  struct Case {
    std::function<void()> spoil;
    std::string error;
  };
  const Case cases[] = {
      {[&] { fs::remove(state_ / "ca.pem"); }, "Error: reading ca.pem"},
      {[&] { std::ofstream(state_ / "key.pem") << cert; }, "Error: tunnel TLS config: no private key in key.pem"},
      {[&] { std::ofstream(state_ / "state.toml") << "node_id = \"n\"\ncluster = 5\n"; }, "Error: parsing state.toml"},
      {[&] { std::ofstream(state_ / "state.toml") << "node_id = \"n\"\ncluster = \"c\"\ntunnel_endpoint = \"bad host:1\"\ncert_not_after = 1\n"; },
       "Error: bad tunnel host bad host: "},
  };
  for (const auto& c : cases) {
    c.spoil();
    NodeProcess node(dir_, {"--state-dir", state_.string()}, {});
    EXPECT_EQ(node.wait(), 1);
    EXPECT_TRUE(node.err().starts_with(c.error)) << node.err();
    ASSERT_TRUE(kovra::atomic_replace(state_ / "ca.pem", cp_->hello()["ca_pem"].get<std::string>()));
    ASSERT_TRUE(kovra::atomic_replace(state_ / "key.pem", key));
    ASSERT_TRUE(kovra::atomic_replace(state_ / "state.toml", state));
  }
  EXPECT_EQ(cmd({{"op", "accepted"}, {"port", port}})["count"], 0);
}

TEST_F(TunnelProcess, WrongNameAndWrongCaFailAndRotate) {
  auto wrong_name = listen("mtls", "wrong_name");
  auto wrong_ca = listen("mtls", "wrong_ca");
  auto good = listen();
  cmd({{"op", "tunnel_endpoint"}, {"value", "127.0.0.1:" + std::to_string(wrong_name)}});
  ASSERT_EQ(onboard(), 0) << last_err_;
  store_endpoints({wrong_ca, good});
  auto node = tunnel();
  session_id(1);
  EXPECT_EQ(cmd({{"op", "stats"}})["sessions"][0]["port"], good);
  auto warnings = node->wait_log("mTLS reverse tunnel to ", 2);
  ASSERT_GE(warnings.size(), 2u) << node->out();
  auto text = [&](size_t i) { return warnings[i]["fields"]["message"].get<std::string>(); };
  EXPECT_TRUE(text(0).starts_with("mTLS reverse tunnel to 127.0.0.1:" + std::to_string(wrong_name) + " failed: tunnel TLS handshake: "))
      << text(0);
  EXPECT_NE(text(0).find("certificate verify failed (IP address mismatch)"), std::string::npos) << text(0);
  EXPECT_NE(text(1).find("certificate verify failed (unable to get local issuer certificate)"), std::string::npos) << text(1);
  EXPECT_TRUE(text(1).starts_with("mTLS reverse tunnel to 127.0.0.1:" + std::to_string(wrong_ca) + " failed: tunnel TLS handshake: "))
      << text(1);
  EXPECT_EQ(node->terminate(), 0);
}

TEST_F(TunnelProcess, DeadCandidatesRotateWithDoublingWaits) {
  auto port = listen();
  ASSERT_EQ(onboard(), 0) << last_err_;
  // The configured endpoint and two stored ones, all dead.
  uint16_t a = kovra::testing::free_port(), b = kovra::testing::free_port(), c = kovra::testing::free_port();
  std::string state = slurp(state_ / "state.toml");
  auto at = state.find(std::to_string(port));
  state.replace(at, std::to_string(port).size(), std::to_string(a));
  ASSERT_TRUE(kovra::atomic_replace(state_ / "state.toml", state));
  store_endpoints({b, c});
  auto node = tunnel();
  auto warnings = node->wait_log("mTLS reverse tunnel to ", 8);
  ASSERT_GE(warnings.size(), 8u);
  std::vector<uint16_t> order{a, b, c, a, b, c, a, b};
  std::vector<uint64_t> waits{20, 40, 80, 160, 320, 600, 600, 600};  // 1, 2, 4, 8, 16, 30, 30 s scaled by 1/50
  for (size_t i = 0; i < 8; ++i) {
    auto msg = warnings[i]["fields"]["message"].get<std::string>();
    EXPECT_TRUE(msg.starts_with("mTLS reverse tunnel to 127.0.0.1:" + std::to_string(order[i]) + " failed: dial 127.0.0.1:"))
        << i << ": " << msg;
    EXPECT_EQ(warnings[i]["fields"]["retry_in_ms"], waits[i]) << i;
  }
  EXPECT_EQ(node->terminate(), 0);
}

TEST_F(TunnelProcess, BlackHoledPeerTimesOut) {
  auto stall = listen("stall");
  cmd({{"op", "tunnel_endpoint"}, {"value", "127.0.0.1:" + std::to_string(stall)}});
  ASSERT_EQ(onboard(), 0) << last_err_;
  auto node = tunnel({{"KOVRA_TUNNEL_CONNECT_MS", "300"}});
  auto warnings = node->wait_log("mTLS reverse tunnel to ", 2);
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_NE(warnings[0]["fields"]["message"].get<std::string>().find("failed: tunnel TLS handshake: timed out"),
            std::string::npos)
      << warnings[0].dump();
  EXPECT_EQ(node->terminate(), 0);
}

TEST_F(TunnelProcess, IdleSessionClosesWhileACallKeepsItOpenAndCleanCloseRedialsTheSameEndpoint) {
  auto port = listen();
  auto other = listen();
  ASSERT_EQ(onboard(), 0) << last_err_;
  store_endpoints({other});
  cmd({{"op", "script"}, {"identify", false}, {"report", false}, {"health_ms", 0}});  // silent
  auto node = tunnel({{"KOVRA_TUNNEL_IDLE_MS", "4000"}, {"KOVRA_TUNNEL_TICK_MS", "100"}, {"KOVRA_TUNNEL_GRACE_MS", "200"}});
  int first = session_id(1);
  std::this_thread::sleep_for(milliseconds(1300));
  cmd({{"op", "health"}});  // one call at 1.3 s of a 4 s bound (room for a loaded machine)
  // Sessions take the script as they start: the ones after this make calls, so the next one
  // carries traffic when it is closed and no idle bound runs against the test's pace.
  cmd({{"op", "script"}, {"identify", true}, {"report", true}, {"health_ms", 500}});
  auto ended = cmd({{"op", "wait_end"}, {"id", first}, {"timeout_ms", 20000}});
  EXPECT_EQ(ended["end"], "peer closed");
  EXPECT_GE(ended["silent_secs"].get<double>(), 4.0);  // closed only after 4 s without a call
  EXPECT_GE(ended["lasted_secs"].get<double>(), 5.3);
  auto idle = node->wait_log("mTLS reverse tunnel to 127.0.0.1:" + std::to_string(port) +
                                 " failed: mTLS tunnel session produced no inbound call for 4s of a 4s bound — it is "
                                 "attached but unserviced; closed it so the dial loop rotates (#180)",
                             1);
  EXPECT_EQ(idle.size(), 1u) << node->out();

  // The idle close rotated to the next candidate; a clean close there redials it.
  int second = session_id(2);
  EXPECT_EQ(cmd({{"op", "stats"}})["sessions"][1]["port"], other);
  cmd({{"op", "close"}});
  cmd({{"op", "wait_end"}, {"id", second}, {"timeout_ms", 10000}});
  session_id(3);
  EXPECT_EQ(cmd({{"op", "stats"}})["sessions"][2]["port"], other) << node->out();
  // The clean end logged nothing.
  EXPECT_EQ(log_lines(node->out(), "mTLS reverse tunnel to ").size(), 1u) << node->out();
  EXPECT_EQ(node->terminate(), 0);
}

TEST_F(TunnelProcess, PlainDevelopmentTunnel) {
  uint16_t dead = kovra::testing::free_port();
  std::map<std::string, std::string> scaled{{"KOVRA_TUNNEL_RETRY_FIRST_MS", "20"}, {"KOVRA_TUNNEL_RETRY_MAX_MS", "600"}};
  {
    NodeProcess node(dir_, {"--cplane", "127.0.0.1:" + std::to_string(dead), "--node-id", "dev-1"}, scaled);
    auto warnings = node.wait_log("reverse tunnel to ", 3);
    ASSERT_GE(warnings.size(), 3u) << node.out();
    EXPECT_TRUE(warnings[0]["fields"]["message"].get<std::string>().starts_with(
        "reverse tunnel to 127.0.0.1:" + std::to_string(dead) + " failed: dial 127.0.0.1:" + std::to_string(dead) + ": "));
    EXPECT_EQ(warnings[0]["fields"]["retry_in_ms"], 20);
    EXPECT_EQ(warnings[2]["fields"]["retry_in_ms"], 80);
    EXPECT_EQ(log_lines(node.out(), "the development tunnel (--cplane) is neither encrypted nor authenticated").size(), 1u);
    EXPECT_EQ(node.terminate(), 0);
  }
  auto port = listen("plain");
  NodeProcess node(dir_, {"--cplane", "127.0.0.1:" + std::to_string(port), "--node-id", "dev-1"}, scaled);
  session_id(1);
  EXPECT_EQ(cmd({{"op", "identify"}})["node_id"], "dev-1");
  auto ack = cmd({{"op", "push"}, {"assignment", {{"generation", "5"}, {"leader_term", "2"}}}});
  EXPECT_EQ(ack["generation"], "5");
  auto reports = cmd({{"op", "reports"}, {"min", 1}, {"timeout_ms", 10000}})["reports"];
  EXPECT_GE(reports.size(), 1u);
  // No state directory in this mode: renewal cannot be installed.
  auto install = cmd({{"op", "install_cert"}, {"cert_pem", "x"}});
  EXPECT_EQ(install["message"], "node has no identity dir; renewal unsupported");
  EXPECT_EQ(node.terminate(), 0);
}


// The bootstrap endpoint hands out the issuing intermediate CA; both its HTTPS server and
// the tunnel listener present a leaf signed by it (with it as chain). The node trusts
// what it pinned, so it both onboards and connects.
TEST_F(IntermediateCa, AnIssuingIntermediateCaIsTrustedByOnboardingAndTheTunnel) {
  listen();
  ASSERT_EQ(onboard(), 0) << last_err_ << last_out_;
  const std::string pinned = slurp(state_ / "ca.pem");
  EXPECT_EQ(pinned, cp_->hello()["ca_pem"].get<std::string>());

  auto node = tunnel();
  auto negotiated = node->wait_log("TLS handshake negotiated", 1, milliseconds(20000));
  ASSERT_EQ(negotiated.size(), 1u) << node->out();
  EXPECT_TRUE(log_lines(node->out(), "mTLS reverse tunnel to ").empty()) << node->out();
  session_id(1);
  EXPECT_EQ(cmd({{"op", "identify"}})["node_id"], "node-1");
  EXPECT_EQ(node->terminate(), 0);
}

// InstallCert swaps the pair on disk; the connection after it presents the new
// certificate, without a restart of the node.
TEST_F(TunnelProcess, ARenewedCertificateIsPresentedFromTheNextConnection) {
  listen();
  ASSERT_EQ(onboard(), 0) << last_err_;
  auto node = tunnel();
  int first = session_id(1);
  EXPECT_EQ(cmd({{"op", "stats"}})["sessions"][0]["peer"], "node-1");

  auto csr = cmd({{"op", "renew_cert"}})["csr_pem"].get<std::string>();
  auto renewed = cmd({{"op", "sign"}, {"csr_pem", csr}, {"cn", "node-1-renewed"}})["cert_pem"].get<std::string>();
  ASSERT_EQ(cmd({{"op", "install_cert"}, {"cert_pem", renewed}})["code"], 0);
  auto installed = node->wait_log("cert renewal: installed renewed cert — effective on the next tunnel reconnect", 1);
  ASSERT_EQ(installed.size(), 1u) << node->out();
  EXPECT_EQ(target_of(installed[0]), "kovra_node::agent");
  EXPECT_EQ(target_of(node->wait_log("cert renewal: generated a fresh keypair + CSR", 1).at(0)), "kovra_node::agent");

  // The control plane drops the connection; the node redials with the renewed pair.
  cmd({{"op", "close"}});
  cmd({{"op", "wait_end"}, {"id", first}, {"timeout_ms", 10000}});
  int second = session_id(2);
  EXPECT_EQ(cmd({{"op", "stats"}})["sessions"][1]["peer"], "node-1-renewed");

  // Identity files that make no identity leave the last usable one in use.
  std::ofstream(state_ / "key.pem") << "not a key";
  cmd({{"op", "close"}});
  cmd({{"op", "wait_end"}, {"id", second}, {"timeout_ms", 10000}});
  session_id(3);
  EXPECT_EQ(cmd({{"op", "stats"}})["sessions"][2]["peer"], "node-1-renewed");
  auto unusable = log_lines(node->out(), "tunnel TLS identity unusable; dialling with the last usable one");
  ASSERT_EQ(unusable.size(), 1u) << node->out();
  EXPECT_EQ(target_of(unusable[0]), "kovra_node::dialer");
  EXPECT_EQ(node->terminate(), 0);
}

// With standard error not a terminal every line is one JSON object, and the tunnel's
// events carry targets under kovra_node, so a kovra_node filter keeps them.
TEST_F(TunnelProcess, EveryLineIsStructuredAndTheTunnelsEventsPassAKovraNodeFilter) {
  auto port = listen();
  ASSERT_EQ(onboard(), 0) << last_err_;
  EXPECT_TRUE(unstructured_lines(last_out_).empty()) << last_out_;
  EXPECT_EQ(last_err_, "");
  auto onboarded = log_lines(last_out_, "onboarded as node-1 in cluster test-cluster → tunnel 127.0.0.1:" +
                                            std::to_string(port) + " (key/cert/ca persisted to " + state_.string() + ")");
  ASSERT_EQ(onboarded.size(), 1u) << last_out_;
  EXPECT_EQ(onboarded[0]["level"], "INFO");
  EXPECT_EQ(target_of(onboarded[0]), "kovra_node");

  // A dead endpoint and an unreadable endpoint set, seen through a kovra_node=warn filter.
  std::string state = slurp(state_ / "state.toml");
  state.replace(state.find(std::to_string(port)), std::to_string(port).size(),
                std::to_string(kovra::testing::free_port()));
  ASSERT_TRUE(kovra::atomic_replace(state_ / "state.toml", state));
  ASSERT_TRUE(kovra::atomic_replace(state_ / "control-plane.json", "{\"not\": \"a list\"}"));
  auto node = tunnel({{"SPDLOG_LEVEL", "kovra_node=warn"}});
  auto failed = node->wait_log("mTLS reverse tunnel to 127.0.0.1:", 2);
  ASSERT_GE(failed.size(), 2u) << node->out();
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(target_of(failed[0]), "kovra_node::dialer");
  auto unreadable = log_lines(node->out(), "control-plane endpoint set is unreadable");
  ASSERT_FALSE(unreadable.empty()) << node->out();
  EXPECT_EQ(target_of(unreadable[0]), "kovra_node::cplane");
  EXPECT_EQ(node->terminate(), 0);
  EXPECT_TRUE(unstructured_lines(node->out()).empty()) << node->out();
  EXPECT_EQ(node->err(), "");
}

}  // namespace
}  // namespace kovra::node_agent::test
