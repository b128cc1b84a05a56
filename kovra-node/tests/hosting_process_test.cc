// kovra-node as a process in its default mode, driven by the fake control plane: a
// control-plane replica adopted and placed on the host, and a system staged by the
// one-shot kovra-node --system-update with the fake nixos-rebuild; and the one-shot run
// hashing a 2 GiB artifact in bounded memory.
#include <fmt/format.h>

#include "kovra/node_agent/testing/http_server.h"
#include "systemupdate_fixture.h"
#include "tunnel_process_fixture.h"
#include "kovra/testing/eventually.h"

namespace kovra::node_agent::test {
namespace {

template <typename P>
bool eventually(P pred, milliseconds limit = milliseconds(30000)) {
  return kovra::testing::eventually(pred, limit, milliseconds(50));
}

std::vector<json> lines_of(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    json call = json::parse(line, nullptr, false);
    if (!call.is_discarded()) out.push_back(std::move(call));  // a line still being written
  }
  return out;
}

class Hosting : public TunnelProcess {
 protected:
  void SetUp() override {
    TunnelProcess::SetUp();
    for (const char* d : {"systemctl", "nixos", "profiles", "run", "cp"}) fs::create_directories(dir_ / d);
  }

  std::map<std::string, std::string> host_env() const {
    return {{"KOVRA_SYSTEMCTL", KOVRA_FAKE_SYSTEMCTL_BIN},
            {"KOVRA_FAKE_SYSTEMCTL_DIR", (dir_ / "systemctl").string()},
            {"KOVRA_NIXOS_REBUILD", KOVRA_FAKE_NIXOS_REBUILD_BIN},
            {"KOVRA_FAKE_NIXOS_REBUILD_DIR", (dir_ / "nixos").string()},
            {"KOVRA_CPLANE_DATA_DIR", (dir_ / "cp").string()},
            {"KOVRA_SYSTEM_PROFILE", (dir_ / "profiles" / "system").string()},
            {"KOVRA_CURRENT_SYSTEM", (dir_ / "run" / "current-system").string()},
            {"KOVRA_METRICS_INTERVAL_SECS", "1"},
            {"KOVRA_RESYNC_INTERVAL_SECS", "1"}};
  }
  std::vector<std::string> systemctl_calls() const {
    std::vector<std::string> out;
    for (const auto& c : lines_of(dir_ / "systemctl" / "calls.jsonl")) {
      std::string joined;
      for (const auto& a : c["args"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }
  // The newest session's reports that satisfy `pred`, waiting until there is one.
  std::optional<json> report_where(const std::function<bool(const json&)>& pred) {
    std::optional<json> found;
    eventually([&] {
      const json answer = cmd({{"op", "reports"}, {"min", 1}, {"timeout_ms", 200}});
      for (const auto& r : answer["reports"]) {
        if (pred(r)) found = r;
      }
      return found.has_value();
    });
    return found;
  }
};

TEST_F(Hosting, AdoptionPlacementAndASystemUpdateThroughTheRealProcess) {
  listen();
  ASSERT_EQ(onboard(), 0) << last_err_;
  auto node = tunnel(host_env(), {"--no-gc"});  // no network daemon runs here
  session_id(1);

  // Adoption: the node's sealing key, the KEK sealed to it, the files in the data directory.
  const json offer = cmd({{"op", "begin_adoption"}, {"raft_id", 2}});
  ASSERT_EQ(offer["seal_pubkey"].get<std::string>().size(), 64u);
  const json installed = cmd({{"op", "install_adoption"},
                              {"seal_pubkey", offer["seal_pubkey"]},
                              {"raft_csr_pem", offer["raft_csr_pem"]},
                              {"kek", std::string(64, 'a')}});
  ASSERT_EQ(installed["code"], 0) << installed.dump();
  EXPECT_TRUE(fs::exists(dir_ / "cp" / "raft-tls" / "key.pem"));
  const std::string fingerprint = installed["kek_fingerprint"];

  // Placement: the unit is configured and restarted once.
  json assignment = {{"generation", "1"},
                     {"leader_term", "1"},
                     {"control_plane",
                      {{"raft_id", "2"},
                       {"raft_bind", "127.0.0.1:7002"},
                       {"kek_fingerprint", fingerprint},
                       {"peers", json::array({{{"raft_id", "1"}, {"raft_addr", "127.0.0.1:7001"}},
                                              {{"raft_id", "2"}, {"raft_addr", "127.0.0.1:7002"}}})}}}};
  cmd({{"op", "push"}, {"assignment", assignment}});
  ASSERT_TRUE(eventually([&] { return !systemctl_calls().empty(); })) << node->out();
  EXPECT_EQ(systemctl_calls(), std::vector<std::string>{"restart --no-block kovra-cplane.service"});
  EXPECT_EQ(slurp(state_ / "control-plane.env"),
            fmt::format("KOVRA_DATA_DIR={}\nKOVRA_CPLANE_RAFT_NODE_ID=2\nKOVRA_CPLANE_RAFT_BIND=127.0.0.1:7002\n"
                        "KOVRA_CPLANE_RAFT_PEERS=1@127.0.0.1:7001\nKOVRA_CPLANE_JOIN_MODE=0\n"
                        "KOVRA_CPLANE_KEK_FINGERPRINT={}\n",
                        (dir_ / "cp").string(), fingerprint));

  // The replica reports itself; the metrics' control-plane facet shows it.
  std::ofstream(dir_ / "cp" / "replica-status.json")
      << R"({"state":"Active","raftId":2,"appliedIndex":5,"version":"cp-1","isLeader":false,"restUrl":"https://r"})";
  auto facet = report_where([](const json& r) {
    return r.contains("metrics") && r["metrics"].contains("control_plane") &&
           r["metrics"]["control_plane"].value("state", 0) == 1;
  });
  ASSERT_TRUE(facet) << node->out();
  EXPECT_EQ((*facet)["metrics"]["control_plane"]["raft_id"], "2");
  EXPECT_EQ((*facet)["metrics"]["control_plane"]["adopted"], true);
  EXPECT_EQ((*facet)["metrics"]["control_plane"]["rest_url"], "https://r");

  // A system spec: the request file and one start of the one-shot unit.
  testing::HttpServer http;
  http.route("/system.tar", {.body = "the system closure"});
  assignment["generation"] = "2";
  assignment["system"] = {{"version", "25.05"},
                          {"artifact_url", http.url("/system.tar")},
                          {"sha256", sha256_hex("the system closure")},
                          {"files", {{"flake.nix", "{ }"}}},
                          {"host_name", "h1"}};
  cmd({{"op", "push"}, {"assignment", assignment}});
  ASSERT_TRUE(eventually([&] { return systemctl_calls().size() >= 2; })) << node->out();
  EXPECT_TRUE(fs::exists(state_ / "system-update.json"));
  auto downloading = report_where([](const json& r) { return r.contains("system") && r["system"].value("phase", 0) == 1; });
  ASSERT_TRUE(downloading);

  // The one-shot run, as the unit would start it.
  std::ofstream(dir_ / "nixos" / "script.json") << R"({"set_profile":"system-7-link"})";
  NodeProcess once(dir_, {"--system-update", "--state-dir", state_.string()}, host_env());
  ASSERT_EQ(once.wait(), 0) << once.err() << once.out();
  auto staged = report_where([](const json& r) { return r.contains("system") && r["system"].value("phase", 0) == 3; });
  ASSERT_TRUE(staged) << node->out();
  EXPECT_EQ((*staged)["system"]["version"], "25.05");
  EXPECT_EQ((*staged)["system"]["generation"], "system-7-link");
  EXPECT_EQ((*staged)["system"]["agent_version"], "0.14.17");
  EXPECT_EQ(systemctl_calls(), (std::vector<std::string>{"restart --no-block kovra-cplane.service",
                                                         "start --no-block kovra-system-update.service"}));
  EXPECT_EQ(node->terminate(), 0);
}

// The artifact streams through the hash: a 2 GiB body leaves the one-shot process small.
TEST_F(Hosting, ATwoGibArtifactIsHashedInBoundedMemory) {
  testing::HttpServer http;
  http.route("/big", {.zeros = uint64_t{2} << 30});
  // SHA-256 of 2^31 zero bytes.
  const std::string zeros_2gib = "a7c744c13cc101ed66c29f672f92455547889cc586ce6d44fe76ae824958ea51";
  const json request = {{"version", "big"},
                        {"artifact_url", http.url("/big")},
                        {"sha256", zeros_2gib},
                        {"files", {{"flake.nix", "{ }"}}},
                        {"host_name", "h1"}};
  ASSERT_TRUE(kovra::atomic_replace(state_ / "system-update.json", request.dump(2)));
  std::ofstream(dir_ / "nixos" / "script.json") << R"({"set_profile":"system-big"})";

  NodeProcess once(dir_, {"--system-update", "--state-dir", state_.string()}, host_env());
  ASSERT_EQ(once.wait(milliseconds(120000)), 0) << once.err();
  auto verified = log_lines(once.out(), "artifact verified");
  ASSERT_EQ(verified.size(), 1u) << once.out();
  EXPECT_EQ(verified[0]["fields"]["bytes"], uint64_t{2} << 30);
  const json status = json::parse(slurp(state_ / "system-update-status.json"));
  EXPECT_EQ(status["phase"], "staged") << status.dump();
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed buffers in quarantine (up to 256 MiB), so the bound means
  // something only in a plain build.
  EXPECT_LT(once.max_rss_kib(), 64 * 1024) << "peak resident size in KiB";
#endif
}

}  // namespace
}  // namespace kovra::node_agent::test
