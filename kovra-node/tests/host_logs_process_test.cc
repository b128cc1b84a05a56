// kovra-node as a process in front of the real VM manager (with the fake hypervisor) and
// the fake journalctl, driven by the fake control plane: the console and the journal
// travel through the tunnel.
#include <fstream>

#include <fmt/format.h>

#include "kovra/node_agent/testing/vmm_process.h"
#include "tunnel_process_fixture.h"
#include "kovra/testing/eventually.h"

namespace kovra::node_agent::test {
namespace {

bool alive(pid_t pid) {
  auto stat = slurp(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z';
}

template <typename P>
bool eventually(P pred, milliseconds limit = milliseconds(20000)) {
  return kovra::testing::eventually(pred, limit, milliseconds(10));
}

class HostLogs : public TunnelProcess {
 protected:
  void SetUp() override {
    TunnelProcess::SetUp();
    fs::create_directories(dir_ / "journal");
    std::ofstream(dir_ / "journal" / "kovra-test.journal").flush();
    fs::remove_all(vmm_dir_);
  }
  void TearDown() override {
    TunnelProcess::TearDown();
    fs::remove_all(vmm_dir_);
  }

  // A short directory for the VM manager: the hypervisor's sockets live under it.
  const fs::path vmm_dir_ = fs::temp_directory_path() / fmt::format("knode-vmm-{}", ::getpid());

  std::map<std::string, std::string> journal_env() const {
    return {{"KOVRA_JOURNALCTL", KOVRA_FAKE_JOURNALCTL_BIN},
            {"FAKE_JOURNAL_DIR", (dir_ / "journal").string()},
            {"KOVRA_JOURNALD_UNITS", " kovra-test "},
            {"KOVRA_METRICS_INTERVAL_SECS", "3600"}};
  }
  void append_entry(int i) {
    std::ofstream(dir_ / "journal" / "kovra-test.journal", std::ios::app)
        << json{{"MESSAGE", fmt::format("journal entry {}", i)}, {"__CURSOR", fmt::format("c-{}", i)}, {"PRIORITY", "4"}}.dump()
        << "\n";
  }
  std::vector<pid_t> journalctl_pids() {
    std::vector<pid_t> out;
    std::ifstream in(dir_ / "journal" / "kovra-test.pids");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // The journal events the control plane's Report stream received.
  std::vector<json> journal_events() {
    std::vector<json> out;
    const json answer = cmd({{"op", "reports"}, {"min", 1}, {"timeout_ms", 100}});
    for (const auto& r : answer["reports"]) {
      if (r.contains("log") && r["log"].value("unit", "") == "test") out.push_back(r["log"]);
    }
    return out;
  }
};

TEST_F(HostLogs, ConsoleAndJournalReachTheControlPlaneAndNoJournalctlOutlivesTheNode) {
  listen();
  ASSERT_EQ(onboard(), 0) << last_err_;
  auto vmm = testing::VmmProcess::start(vmm_dir_, KOVRA_VMM_BIN, KOVRA_FAKE_HYPERVISOR_BIN);
  ASSERT_TRUE(vmm) << vmm.error();
  auto ran = (*vmm)->run_vm("vm-1");
  ASSERT_TRUE(ran) << ran.error() << (*vmm)->stderr_text();

  auto node = tunnel(journal_env(), {"--vmm", (*vmm)->url()});
  session_id(1);
  ASSERT_FALSE(cmd({{"op", "reports"}, {"min", 1}, {"timeout_ms", 20000}})["reports"].empty());  // Report is open

  // The console: bytes written by the control plane come back echoed by the guest.
  auto console = cmd({{"op", "console"}, {"vm_id", "vm-1"}, {"data", "echo through the node\n"},
                      {"expect", "echo through the node\n"}, {"timeout_ms", 20000}});
  EXPECT_TRUE(console.value("found", false)) << console.dump();
  EXPECT_TRUE(console.value("vm_ids_empty", false));
  auto refused = cmd({{"op", "console"}, {"vm_id", "no-such-vm"}, {"data", ""}, {"expect", "x"}, {"timeout_ms", 20000}});
  EXPECT_EQ(refused["code"], 14);
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("vmm console: ")) << refused.dump();

  // The journal of the followed unit arrives as log events on the Report stream.
  for (int i = 1; i <= 3; ++i) append_entry(i);
  ASSERT_TRUE(eventually([&] { return journal_events().size() >= 3; })) << node->out();
  auto events = journal_events();
  EXPECT_EQ(events[0]["message"], "journal entry 1");
  EXPECT_EQ(events[0]["level"], "warn");
  EXPECT_EQ(events[2]["message"], "journal entry 3");

  // Killed outright, the node takes its journalctl with it.
  auto pids = journalctl_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(alive(pids[0]));
  EXPECT_EQ(slurp(dir_ / "journal" / "kovra-test.calls"), "--output=json -u kovra-test --follow\n");
  node->kill_now();
  EXPECT_TRUE(eventually([&] { return !alive(pids[0]); }));

  // Stopped in order, too.
  auto again = tunnel(journal_env(), {"--vmm", (*vmm)->url()});
  ASSERT_TRUE(eventually([&] { return journalctl_pids().size() == 2; }));
  pid_t second = journalctl_pids()[1];
  EXPECT_EQ(again->terminate(), 0) << again->err();
  EXPECT_FALSE(alive(second));
}

// Journal entries read while no Report stream is open wait for one: none is lost and
// the cursor does not pass them, before the first stream and during an outage.
TEST_F(HostLogs, JournalEntriesWaitForAReportStream) {
  listen();
  ASSERT_EQ(onboard(), 0) << last_err_;
  for (int i = 1; i <= 250; ++i) append_entry(i);
  cmd({{"op", "script"}, {"report", false}});
  auto node = tunnel(journal_env());
  int first = session_id(1);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "journal" / "kovra-test.calls"); }));
  const fs::path cursor = state_ / "kovra-test.cursor";
  eventually([&] { return fs::exists(cursor); }, milliseconds(1000));  // time to read them all
  EXPECT_FALSE(fs::exists(cursor)) << slurp(cursor);

  auto expect_entries = [&](int from, int to) {
    ASSERT_TRUE(eventually([&] { return journal_events().size() >= static_cast<size_t>(to - from + 1); }))
        << journal_events().size() << " events\n" << node->out();
    auto events = journal_events();
    ASSERT_EQ(events.size(), static_cast<size_t>(to - from + 1));
    for (int i = from; i <= to; ++i) EXPECT_EQ(events[i - from]["message"], fmt::format("journal entry {}", i));
  };
  // A stream opens: all 250 arrive, in order.
  cmd({{"op", "script"}, {"report", true}});
  cmd({{"op", "close"}});
  cmd({{"op", "wait_end"}, {"id", first}, {"timeout_ms", 10000}});
  int second = session_id(2);
  expect_entries(1, 250);
  EXPECT_TRUE(eventually([&] { return slurp(cursor) == "c-200"; })) << slurp(cursor);

  // An outage: entries written meanwhile arrive with the next stream.
  cmd({{"op", "script"}, {"report", false}});
  cmd({{"op", "close"}});
  cmd({{"op", "wait_end"}, {"id", second}, {"timeout_ms", 10000}});
  int third = session_id(3);
  for (int i = 251; i <= 300; ++i) append_entry(i);
  std::this_thread::sleep_for(milliseconds(300));
  cmd({{"op", "script"}, {"report", true}});
  cmd({{"op", "close"}});
  cmd({{"op", "wait_end"}, {"id", third}, {"timeout_ms", 10000}});
  session_id(4);
  expect_entries(251, 300);
  EXPECT_TRUE(eventually([&] { return slurp(cursor) == "c-300"; })) << slurp(cursor);
  EXPECT_EQ(node->terminate(), 0) << node->err();
}

TEST_F(HostLogs, TheDevelopmentTunnelFollowsNoJournal) {
  auto port = listen("plain");
  auto node = std::make_unique<NodeProcess>(
      dir_, std::vector<std::string>{"--cplane", fmt::format("127.0.0.1:{}", port), "--node-id", "dev-1"}, journal_env());
  session_id(1);
  ASSERT_FALSE(cmd({{"op", "reports"}, {"min", 1}, {"timeout_ms", 20000}})["reports"].empty());
  // The service was built and serving before the dial: followers would have started by now.
  EXPECT_FALSE(fs::exists(dir_ / "journal" / "kovra-test.calls"));
}

}  // namespace
}  // namespace kovra::node_agent::test
