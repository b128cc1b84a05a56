// The pod service in-process over the real lifecycle core, launching the fake hypervisor, whose
// vsock relay reaches fake in-guest agent processes: records, CreatePod, start, observation
// and SyncPod.
#include <gtest/gtest.h>

#include "kovra/base/uuid.h"
#include "kovra/one/convert.h"
#include "kovra/vmm/pod_service/pod_service.h"
#include "pod_fixture.h"

namespace kovra::vmm::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---------------------------------------------------------------- CreatePod and ListPods

TEST_F(PodServiceTest, CreatePodIdsNamesAndReply) {
  // Leaves the pod id and the first container's id empty, so both have to be generated, while the
  // second container's id must be kept.
  kovra::CreatePodRequest anonymous = pod_request("", {container_spec("", "web"), container_spec("kept", "db")});
  auto pod = create(anonymous);
  ASSERT_TRUE(pod) << pod.error().error_message();
  // 36 is the length of a UUID in text form with its hyphens.
  EXPECT_EQ(pod->id().size(), 36u);
  EXPECT_TRUE(Uuid::parse(pod->id()));
  // The default name uses the first eight characters of the id. A shorter id is used whole, as
  // `pod-abc` shows below.
  EXPECT_EQ(pod->name(), "pod-" + pod->id().substr(0, 8));
  EXPECT_EQ(pod->state(), kPodCreated);
  EXPECT_EQ(pod->vm_id(), "");
  EXPECT_EQ(pod->ip_address(), "");
  EXPECT_FALSE(pod->has_started_at());
  EXPECT_FALSE(pod->has_error_message());
  EXPECT_GT(pod->created_at(), 0);
  ASSERT_EQ(pod->containers_size(), 2);
  EXPECT_EQ(pod->containers(0).id().size(), 36u);  // generated
  EXPECT_EQ(pod->containers(1).id(), "kept");
  for (const auto& c : pod->containers()) {
    // A pod that was never started has no agent report, so the containers show zero values in
    // place of live state.
    EXPECT_EQ(c.state(), 0);
    EXPECT_EQ(c.exit_code(), 0);
    EXPECT_FALSE(c.has_started_at());
  }

  EXPECT_EQ(create(pod_request("abc"))->name(), "pod-abc");
  auto named = pod_request("abc");
  named.set_name("");
  EXPECT_EQ(create(named)->name(), "");  // present and empty stays empty

  // The same id again replaces the record.
  auto again = create(pod_request("abc", {container_spec("n1", "new"), container_spec("n2", "newer")}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->containers_size(), 2);
  auto pods = list();
  EXPECT_EQ(std::count_if(pods.begin(), pods.end(), [](const auto& p) { return p.id() == "abc"; }), 1);
  // `abc` was created three times, yet together with the generated pod there are two records.
  EXPECT_EQ(pods.size(), 2u);
}

TEST_F(PodServiceTest, CreatePodRefusals) {
  EXPECT_TRUE(list().empty());
  auto none = create(pod_request("p", {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(none.error().error_message(), "At least one container is required");

  // `starts` holds only the beginning of the message, so the wording after it can change without
  // breaking the test.
  struct Row {
    const char* what;
    kovra::CreatePodRequest req;
    std::string starts;
  };
  std::vector<Row> rows;
  // The rest of the request is a valid pod, so the disk path alone causes the refusal.
  auto volume = [](std::string path) {
    auto r = pod_request("p");
    auto* v = r.add_volumes();
    v->set_name("data");
    v->set_disk_path(std::move(path));
    return r;
  };
  rows.push_back({"relative disk", volume("/d1"), "Volume \"data\": disk_path"});
  rows.push_back({"comma in disk", volume("vhost-user:/run/v.sock,readonly=on"), "Volume \"data\": disk_path"});
  auto nic = pod_request("p");
  nic.set_nic_socket_path("/run/net.sock\nx");
  rows.push_back({"control char in NIC socket", nic, "NIC socket"});
  auto mac = pod_request("p");
  // The socket path is a good one this time, leaving the MAC address as the only thing to refuse.
  mac.set_nic_socket_path("vhost-user:/run/net.sock");
  mac.set_nic_mac_address("52:54:00:00:00:01,tap=x");
  rows.push_back({"comma in MAC", mac, "MAC address"});
  // Each value fits its 32-bit field, but 4294967295 + 1 does not, and a sum kept in 32 bits would
  // wrap to 0.
  rows.push_back({"cpu overflow",
                  pod_request("p", {container_spec("a", "a", 4294967295u), container_spec("b", "b", 1)}),
                  "The containers' cpu_millis"});
  // The two values add up to `UINT64_MAX - 126`, which still fits in 64 bits. The refusal is
  // expected all the same, so the accepted total ends below the type's maximum.
  rows.push_back({"memory overflow",
                  pod_request("p", {container_spec("a", "a", 1, UINT64_MAX - 127), container_spec("b", "b", 1, 1)}),
                  "The containers' memory_mb"});
  auto newline = pod_request("p");
  newline.set_name("web\nlocal-hostname: evil");
  rows.push_back({"control char in name", newline, ""});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = create(row.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_TRUE(r.error().error_message().starts_with(row.starts)) << r.error().error_message();
  }
  // A refused request must leave no record behind, not even a partial one.
  EXPECT_TRUE(list().empty());
}

TEST_F(PodServiceTest, HostileIdsNeverBecomePaths) {
  // The canaries lie where the ids would lead if joined to a directory. From `scratch`,
  // `../canary` reaches this one, and from `data/vm`, `../../canary` does. The second canary lies
  // in the parent of `scratch`, which is where `..` leads.
  const auto canary_dir = dir_.path() / "canary";
  std::filesystem::create_directories(canary_dir);
  spit(canary_dir / "keep", "canary");
  spit(settings_.scratch_root.parent_path() / "keep", "canary");
  // The ids cover the dot names, relative and absolute paths, an embedded slash and a control
  // character. The 65-letter one has only harmless characters, so its length is what gets it
  // refused.
  const std::vector<std::string> ids = {"..", ".", "../canary", "../../canary", "/tmp", "a/b", "x\ny",
                                        std::string(65, 'a'), "canary/../..", "vm/../../canary"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto created = create(pod_request(id));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_TRUE(created.error().error_message().starts_with("Invalid pod id ")) << created.error().error_message();
    // Each handler must check the id by itself: the answer has to be INVALID_ARGUMENT, not the
    // NOT_FOUND that a mere lookup of an unknown pod would give.
    for (auto r : {start(id), get(id), sync(id, {})}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    }
  }
  EXPECT_EQ(slurp(canary_dir / "keep"), "canary");
  EXPECT_EQ(slurp(settings_.scratch_root.parent_path() / "keep"), "canary");
  // Neither directory exists, so the refusals came before any path was created from an id.
  EXPECT_FALSE(std::filesystem::exists(settings_.scratch_root));
  EXPECT_FALSE(std::filesystem::exists(data_ / "vm"));
  EXPECT_TRUE(list().empty());
}

// ---------------------------------------------------------------- StartPod

TEST_F(PodServiceTest, StartRunsThePodAndRefusesASecondStart) {
  auto pod = running("p1");
  EXPECT_EQ(pod.state(), kPodRunning);
  // The pod's VM carries the pod's own id, which is why the tests can look up its row, processes
  // and directory by that id.
  EXPECT_EQ(pod.vm_id(), "p1");
  EXPECT_TRUE(pod.has_started_at());
  EXPECT_FALSE(pod.has_error_message()) << pod.error_message();
  ASSERT_EQ(pod.containers_size(), 1);
  EXPECT_EQ(pod.containers(0).state(), 2);  // live, from the agent
  auto vm = row("p1");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->state, VmState::Running);
  EXPECT_TRUE(vm->microvm);
  // Pods boot the image's `bzImage` directly and not through firmware. The root disk is a copy in
  // the VM's directory, so the guest's writes do not reach the shared image.
  EXPECT_EQ(vm->config.boot_mode(), kovra::BOOT_MODE_KERNEL);
  EXPECT_EQ(vm->config.kernel(), (settings_.image_dir / "bzImage").string());
  EXPECT_EQ(slurp(data_ / "vm" / "p1" / "root.raw"), "pod root file system");

  auto again = start("p1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(again.error().error_message(), "Pod is already running");
  // Creating the same id again replaces a pod that has not started, but is refused for a running
  // one, whose record has to keep describing the live VM.
  auto recreate = create(pod_request("p1"));
  ASSERT_FALSE(recreate);
  EXPECT_EQ(recreate.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(get("p1")->state(), kPodRunning);

  auto missing = start("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error().error_message(), "Pod nope not found");
}

TEST_F(PodServiceTest, NoReadySignalKillsTheVmAndFailsThePod) {
  pods_.reset();
  // Shortens the wait from the fixture's 5 s to 300 ms, since this test has to sit through the
  // full timeout.
  settings_.ready_timeout = 300ms;
  pods_ = std::make_shared<PodServiceImpl>(core_, settings_);
  ::setenv("FAKE_CH_MODE", "no-ready", 1);
  agents_.start("p1");
  ASSERT_TRUE(create(pod_request("p1")));
  auto r = start("p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.error().error_message(), "Ready signal failed: Timeout waiting for ready signal");
  // The VM row stays behind as stopped, while the process and the VM's directory are removed.
  EXPECT_EQ(state("p1"), VmState::Stopped);
  EXPECT_TRUE(hv_->find_processes("p1").empty());
  EXPECT_FALSE(std::filesystem::exists(data_ / "vm" / "p1"));
  auto pod = get("p1");
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->state(), kPodFailed);
  // The record keeps the same text the failed call returned, so a later GetPod can still explain
  // the failure.
  EXPECT_EQ(pod->error_message(), "Ready signal failed: Timeout waiting for ready signal");
  // The agent was up the whole time but was never called: the service contacts it only after the
  // ready signal.
  EXPECT_TRUE(agents_["p1"].calls().empty());
}

TEST_F(PodServiceTest, AStartThatCannotLaunchFailsThePod) {
  ::setenv("FAKE_CH_MODE", "exit-now", 1);
  // A loaded machine may need longer than the usual 100 ms to run the fake at all.
  HypervisorOptions o = options();
  o.liveness_delay = std::chrono::seconds(2);
  // The old service holds the old core, so it is stopped before `rebuild` replaces that core. A
  // new service is then built over the new one.
  pods_->shutdown();
  rebuild(o);
  pods_ = std::make_shared<PodServiceImpl>(core_, settings_);
  agents_.start("p1");
  ASSERT_TRUE(create(pod_request("p1")));
  auto r = start("p1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().error_message().starts_with("Failed to start MicroVM: cloud-hypervisor failed to start: "))
      << r.error().error_message();
  EXPECT_EQ(get("p1")->state(), kPodFailed);
  EXPECT_EQ(state("p1"), VmState::Stopped);
  // A failed pod may be started again.
  ::unsetenv("FAKE_CH_MODE");
  // The mode travels in the environment of the newly spawned fake, so after the unset the next
  // launch behaves normally.
  auto second = start("p1");
  ASSERT_TRUE(second) << second.error().error_message();
  EXPECT_EQ(second->state(), kPodRunning);
  // A successful start clears the message left by the failed one.
  EXPECT_FALSE(second->has_error_message());
}

TEST_F(PodServiceTest, AgentRefusingLeavesThePodRunningWithTheReason) {
  // Both calls are refused with different reasons. The pod reports the one from `StartPod`, so a
  // refused `CreatePod` neither ends the sequence nor hides the later error.
  auto pod = running("p1", {{"CreatePod", {{"refuse", {{"code", 13}, {"message", "no space"}}}}},
                            {"StartPod", {{"refuse", {{"code", 9}, {"message", "image pull failed"}}}}}});
  // The start itself succeeds, because the VM is up; the trouble with the containers is only told
  // in the pod's message.
  EXPECT_EQ(pod.state(), kPodRunning);
  EXPECT_EQ(pod.vm_id(), "p1");
  EXPECT_EQ(pod.error_message(), "Container start failed: image pull failed");
}

TEST_F(PodServiceTest, FailPodMarksARunningPodFailed) {
  running("p1");
  auto st = pods_->fail_pod("p1", "something broke");
  // `fail_pod` does two jobs: it marks the record and returns the INTERNAL status that a handler
  // can pass on. The status comes back even when no such pod exists.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "something broke");
  auto pods = list();
  ASSERT_EQ(pods.size(), 1u);
  EXPECT_EQ(pods[0].state(), kPodFailed);
  EXPECT_EQ(pods[0].error_message(), "something broke");
  EXPECT_EQ(pods_->fail_pod("gone", "x").error_message(), "x");  // nothing to mark
}

// ---------------------------------------------------------------- observation

TEST_F(PodServiceTest, GetPodMergesTheAgentsReport) {
  running("p1", json::object(), {container_spec("c1", "web"), container_spec("c2", "db"), container_spec("c3", "cache")});
  // c1: empty texts and zero time; c2: all set, present empty result; c9: no such spec; c3 unreported.
  agents_["p1"].set_script({{"GetPod",
                             {{"answer",
                               {{"ip_address", "10.1.2.3"},
                                {"containers",
                                 {{{"id", "c1"}, {"state", 2}, {"exitCode", 0}, {"errorMessage", ""}, {"startedAt", "0"}},
                                  {{"id", "c2"}, {"state", 4}, {"exitCode", 137}, {"errorMessage", "OOM killed"},
                                   {"startedAt", "1700000077"}, {"appliedRestartEpoch", "3"}, {"result", ""}},
                                  {{"id", "c9"}, {"state", 2}},
                                  {{"id", "c2"}, {"state", 5}, {"exitCode", 1}}}}}}}}});
  // The answer follows the record: its three containers in their order, with names and images from
  // the specs. The agent only adds live fields by id, so the unknown `c9` adds no container.
  auto pod = get("p1");
  ASSERT_TRUE(pod) << pod.error().error_message();
  EXPECT_EQ(pod->ip_address(), "10.1.2.3");
  ASSERT_EQ(pod->containers_size(), 3);
  const auto& c1 = pod->containers(0);
  EXPECT_EQ(c1.id(), "c1");
  EXPECT_EQ(c1.name(), "web");
  EXPECT_EQ(c1.image(), "registry.example/web:1");
  EXPECT_EQ(c1.state(), 2);
  // An empty message and a start time of 0 from the agent count as not set, so the reply leaves
  // those fields out.
  EXPECT_FALSE(c1.has_error_message());
  EXPECT_FALSE(c1.has_started_at());
  EXPECT_FALSE(c1.has_result());
  const auto& c2 = pod->containers(1);  // the later entry of a repeated id wins
  EXPECT_EQ(c2.state(), 5);
  EXPECT_EQ(c2.exit_code(), 1);
  // The later entry replaces the earlier one as a whole: `OOM killed` from the first entry for
  // `c2` is not carried over.
  EXPECT_FALSE(c2.has_error_message());
  const auto& c3 = pod->containers(2);
  EXPECT_EQ(c3.state(), 0);
  EXPECT_EQ(c3.exit_code(), 0);

  agents_["p1"].set_script({{"GetPod",
                             {{"answer",
                               {{"ip_address", ""},
                                {"containers",
                                 {{{"id", "c2"}, {"state", 4}, {"exitCode", 137}, {"errorMessage", "OOM killed"},
                                   {"startedAt", "1700000077"}, {"appliedRestartEpoch", "3"}, {"result", ""}}}}}}}}});
  pod = get("p1");
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->ip_address(), "");  // the record's
  const auto& c2b = pod->containers(1);
  EXPECT_EQ(c2b.state(), 4);
  EXPECT_EQ(c2b.exit_code(), 137);
  EXPECT_EQ(c2b.error_message(), "OOM killed");
  EXPECT_EQ(c2b.started_at(), 1700000077u);
  EXPECT_EQ(c2b.applied_restart_epoch(), 3u);
  // Unlike the error message, an empty result is kept as present, so a container that reported
  // nothing can be told from one that reported an empty text.
  ASSERT_TRUE(c2b.has_result());
  EXPECT_EQ(c2b.result(), "");
  // The new report omits `c1`, and its state is 0 again although the previous report said 2: each
  // answer is merged afresh.
  EXPECT_EQ(pod->containers(0).state(), 0);
  // Nothing of the report was stored.
  EXPECT_EQ(list()[0].containers(1).state(), 0);
}

TEST_F(PodServiceTest, HostileReportsAreCutOrDropped) {
  running("p1", {{"GetPod", {{"answer", {{"ip_address", "10.0.0.1\nrm -rf /"}}}, {"long_text_bytes", 1000000}}}});
  auto pod = get("p1");
  ASSERT_TRUE(pod);
  // An address with a line break is dropped entirely, not shortened to its valid first part.
  EXPECT_EQ(pod->ip_address(), "");
  // The agent sends texts of 1,000,000 bytes. They are cut to exactly `kGuestTextMax`, which
  // bounds what a guest can make the service pass on.
  EXPECT_EQ(pod->containers(0).error_message().size(), kGuestTextMax);
  EXPECT_EQ(pod->containers(0).result().size(), kGuestTextMax);
}

TEST_F(PodServiceTest, UnreachableAgentLeavesTheRecordsAnswer) {
  running("p1");
  agents_.clear();  // the agent dies; the relay and every redial fail
  auto pod = get("p1");
  // Failing to reach the agent is no error for GetPod. The pod stays running, and its containers
  // fall back to state 0, as when no report exists.
  ASSERT_TRUE(pod) << pod.error().error_message();
  EXPECT_EQ(pod->state(), kPodRunning);
  EXPECT_EQ(pod->containers(0).state(), 0);
}

TEST_F(PodServiceTest, LostVmSettlesTheRunningPod) {
  running("p1");
  running("p2");
  auto& agent = agents_["p1"];
  // Changes only the store. The fake hypervisor and the agent stay alive, so the service can learn
  // of the loss from the VM row alone.
  ASSERT_TRUE(store_->update_state("p1", VmState::Stopped));
  // Counted after the start, because the start may itself have asked for a report.
  const size_t asked = agent.calls("GetPod").size();
  const std::string text = "pod-VM p1 is gone (Stopped); the pod-VM must be rebuilt";
  // The first call finds the VM gone and settles the pod; the second must give the same answer
  // from the settled record.
  for (int i = 0; i < 2; ++i) {
    auto pod = get("p1");
    ASSERT_TRUE(pod);
    EXPECT_EQ(pod->state(), kPodFailed);
    EXPECT_EQ(pod->error_message(), text);
    EXPECT_EQ(pod->vm_id(), "p1");
  }
  // Settling also drops the connection to the agent.
  EXPECT_EQ(pods_->connection("p1"), nullptr);
  EXPECT_EQ(agent.calls("GetPod").size(), asked);  // never asked once settled
  for (const auto& p : list()) {
    if (p.id() == "p1") {
      EXPECT_EQ(p.error_message(), text);
    }
  }

  ASSERT_TRUE(store_->delete_vm("p2"));
  auto gone = get("p2");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->state(), kPodFailed);
  // With the row deleted there is no state to name, so the text says `no VM entry` where the first
  // pod's said `Stopped`.
  EXPECT_EQ(gone->error_message(), "pod-VM p2 is gone (no VM entry); the pod-VM must be rebuilt");
}

TEST_F(PodServiceTest, OnlyRunningPodsAreChecked) {
  // A created pod whose id has a stopped VM row: never settled.
  ASSERT_TRUE(core_->create("p1", std::nullopt, to_wire(firmware_config()), true));
  ASSERT_TRUE(create(pod_request("p1")));
  auto pod = get("p1");
  ASSERT_TRUE(pod);
  // A created pod has not lost a VM, so a stopped row under its id says nothing about it.
  EXPECT_EQ(pod->state(), kPodCreated);
  EXPECT_FALSE(pod->has_error_message());
}

// ---------------------------------------------------------------- SyncPod

TEST_F(PodServiceTest, SyncPodReplacesOrKeepsTheSpecs) {
  running("p1", json::object(), {container_spec("c1", "web"), container_spec("c2", "db")});
  auto& agent = agents_["p1"];

  // An empty list means keep the specs, not remove them all. The agent is still asked, and
  // receives the empty list as it is.
  auto kept = sync("p1", {});
  ASSERT_TRUE(kept) << kept.error().error_message();
  ASSERT_EQ(kept->containers_size(), 2);
  EXPECT_EQ(kept->containers(1).id(), "c2");
  auto sent = agent.requests<one::SyncPodRequest>("SyncPod");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id(), "p1");
  EXPECT_EQ(sent[0].containers_size(), 0);

  auto replaced = sync("p1", {container_spec("n1", "api"), container_spec("", "worker")});
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->containers_size(), 2);
  EXPECT_EQ(replaced->containers(0).id(), "n1");
  EXPECT_EQ(replaced->containers(1).id(), "");  // ids are not filled in here
  // Read back through the list, which shows that the new specs were stored and not just echoed in
  // the reply.
  EXPECT_EQ(list()[0].containers(0).name(), "api");
  sent = agent.requests<one::SyncPodRequest>("SyncPod");
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1].containers_size(), 2);
  // Comparing the serialized bytes covers every field the conversion sets, without naming them one
  // by one.
  EXPECT_EQ(sent[1].containers(0).SerializeAsString(), one_convert::to_agent(container_spec("n1", "api")).SerializeAsString());

  auto missing = sync("nope", {container_spec("x", "x")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error().error_message(), "Pod nope not found");
  // The unknown pod is refused before any agent is involved, so the count stays at the two earlier
  // calls.
  EXPECT_EQ(agent.calls("SyncPod").size(), 2u);

  agent.set_script({{"SyncPod", {{"refuse", {{"code", 14}, {"message", "busy"}}}}}});
  auto refused = sync("p1", {container_spec("n2", "api2")});
  ASSERT_TRUE(refused);
  // The agent refuses the sync, yet the call succeeds and the record holds the new specs: the
  // record states what is wanted, whether or not the agent has taken it on.
  EXPECT_EQ(refused->containers(0).id(), "n2");
}

TEST_F(PodServiceTest, SyncPodWithoutChannelChangesOnlyTheRecord) {
  // Created but never started, so there is no VM and no channel to an agent. SyncPod still answers
  // with the new specs and does not start the pod.
  ASSERT_TRUE(create(pod_request("p1")));
  auto synced = sync("p1", {container_spec("n1", "api")});
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->containers(0).id(), "n1");
  EXPECT_EQ(synced->state(), kPodCreated);
}

}  // namespace
}  // namespace kovra::vmm::testing
