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
  VmState state(const std::string& id) {
    auto e = store_->get(id);
    return e && *e ? (*e)->state : VmState::Unspecified;
  }
  bool gone(const std::string& id) {
    return !*store_->get_runtime(id) && !std::filesystem::exists(*hv_->vm_dir(id)) && !hv_->processes().contains(id);
  }
};

TEST_F(StopTest, GracefulStopAsksTheHypervisorAndCleansUp) {
  create_and_start("s1");
  auto requests = *hv_->vm_dir("s1") / "fake-ch.requests";
  auto child = hv_->processes().find("s1");
  ASSERT_TRUE(store_->update_state("s1", VmState::Stopping));
  hv_->run_stop_task("s1", std::nullopt, std::chrono::seconds(5));
  EXPECT_TRUE(gone("s1"));
  EXPECT_EQ(state("s1"), VmState::Stopped);
  auto status = child->try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE(WIFEXITED(**status) && WEXITSTATUS(**status) == 0);  // it left on vmm.shutdown, not by a kill
}

TEST_F(StopTest, AHypervisorIgnoringShutdownIsKilledAfterTheTimeout) {
  create_and_start("s2");
  control("s2", "ignore-shutdown");
  auto child = hv_->processes().find("s2");
  ASSERT_TRUE(store_->update_state_with_reason("s2", VmState::Stopping, kStopCrash));
  hv_->run_stop_task("s2", "named", std::chrono::seconds(1));
  auto status = child->try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE(WIFSIGNALED(**status) && WTERMSIG(**status) == SIGKILL);
  EXPECT_TRUE(gone("s2"));
  auto e = store_->get("s2");
  EXPECT_EQ((*e)->state, VmState::Stopped);
  EXPECT_EQ((*e)->stop_reason, kStopUnspecified);
}

TEST_F(StopTest, AHungApiCannotHoldTheStopForever) {
  create_and_start("s3");
  control("s3", "hang-api,ignore-shutdown");
  auto r = hv_->stop("s3", std::chrono::seconds(1));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(gone("s3"));
}

TEST_F(StopTest, AdoptedProcessIsKilledByVerifiedPidAfterTheDeadline) {
  create_and_start("s4");
  control("s4", "ignore-shutdown");
  pid_t pid = hv_->processes().find("s4")->pid();
  // A restarted manager knows the process only through its runtime row.
  auto fresh = make_hypervisor();
  auto r = fresh->stop("s4", std::chrono::seconds(1));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*store_->get_runtime("s4"));
  EXPECT_FALSE(std::filesystem::exists(*hv_->vm_dir("s4")));
  EXPECT_EQ(state("s4"), VmState::Stopped);
  auto status = hv_->processes().find("s4")->try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE(WIFSIGNALED(**status));
  (void)pid;
}

