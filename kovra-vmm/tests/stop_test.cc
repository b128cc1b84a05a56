/*
 * Checks how a VM's hypervisor process is brought down, and the HTTP client that talks to that
 * process over its socket. The stop tests start a VM, often make its process misbehave through
 * control(), send requests to core_, then compare the store, the process table and the process
 * itself. stop and kill answer Stopping while the work goes on, so the final state is polled for.
 * core_->shutdown() is different: it finishes pending stops before it returns. The API tests call
 * the client directly with a time limit, and a last table fixes how device ids follow from disk
 * paths.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>

#include "hv_fixture.h"
#include "kovra/vmm/hypervisor/api_client.h"
#include "kovra/vmm/hypervisor/process.h"

namespace kovra::vmm {
namespace {

using testing::HypervisorTest;
using testing::slurp;

class StopTest : public HypervisorTest {
 protected:
  // True once the runtime row, the VM directory, the process table entry and the running process
  // are all gone. The VM's state is not looked at, so this also works for a VM whose row was
  // deleted.
  bool gone(const std::string& id) {
    return !*store_->get_runtime(id) && !std::filesystem::exists(*hv_->vm_dir(id)) && !hv_->processes().contains(id) &&
           hv_->find_processes(id).empty();
  }
  bool becomes_stopped(const std::string& id) {
    return testing::eventually([&] { return state(id) == VmState::Stopped; });
  }
};

TEST_F(StopTest, GracefulStopAsksTheHypervisorAndCleansUp) {
  create_and_start("s1");
  // Taken before the stop, because cleaning up drops the table entry; the handle kept here can
  // still report how the process ended.
  auto child = hv_->processes().find("s1");
  auto stopping = core_->stop("s1", std::chrono::seconds(5));
  ASSERT_TRUE(stopping) << stopping.error().message();
  EXPECT_EQ(stopping->state, VmState::Stopping);
  ASSERT_TRUE(becomes_stopped("s1"));
  EXPECT_TRUE(gone("s1"));
  ASSERT_TRUE(child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)).value_or(false));
  auto status = child->try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE(WIFEXITED(**status) && WEXITSTATUS(**status) == 0);  // it left on vmm.shutdown, not by a kill
  // A second stop is refused as a failed precondition and does not count as a success that had
  // nothing to do.
  auto again = core_->stop("s1", std::chrono::seconds(5));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), LifecycleErrorKind::FailedPrecondition);
  EXPECT_EQ(again.error().message(), "VM is not running");
}

TEST_F(StopTest, AHypervisorIgnoringShutdownIsKilledAfterTheTimeout) {
  create_and_start("s2");
  control("s2", "ignore-shutdown");
  auto child = hv_->processes().find("s2");
  ASSERT_TRUE(core_->stop("s2", std::chrono::seconds(1)));
  ASSERT_TRUE(becomes_stopped("s2"));
  ASSERT_TRUE(child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)).value_or(false));
  auto status = child->try_wait();
  ASSERT_TRUE(status && *status);
  // The process ignored the request, so its end must come from SIGKILL once the one second is
  // over, not from an exit of its own.
  EXPECT_TRUE(WIFSIGNALED(**status) && WTERMSIG(**status) == SIGKILL);
  EXPECT_TRUE(gone("s2"));
  EXPECT_EQ(row("s2")->stop_reason, kStopUnspecified);
}

// Here the API gives no answer and the process ignores the shutdown as well, so neither a reply
// nor an exit can end the wait; the stop has to get there by its own time limits.
TEST_F(StopTest, AHungApiCannotHoldTheStopForever) {
  create_and_start("s3");
  control("s3", "hang-api,ignore-shutdown");
  ASSERT_TRUE(core_->stop("s3", std::chrono::seconds(1)));
  ASSERT_TRUE(becomes_stopped("s3"));
  EXPECT_TRUE(gone("s3"));
}

TEST_F(StopTest, AdoptedProcessIsKilledByVerifiedPidAfterTheDeadline) {
  create_and_start("s4");
  control("s4", "ignore-shutdown");
  // The handle belongs to the manager that spawned the process. It is fetched before the rebuild
  // so that the test can still collect the exit status.
  auto child = hv_->processes().find("s4");
  // A restarted manager knows the process only through its runtime row.
  rebuild(options());
  ASSERT_TRUE(core_->stop("s4", std::chrono::seconds(1)));
  ASSERT_TRUE(becomes_stopped("s4"));
  EXPECT_TRUE(gone("s4"));
  ASSERT_TRUE(child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)).value_or(false));
  auto status = child->try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE(WIFSIGNALED(**status));
}

TEST_F(StopTest, KillWithADeadRecordedPidJustCleansUp) {
  create_and_start("k1");
  // Taking the handle out of the table leaves the runtime row in place, so the kill below has
  // nothing but the recorded pid to go by.
  auto child = hv_->processes().remove("k1");  // as after a restart
  ASSERT_TRUE(child->kill());
  // The process must have ended before the kill is requested, or this would test killing a live
  // one.
  ASSERT_TRUE(child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  auto killed = core_->kill("k1");
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_EQ(killed->state, VmState::Stopping);
  ASSERT_TRUE(becomes_stopped("k1"));
  EXPECT_TRUE(gone("k1"));
  auto refused = core_->kill("k1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "VM is not running");
  auto missing = core_->kill("never-existed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), LifecycleErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "VM never-existed not found");
}

TEST_F(StopTest, ARecordedPidOfAnUnrelatedProcessIsNeverSignalled) {
  auto bystander = ChildProcess::spawn({"sleep", "30"}, {});
  ASSERT_TRUE(bystander);
  extra_pids_.push_back((*bystander)->pid());
  // The rows are written by hand, so the VM looks as if it were running under the pid of the sleep
  // process. That process does not have the VM's API socket on its command line, which is what
  // tells it apart from a hypervisor whose pid was recorded.
  ASSERT_TRUE(store_->create_internal("k2", std::nullopt, to_wire(testing::firmware_config()), false));
  ASSERT_TRUE(store_->update_state("k2", VmState::Running));
  ASSERT_TRUE(store_->record_runtime("k2", static_cast<uint32_t>((*bystander)->pid()), hv_->api_socket("k2")->string(),
                                     "/nowhere"));
  ASSERT_TRUE(core_->kill("k2"));
  ASSERT_TRUE(becomes_stopped("k2"));
  // The result has two layers: the outer one says whether the query worked, the inner one is empty
  // while the process still runs. Both are checked, so a failed query cannot pass for a live
  // process.
  auto still = (*bystander)->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "the unrelated process was signalled";
}

TEST_F(StopTest, ASlowStopDoesNotDelayAnotherVmsStart) {
  create_and_start("slow");
  control("slow", "ignore-shutdown");
  // The long timeout keeps this stop waiting for the rest of the test. The last check, that "slow"
  // is still Stopping, proves that "quick" went through its whole life in the meantime.
  ASSERT_TRUE(core_->stop("slow", std::chrono::seconds(60)));
  // Let the stop reach its wait.
  ASSERT_TRUE(testing::eventually([&] {
    return slurp(*hv_->vm_dir("slow") / "fake-ch.requests").find("vmm.shutdown") != std::string::npos;
  }));
  create_and_start("quick");
  ASSERT_TRUE(core_->kill("quick"));
  ASSERT_TRUE(becomes_stopped("quick"));
  EXPECT_EQ(state("slow"), VmState::Stopping);
}

// While a graceful stop waits for its guest, the VM is served from its stored state: a start or a
// kill takes it over at once, and the stop gives up without touching it again; a delete removes
// the row and leaves the stop to finish.
TEST_F(StopTest, RequestsDuringAGracefulStopTakeTheVmOver) {
  // Returns once the request log shows vmm.shutdown, so the next request meets a stop that is
  // already waiting. With 120 seconds of grace, a quick result afterwards comes from the takeover
  // and not from the timeout. A failed ASSERT leaves only this lambda, not the test.
  auto stop_waiting = [&](const std::string& id) {
    create_and_start(id);
    control(id, "ignore-shutdown");
    ASSERT_TRUE(core_->stop(id, std::chrono::seconds(120)));
    ASSERT_TRUE(testing::eventually([&] {
      return slurp(*hv_->vm_dir(id) / "fake-ch.requests").find("vmm.shutdown") != std::string::npos;
    }));
  };

  stop_waiting("restart");
  const auto old_pid = static_cast<uint32_t>(hv_->processes().find("restart")->pid());
  auto started = core_->start("restart");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->state, VmState::Running);
  const auto new_pid = static_cast<uint32_t>(hv_->processes().find("restart")->pid());
  EXPECT_NE(new_pid, old_pid);
  // Exactly one process may serve the VM's socket: the old one must be gone by the time start
  // returns, not merely replaced in the table.
  EXPECT_EQ(hv_->find_processes("restart"), std::vector<uint32_t>{new_pid});

  stop_waiting("deleted");
  const auto deleted_pid = static_cast<uint32_t>(hv_->processes().find("deleted")->pid());
  // remove succeeds while the stop is pending and takes the row away at once; the process keeps
  // running until its grace ends or the manager shuts down.
  ASSERT_TRUE(core_->remove("deleted"));
  EXPECT_FALSE(row("deleted"));
  EXPECT_EQ(hv_->find_processes("deleted"), std::vector<uint32_t>{deleted_pid});  // still given its grace

  stop_waiting("killed");
  ASSERT_TRUE(core_->kill("killed"));
  ASSERT_TRUE(becomes_stopped("killed"));
  EXPECT_TRUE(gone("killed"));

  // Had the superseded stop still been waiting, shutting down would now kill the new hypervisor;
  // the stop of the deleted VM, still waiting, is finished.
  core_->shutdown();
  EXPECT_EQ(state("restart"), VmState::Running);
  EXPECT_TRUE(verified_alive(new_pid, *hv_->api_socket("restart")));
  EXPECT_FALSE(row("deleted"));
  EXPECT_TRUE(gone("deleted"));
}

TEST_F(StopTest, ShutdownFinishesAStopThatIsStillWaiting) {
  create_and_start("late");
  control("late", "ignore-shutdown");
  // The grace is far longer than the test should take, so "late" can be Stopped below only because
  // shutdown() cuts the wait short.
  ASSERT_TRUE(core_->stop("late", std::chrono::seconds(120)));
  create_and_start("keeps");
  core_->shutdown();
  // Read without polling, since shutdown() must not return before the pending stop is finished.
  EXPECT_EQ(state("late"), VmState::Stopped);
  EXPECT_TRUE(gone("late"));
  // A running VM's hypervisor outlives the manager.
  EXPECT_EQ(state("keeps"), VmState::Running);
  EXPECT_EQ(hv_->find_processes("keeps").size(), 1u);
  auto refused = core_->stop("keeps", std::chrono::seconds(1));
  ASSERT_FALSE(refused);
  // After shutdown() new requests are turned away as Unavailable, and the refused stop must leave
  // the running VM as it was.
  EXPECT_EQ(refused.error().kind(), LifecycleErrorKind::Unavailable);
  EXPECT_EQ(state("keeps"), VmState::Running);
}

TEST_F(StopTest, NoApiRequestWithoutTheSocket) {
  create_and_start("ns");
  control("ns", "ignore-shutdown");
  auto dir = *hv_->vm_dir("ns");
  // With the socket file removed there is nothing to send a shutdown request to, yet the stop must
  // still end with the process gone.
  std::filesystem::remove(dir / "api.sock");
  ASSERT_TRUE(core_->stop("ns", std::chrono::seconds(1)));
  ASSERT_TRUE(becomes_stopped("ns"));
  EXPECT_TRUE(gone("ns"));
  EXPECT_EQ(slurp(dir / "fake-ch.requests"), "");
}

// ------------------------------------------------------------------ API client

class ApiTest : public HypervisorTest {
 protected:
  // The base SetUp runs first, because create_and_start and hv_ rely on what it builds.
  void SetUp() override {
    HypervisorTest::SetUp();
    create_and_start("api");
    sock_ = *hv_->api_socket("api");
  }
  std::filesystem::path sock_;
  std::chrono::milliseconds limit_{2000};
};

// Success here means that an answer arrived, whatever its status, so a caller learns nothing from
// it about whether the hypervisor did the work.
TEST_F(ApiTest, EmptyPutSucceedsWhateverTheStatus) {
  EXPECT_TRUE(ch_put_empty(sock_, "/api/v1/nope", limit_));  // 404
  control("api", "api-error");
  EXPECT_TRUE(ch_put_empty(sock_, "/api/v1/vm.shutdown", limit_));  // 500
}

TEST_F(ApiTest, JsonPutReportsHttpErrorsWithStatusAndBody) {
  EXPECT_TRUE(ch_put_json(sock_, "/api/v1/vm.add-disk", {{"path", "/img/x.raw"}, {"id", "disk_x"}}, limit_));
  EXPECT_TRUE(ch_put_json(sock_, "/api/v1/vm.remove-device", {{"id", "disk_x"}}, limit_));  // 204, no body

  // The request lacks a path and is rejected. The error text is built from the endpoint, the
  // status code with its reason phrase, and the response body.
  auto bad = ch_put_json(sock_, "/api/v1/vm.add-disk", {{"readonly", true}}, limit_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cloud-hypervisor /api/v1/vm.add-disk failed (400 Bad Request): invalid disk config");
  auto missing = ch_put_json(sock_, "/api/v1/vm.remove-device", {{"id", "disk_gone"}}, limit_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cloud-hypervisor /api/v1/vm.remove-device failed (500 Internal Server Error): no such device disk_gone");
  // The byte 0xff is not valid UTF-8, so nlohmann::json throws when it serialises this string. The
  // client must turn that into an error result and not let the exception out.
  auto invalid = ch_put_json(sock_, "/api/v1/vm.add-disk", nlohmann::json("\xff"), limit_);
  EXPECT_FALSE(invalid);
}

TEST_F(ApiTest, AnEarlierConnectionReachesTheProcessItWasMadeTo) {
  // Connected while the socket path still exists. A connected Unix socket stays bound to its peer
  // after the path is unlinked, so the request cannot reach a later process listening at the same
  // path.
  UniqueFd conn = hv_->connect_api("api");
  ASSERT_TRUE(conn);
  // The socket path is gone (as when a later hypervisor took it over); the connection is not.
  std::filesystem::remove(sock_);
  EXPECT_TRUE(ch_put_empty_on(std::move(conn), "/api/v1/vm.shutdown", limit_));
  EXPECT_NE(slurp(sock_.parent_path() / "fake-ch.requests").find("PUT /api/v1/vm.shutdown HTTP/1.1"), std::string::npos);
  // An empty descriptor is reported as an error too.
  EXPECT_FALSE(ch_put_empty_on(UniqueFd(), "/api/v1/vm.shutdown", limit_));
}

TEST_F(ApiTest, SilentOrMissingServersFailWithinTheBound) {
  control("api", "hang-api");
  // The limit is short because the server stays silent and the whole of it is spent waiting.
  // Unlike an error status, a missing answer makes the empty PUT fail as well.
  auto a = ch_put_empty(sock_, "/api/v1/vm.shutdown", std::chrono::milliseconds(300));
  EXPECT_FALSE(a);
  auto b = ch_put_json(sock_, "/api/v1/vm.add-disk", {{"path", "/p"}}, std::chrono::milliseconds(300));
  EXPECT_FALSE(b);
  EXPECT_FALSE(ch_put_empty(sock_.parent_path() / "absent.sock", "/api/v1/vm.shutdown", limit_));
}

TEST(DeviceId, FollowsTheDerivationRules) {
  // The id comes from the last path component without its final extension, keeping ASCII letters,
  // digits and underscores: ubuntu-22.04.raw loses .raw, then the dash and the dot, and gives
  // disk_ubuntu2204. data.tar.gz loses just .gz. A leading dot does not start an extension, so
  // .hidden keeps its name. A path without a usable file name gives disk_disk, while a name with
  // no character left, such as "-", gives disk_x.
  const std::pair<const char*, const char*> cases[] = {
      {"/var/lib/images/ubuntu-22.04.raw", "disk_ubuntu2204"},
      {"vhost-user:/run/kovra-stor/1b4e28ba-2fa1-11d2-883f-0016d3cca427.sock", "disk_1b4e28ba2fa111d2883f0016d3cca427"},
      {"/img/-", "disk_x"},
      {"/", "disk_disk"},
      {"", "disk_disk"},
      {"/img/..", "disk_disk"},
      {"/img/.hidden", "disk_hidden"},
      {"/img/data.tar.gz", "disk_datatar"},
      {"/img/disk/", "disk_disk"},
      {"/img/a.raw/.", "disk_a"},
      {"vhost-user:", "disk_disk"},
      {"/img/über_1.qcow2", "disk_ber_1"},
      {"relative", "disk_relative"},
  };
  for (auto [path, id] : cases) EXPECT_EQ(ch_device_id(path), id) << path;
  EXPECT_EQ(http_reason_phrase(599), "<unknown status code>");
}

}  // namespace
}  // namespace kovra::vmm