TEST_F(StopTest, KillWithADeadRecordedPidJustCleansUp) {
  create_and_start("k1");
  auto child = hv_->processes().remove("k1");  // as after a restart
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  auto r = hv_->kill("k1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(gone("k1"));
  EXPECT_EQ(state("k1"), VmState::Stopped);
  // Cleaning up twice is harmless.
  EXPECT_TRUE(hv_->cleanup("k1"));
  EXPECT_TRUE(hv_->kill("never-existed"));
  EXPECT_TRUE(hv_->stop("never-existed", std::chrono::seconds(1)));
}

TEST_F(StopTest, ARecordedPidOfAnUnrelatedProcessIsNeverSignalled) {
  auto bystander = ChildProcess::spawn({"sleep", "30"}, {});
  ASSERT_TRUE(bystander);
  extra_pids_.push_back((*bystander)->pid());
  ASSERT_TRUE(store_->create_internal("k2", std::nullopt, to_wire(testing::firmware_config()), false));
  ASSERT_TRUE(store_->update_state("k2", VmState::Running));
  ASSERT_TRUE(store_->execute(kInsertRuntimeSql, {std::string("k2"), int64_t{(*bystander)->pid()},
                                                  hv_->api_socket("k2")->string(), std::string("/nowhere")}));
  EXPECT_TRUE(hv_->kill("k2"));
  EXPECT_TRUE(hv_->stop("k2", std::chrono::seconds(1)));
  auto still = (*bystander)->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "the unrelated process was signalled";
  EXPECT_EQ(state("k2"), VmState::Stopped);
}

TEST_F(StopTest, ASlowStopDoesNotDelayAnotherVmsStart) {
  create_and_start("slow");
  control("slow", "ignore-shutdown");
  std::atomic<bool> stop_done{false};
  auto stopping = std::async(std::launch::async, [&] {
    auto r = hv_->stop("slow", std::chrono::seconds(3));
    stop_done = true;
    return r;
  });
  // Let the stop reach its wait.
  ASSERT_TRUE(testing::eventually([&] {
    return slurp(*hv_->vm_dir("slow") / "fake-ch.requests").find("vmm.shutdown") != std::string::npos;
  }));
  ASSERT_TRUE(store_->create_internal("quick", std::nullopt, to_wire(testing::firmware_config()), false));
  auto started = hv_->start("quick", std::nullopt, to_wire(testing::firmware_config()), std::nullopt);
  ASSERT_TRUE(started) << started.error().message();
  auto killed = hv_->kill("quick");
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_FALSE(stop_done.load()) << "the other VM waited for the slow stop";
  EXPECT_TRUE(stopping.get());
}

TEST_F(StopTest, NoApiRequestWithoutTheSocket) {
  create_and_start("ns");
  control("ns", "ignore-shutdown");
  auto dir = *hv_->vm_dir("ns");
  std::filesystem::remove(dir / "api.sock");
  auto r = hv_->stop("ns", std::chrono::seconds(1));
  ASSERT_TRUE(r);
  EXPECT_TRUE(gone("ns"));
}

// ------------------------------------------------------------------ API client

class ApiTest : public HypervisorTest {
 protected:
  void SetUp() override {
    HypervisorTest::SetUp();
    create_and_start("api");
    sock_ = *hv_->api_socket("api");
  }
  std::filesystem::path sock_;
  std::chrono::milliseconds limit_{2000};
};

TEST_F(ApiTest, EmptyPutSucceedsWhateverTheStatus) {
  EXPECT_TRUE(ch_put_empty(sock_, "/api/v1/nope", limit_));  // 404
  control("api", "api-error");
  EXPECT_TRUE(ch_put_empty(sock_, "/api/v1/vm.shutdown", limit_));  // 500
}

TEST_F(ApiTest, JsonPutReportsHttpErrorsWithStatusAndBody) {
  EXPECT_TRUE(ch_put_json(sock_, "/api/v1/vm.add-disk", {{"path", "/img/x.raw"}, {"id", "disk_x"}}, limit_));
  EXPECT_TRUE(ch_put_json(sock_, "/api/v1/vm.remove-device", {{"id", "disk_x"}}, limit_));  // 204, no body

  auto bad = ch_put_json(sock_, "/api/v1/vm.add-disk", {{"readonly", true}}, limit_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cloud-hypervisor /api/v1/vm.add-disk failed (400 Bad Request): invalid disk config");
  auto missing = ch_put_json(sock_, "/api/v1/vm.remove-device", {{"id", "disk_gone"}}, limit_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cloud-hypervisor /api/v1/vm.remove-device failed (500 Internal Server Error): no such device disk_gone");
  auto invalid = ch_put_json(sock_, "/api/v1/vm.add-disk", nlohmann::json("\xff"), limit_);
  EXPECT_FALSE(invalid);
}

TEST_F(ApiTest, SilentOrMissingServersFailWithinTheBound) {
  control("api", "hang-api");
  auto a = ch_put_empty(sock_, "/api/v1/vm.shutdown", std::chrono::milliseconds(300));
  EXPECT_FALSE(a);
  auto b = ch_put_json(sock_, "/api/v1/vm.add-disk", {{"path", "/p"}}, std::chrono::milliseconds(300));
  EXPECT_FALSE(b);
  EXPECT_FALSE(ch_put_empty(sock_.parent_path() / "absent.sock", "/api/v1/vm.shutdown", limit_));
}

TEST(DeviceId, FollowsTheDerivationRules) {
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
