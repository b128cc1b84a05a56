// The pod service in-process, continued: StopPod and DeletePod over the lifecycle core and the
// fake hypervisor, the console log and the agent's log streams, metrics, network information
// and exec.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <thread>

#include "kovra/one/convert.h"
#include "pod_fixture.h"

namespace kovra::vmm::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives the pod service in-process against a fake hypervisor and scripted guest agents. A test
// typically brings a pod up with running(), passing a script for how its agent answers, then calls
// the service through the helpers here. It compares the reply with what is left behind: the pod's
// record, the VM's rows, the hypervisor process, the files and the calls the agent saw. Streams go
// through served() and are read to their end by drain(), except where a test cancels them.
// Failures in the store are injected as database triggers, which have to be dropped before the
// same operation can succeed on a second try.
class PodOpsTest : public PodServiceTest {
 protected:
  // The default grace of one second keeps tests short when a guest or agent does not cooperate.
  std::expected<kovra::Pod, grpc::Status> stop(const std::string& id, uint32_t timeout = 1) {
    kovra::StopPodRequest req;
    req.set_id(id);
    req.set_timeout_seconds(timeout);
    return call(&PodServiceImpl::stop_pod, req);
  }
  grpc::Status remove(const std::string& id, bool force) {
    kovra::DeletePodRequest req;
    req.set_id(id);
    req.set_force(force);
    grpc::ServerContext ctx;
    kovra::DeletePodResponse resp;
    return pods_->delete_pod(ctx, req, resp);
  }
  // Returns nothing when the list has no such pod, so a test can check a deletion with
  // EXPECT_FALSE(listed(id)).
  std::optional<kovra::Pod> listed(const std::string& id) {
    for (auto& p : list()) {
      if (p.id() == id) return p;
    }
    return std::nullopt;
  }
  // Runs SQL on the manager's database beside the store (fault injection).
  void sql(const std::string& statement) {
    // This is a second connection to the same file. A trigger belongs to the database schema, so
    // it outlives this connection and acts on the store's own statements until it is dropped.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_ / "kovra.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    // sqlite3_free accepts null, which is what err still is after a statement that succeeded.
    sqlite3_free(err);
    sqlite3_close(db);
  }
  bool runtime_row(const std::string& id) {
    // The first test is for the read and the second for the row, so a failed read gives false as
    // well.
    auto rec = store_->get_runtime(id);
    return rec && *rec;
  }
  std::filesystem::path console(const std::string& id) { return data_ / "vm" / id / "console.log"; }

  // Every item of a server stream, and how it ended.
  template <typename Stream>
  static auto drain(Stream stream) {
    using Item = typename decltype(stream.next())::value_type::value_type;
    // next() yields an error, an empty optional at the orderly end, or an item. Items that arrived
    // before an error are kept, so a test can check both what was delivered and how the stream
    // broke off. An endless stream would never return from here.
    std::pair<std::vector<Item>, grpc::Status> out{{}, grpc::Status::OK};
    for (;;) {
      auto next = stream.next();
      if (!next) {
        out.second = next.error();
        return out;
      }
      if (!*next) return out;
      out.first.push_back(std::move(**next));
    }
  }
  auto pod_logs(const kovra::PodLogsRequest& req) { return drain(served().pod_logs(req)); }
  auto log_stream(const kovra::PodLogStreamRequest& req) { return drain(served().pod_log_stream(req)); }
  // Builds a request for the console log, where `since` is the byte offset to read from.
  static kovra::PodLogsRequest serial(const std::string& id, uint64_t since) {
    kovra::PodLogsRequest req;
    req.set_pod_id(id);
    req.set_serial(true);
    req.set_since_bytes(since);
    return req;
  }
};

// ---------------------------------------------------------------- StopPod

TEST_F(PodOpsTest, StopSendsTheGraceAndLeavesThePodStopped) {
  struct Row {
    uint32_t asked, sent;
  };
  // A timeout of 0 stands for "not given" and reaches the agent as 10 seconds; 3 is passed on as
  // it is. The order of the rows matters: the first creates the pod, the second starts the one
  // that the first left stopped.
  for (const Row row : {Row{0, 10}, Row{3, 3}}) {
    SCOPED_TRACE(row.asked);
    if (row.asked == 0) running("p1");
    else ASSERT_TRUE(start("p1"));  // a stopped pod starts again
    // One process before the stop, so that finding none afterwards is the stop's doing.
    const auto pids = hv_->find_processes("p1");
    ASSERT_EQ(pids.size(), 1u);
    auto pod = stop("p1", row.asked);
    ASSERT_TRUE(pod) << pod.error().error_message();
    EXPECT_EQ(pod->state(), kPodStopped);
    EXPECT_EQ(pod->vm_id(), "");
    auto sent = agents_["p1"].requests<one::StopPodRequest>("StopPod");
    ASSERT_FALSE(sent.empty());
    // The agent's call list grows over both rounds, so only the last request belongs to this one.
    EXPECT_EQ(sent.back().id(), "p1");
    EXPECT_EQ(sent.back().timeout_seconds(), row.sent);
    // The guest is gone, its row stopped, its agent dropped; the record says so from now on.
    EXPECT_TRUE(hv_->find_processes("p1").empty());
    EXPECT_EQ(state("p1"), VmState::Stopped);
    EXPECT_FALSE(runtime_row("p1"));
    EXPECT_EQ(pods_->connection("p1"), nullptr);
    EXPECT_EQ(get("p1")->state(), kPodStopped);
    EXPECT_EQ(listed("p1")->vm_id(), "");
  }
}

TEST_F(PodOpsTest, StopRefusesPodsThatAreNotRunning) {
  ASSERT_TRUE(create(pod_request("created")));
  running("stopped");
  ASSERT_TRUE(stop("stopped"));
  // fail_pod changes the record without ending the guest, which gives a failed pod whose process
  // is still there.
  running("failed");
  (void)pods_->fail_pod("failed", "broken");
  struct Row {
    const char* id;
    grpc::StatusCode code;
    const char* text;
  };
  for (const Row& row : {Row{"created", grpc::StatusCode::FAILED_PRECONDITION, "Pod is not running"},
                         Row{"stopped", grpc::StatusCode::FAILED_PRECONDITION, "Pod is not running"},
                         Row{"failed", grpc::StatusCode::FAILED_PRECONDITION, "Pod is not running"},
                         Row{"nope", grpc::StatusCode::NOT_FOUND, "Pod nope not found"}}) {
    SCOPED_TRACE(row.id);
    // Empty for the unknown id, which is why the comparison below is conditional.
    const auto before = listed(row.id);
    auto r = stop(row.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_code(), row.code);
    EXPECT_EQ(r.error().error_message(), row.text);
    if (before) {
      // Comparing the serialized pods catches a change in any field, not only in the state.
      EXPECT_EQ(listed(row.id)->SerializeAsString(), before->SerializeAsString());
    }
  }
  // The failed pod's guest still runs: a refused stop did not touch it.
  EXPECT_EQ(hv_->find_processes("failed").size(), 1u);
  // An id that could act as a path is refused as an invalid argument before any lookup; otherwise
  // the answer would be NOT_FOUND.
  auto hostile = stop("../x");
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(PodOpsTest, AGuestIgnoringShutdownIsKilledAfterTheGrace) {
  // Both polite ways are blocked: the agent ignores StopPod and the VM ignores the shutdown
  // request. Only the kill is left to end the process.
  running("p1", {{"StopPod", {{"ignore", true}}}});
  control("p1", "ignore-shutdown");
  auto pod = stop("p1", 1);
  ASSERT_TRUE(pod) << pod.error().error_message();
  EXPECT_EQ(pod->state(), kPodStopped);
  // Asked to shut down first, then killed.
  EXPECT_TRUE(hv_->find_processes("p1").empty());
  EXPECT_EQ(state("p1"), VmState::Stopped);
  // The agent is asked once; its silence does not lead to a retry.
  EXPECT_EQ(agents_["p1"].calls("StopPod").size(), 1u);
}

TEST_F(PodOpsTest, AnAgentRefusingTheStopStillStopsTheVm) {
  // Code 13 is gRPC's INTERNAL. The agent's refusal neither aborts the stop nor reaches the
  // caller, who gets an ordinary success.
  running("p1", {{"StopPod", {{"refuse", {{"code", 13}, {"message", "containers stuck"}}}}}});
  auto pod = stop("p1");
  ASSERT_TRUE(pod) << pod.error().error_message();
  EXPECT_EQ(pod->state(), kPodStopped);
  EXPECT_TRUE(hv_->find_processes("p1").empty());
}

// A hung agent holds its own stop no longer than the grace period plus the margin, and no other
// pod meanwhile; the pod refuses other changes while it stops.
TEST_F(PodOpsTest, AHungAgentHoldsTheStopOnlyUntilItsDeadline) {
  // The service receives its settings when it is constructed, so a shorter margin needs a new
  // instance. The old one is released before the new one is built on the same core.
  pods_.reset();
  settings_.stop_margin = 1s;
  pods_ = std::make_shared<PodServiceImpl>(core_, settings_);
  running("p1", {{"StopPod", {{"hang", true}}}});
  running("p2");
  // Declared before the thread that writes it. If an ASSERT returns early, the thread's destructor
  // joins first, and only then is this variable destroyed.
  std::expected<kovra::Pod, grpc::Status> stopped;
  // The stop can take about two seconds, one of grace and one of margin. The checks up to the join
  // have to fit into that window.
  std::jthread stopper([&] { stopped = stop("p1", 1); });
  // Once the agent has received StopPod the pod is known to be stopping, so the checks below do
  // not race with the thread's start.
  ASSERT_TRUE(agents_["p1"].wait_calls("StopPod", 1));

  auto other = get("p2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->containers(0).state(), 2);  // with its agent's report
  // Reading the stopping pod must also return, although its agent is hanging.
  EXPECT_EQ(get("p1")->state(), kPodStopping);
  EXPECT_EQ(list().size(), 2u);
  // Creating a pod under the id gives the same answer as starting it: the check for a stop in
  // progress applies to both.
  for (auto r : {start("p1"), create(pod_request("p1"))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(r.error().error_message(), "Pod is stopping");
  }
  // A second stop gets a different text, because a stopping pod no longer counts as running. It is
  // refused at once and does not wait for the first.
  EXPECT_EQ(stop("p1").error().error_message(), "Pod is not running");

  // The result may be read only after the join, since the other thread writes it without a lock.
  stopper.join();
  ASSERT_TRUE(stopped) << stopped.error().error_message();
  EXPECT_EQ(stopped->state(), kPodStopped);
  EXPECT_TRUE(hv_->find_processes("p1").empty());
  EXPECT_EQ(hv_->find_processes("p2").size(), 1u);
}

// A VM whose stop cannot be recorded is not reported stopped: the pod fails and keeps its VM.
TEST_F(PodOpsTest, AStopThatDoesNotEndTheVmFailsThePod) {
  running("p1");
  // The trigger aborts any update that would set a VM's state to 'stopped', so the lifecycle core
  // cannot record the stop.
  sql("CREATE TRIGGER refuse_stop BEFORE UPDATE OF state ON vms WHEN NEW.state = 'stopped' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  auto r = stop("p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(r.error().error_message().starts_with("Failed to stop VM: ")) << r.error().error_message();
  auto pod = listed("p1");
  EXPECT_EQ(pod->state(), kPodFailed);
  // The record keeps the VM's id, unlike after a normal stop, where it is cleared. The pod still
  // owns a VM that a later delete has to deal with.
  EXPECT_EQ(pod->vm_id(), "p1");
  EXPECT_EQ(pod->error_message(), r.error().error_message());

  // With the trigger gone the pod can be removed. Force is not needed, because a failed pod does
  // not count as running.
  sql("DROP TRIGGER refuse_stop");
  ASSERT_TRUE(remove("p1", false).ok());
  EXPECT_FALSE(row("p1"));
}

// ---------------------------------------------------------------- DeletePod

TEST_F(PodOpsTest, DeleteRemovesEverythingOfThePod) {
  running("p1");
  const auto scratch = settings_.scratch_root / "p1";
  // Both files must exist first; otherwise their absence after the delete would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(scratch / "scratch.raw"));
  ASSERT_TRUE(std::filesystem::exists(data_ / "vm" / "p1" / "root.raw"));

  // Without force, a running pod is refused and nothing about it changes: the guest and the record
  // are as before.
  auto refused = remove("p1", false);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "Pod is running. Use force=true to delete anyway");
  EXPECT_EQ(hv_->find_processes("p1").size(), 1u);
  EXPECT_EQ(listed("p1")->state(), kPodRunning);

  auto& agent = agents_["p1"];
  // Taken before the forced delete and compared afterwards: a forced delete kills the VM without
  // sending the agent a StopPod.
  const size_t calls = agent.calls().size();
  ASSERT_TRUE(remove("p1", true).ok());
  EXPECT_TRUE(hv_->find_processes("p1").empty());
  EXPECT_FALSE(row("p1"));
  EXPECT_FALSE(runtime_row("p1"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "vm" / "p1"));
  EXPECT_FALSE(std::filesystem::exists(scratch));
  EXPECT_FALSE(listed("p1"));
  EXPECT_EQ(pods_->connection("p1"), nullptr);
  EXPECT_EQ(agent.calls().size(), calls);  // nothing asked of the agent

  // Force does not make a repeated delete succeed: with the record gone, the pod is simply
  // unknown.
  auto again = remove("p1", true);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(again.error_message(), "Pod p1 not found");
}

TEST_F(PodOpsTest, PodsThatAreNotRunningAreDeletedWithoutForce) {
  ASSERT_TRUE(create(pod_request("created")));
  // Made by hand for a pod that was never started, so that the loop below has a scratch directory
  // to see removed.
  std::filesystem::create_directories(settings_.scratch_root / "created");
  running("stopped");
  ASSERT_TRUE(stop("stopped"));
  running("failed");
  (void)pods_->fail_pod("failed", "broken");
  for (const char* id : {"created", "stopped", "failed"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(remove(id, false).ok());
    EXPECT_FALSE(listed(id));
    EXPECT_FALSE(row(id));
    EXPECT_TRUE(hv_->find_processes(id).empty());  // the failed pod's guest too
    EXPECT_FALSE(std::filesystem::exists(settings_.scratch_root / id));
    EXPECT_FALSE(std::filesystem::exists(data_ / "vm" / id));
  }
  EXPECT_TRUE(list().empty());
}

// A pod id that names an ordinary VM: the VM is not the pod's to delete.
TEST_F(PodOpsTest, DeleteLeavesAnOrdinaryVmOfTheSameIdAlone) {
  // The ordinary VM exists first, and the pod of the same name is only created, never started. The
  // pod therefore has no VM of its own, and the shared id alone must not lead the delete to this
  // one.
  create_and_start("web");
  ASSERT_TRUE(create(pod_request("web")));
  ASSERT_TRUE(remove("web", false).ok());
  EXPECT_FALSE(listed("web"));
  EXPECT_EQ(state("web"), VmState::Running);
  EXPECT_EQ(hv_->find_processes("web").size(), 1u);
  // The VM's directory is the same path that the delete of a started pod removes, so its survival
  // is checked as well as that of the process.
  EXPECT_TRUE(std::filesystem::exists(data_ / "vm" / "web" / "api.sock"));
}

// A kill that fails keeps the rows (recovery and the watcher still see the VM), the disks and
// the record, and the delete does not answer success; a later delete finishes it.
TEST_F(PodOpsTest, AFailedKillKeepsThePodAndItsRows) {
  running("p1");
  // The trigger aborts the removal of the runtime row, so the kill cannot be completed in the
  // store.
  sql("CREATE TRIGGER keep_runtime BEFORE DELETE ON vm_runtime BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  auto st = remove("p1", true);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(st.error_message().starts_with("Failed to kill VM for pod: ")) << st.error_message();
  EXPECT_TRUE(row("p1"));
  EXPECT_TRUE(runtime_row("p1"));
  EXPECT_TRUE(std::filesystem::exists(settings_.scratch_root / "p1" / "scratch.raw"));
  auto pod = listed("p1");
  ASSERT_TRUE(pod);
  // The pod ends up failed, not running, which is why the second delete below works without force.
  EXPECT_EQ(pod->state(), kPodFailed);
  EXPECT_EQ(pod->error_message(), st.error_message());

  sql("DROP TRIGGER keep_runtime");
  ASSERT_TRUE(remove("p1", false).ok());
  EXPECT_FALSE(row("p1"));
  EXPECT_FALSE(runtime_row("p1"));
  EXPECT_FALSE(std::filesystem::exists(settings_.scratch_root / "p1"));
  EXPECT_FALSE(listed("p1"));
}

// ---------------------------------------------------------------- PodLogs: the console

TEST_F(PodOpsTest, ConsoleSlices) {
  // 1 MiB of console output for a pod that was never started (the console needs no pod).
  std::string log;
  // The letters repeat every 26 bytes, and 262144 leaves a remainder of 12 when divided by 26. The
  // four slices thus begin with 'a', 'm', 'y' and 'k', and a slice taken from the wrong offset
  // would not match.
  for (size_t i = 0; i < 1048576; ++i) log.push_back(static_cast<char>('a' + i % 26));
  std::filesystem::create_directories(console("p1").parent_path());
  spit(console("p1"), log);

  uint64_t at = 0;
  // One call returns at most 262144 bytes, so 1 MiB takes four. Each next_offset is handed back as
  // the following request's starting point, with no byte lost or repeated.
  for (int i = 0; i < 4; ++i) {
    auto [items, status] = pod_logs(serial("p1", at));
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].data(), log.substr(at, 262144));
    EXPECT_EQ(items[0].next_offset(), at + 262144);
    at = items[0].next_offset();
  }
  EXPECT_EQ(at, 1048576u);

  struct Row {
    const char* what;
    std::string id;
    uint64_t since;
    std::string data;
    uint64_t next;
  };
  std::filesystem::create_directories(console("p2").parent_path());
  spit(console("p2"), "0123456789");
  // A missing file gives an empty answer and hands the offset back unchanged, so a reader can
  // begin polling before there is a console. An offset beyond the end means that the file is not
  // the one read before: 11 against a length of 10 starts over and returns all ten bytes. An
  // offset equal to the length is just the end.
  for (const Row& row : {Row{"at the end", "p1", 1048576, "", 1048576}, Row{"missing file", "none", 77, "", 77},
                         Row{"within", "p2", 4, "456789", 10}, Row{"at the length", "p2", 10, "", 10},
                         Row{"past the length restarts at 0", "p2", 11, "0123456789", 10}}) {
    SCOPED_TRACE(row.what);
    auto req = serial(row.id, row.since);
    req.set_container_id("c1");  // ignored by the console
    req.set_tail_lines(3);
    // Even with follow set, the console answers once and ends the stream.
    req.set_follow(true);
    auto [items, status] = pod_logs(req);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // An empty slice still arrives as one item, because that item carries next_offset.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].data(), row.data);
    EXPECT_EQ(items[0].next_offset(), row.next);
    EXPECT_EQ(items[0].container_id(), "");
    EXPECT_FALSE(items[0].is_stderr());
  }

  // A console that cannot be read ends the stream with the reason.
  std::filesystem::create_directories(console("p3"));
  // A directory stands where the log file should be, so the read fails. In contrast to a missing
  // file, this is reported as an error.
  auto [items, status] = pod_logs(serial("p3", 0));
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "read serial log: Is a directory");

  // The id is checked before it becomes a path.
  for (const std::string id : {"..", "../../etc", "a/b"}) {
    auto r = pod_logs(serial(id, 0));
    EXPECT_EQ(r.second.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << id;
  }
}

TEST_F(PodOpsTest, AStartedPodsConsoleHoldsItsGuestsOutput) {
  ::setenv("FAKE_CH_SERIAL_BYTES", "3000", 1);
  // The variable has to be set before the pod starts, since the fake hypervisor process takes its
  // environment from this one.
  running("p1");
  auto [items, status] = pod_logs(serial("p1", 0));
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].data().starts_with("fake-ch: booting\r\nabc")) << items[0].data().substr(0, 40);
  EXPECT_EQ(items[0].next_offset(), items[0].data().size());
  // 18 is the length of "fake-ch: booting" plus the carriage return and line feed; the 3000 bytes
  // asked for follow it.
  EXPECT_EQ(items[0].data().size(), 18u + 3000u);
}

// ---------------------------------------------------------------- PodLogs and PodLogStream: the agent

TEST_F(PodOpsTest, AgentLogsAreRelayed) {
  // The script is written in protobuf's JSON form: bytes fields are base64 and 64-bit numbers are
  // strings. The first chunk is the six bytes of "hello\n", which is also why its next offset is
  // 6.
  json chunks = json::array({{{"containerId", "c1"}, {"data", "aGVsbG8K"}, {"isStderr", true}, {"nextOffset", "6"}},
                             {{"containerId", "c1"}, {"data", ""}, {"nextOffset", "6"}}});
  running("p1", {{"Logs", {{"answer", chunks}}}});
  kovra::PodLogsRequest req;
  req.set_pod_id("p1");
  // Set by the caller but not passed on: the request that reaches the agent must have it cleared,
  // as checked at the end.
  req.set_follow(true);
  req.set_tail_lines(42);
  req.set_since_bytes(5);
  auto [items, status] = pod_logs(req);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].container_id(), "c1");
  EXPECT_EQ(items[0].data(), "hello\n");
  EXPECT_TRUE(items[0].is_stderr());
  EXPECT_EQ(items[0].next_offset(), 6u);
  // A chunk without data is relayed like the others and not dropped.
  EXPECT_EQ(items[1].data(), "");

  req.set_container_id("");  // present and empty: sent the same as absent
  ASSERT_TRUE(pod_logs(req).second.ok());
  auto sent = agents_["p1"].requests<one::LogsRequest>("Logs");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.pod_id(), "p1");
    EXPECT_EQ(s.container_id(), "");
    EXPECT_FALSE(s.follow());  // never asked to wait for more
    EXPECT_EQ(s.tail_lines(), 42u);
    EXPECT_EQ(s.since_bytes(), 5u);
  }
}

TEST_F(PodOpsTest, AgentStreamFailures) {
  running("p1");
  auto& agent = agents_["p1"];
  kovra::PodLogsRequest logs;
  logs.set_pod_id("p1");
  kovra::PodLogStreamRequest records;
  records.set_pod_id("p1");
  records.set_source("container");
  records.set_container_id("c1");
  records.set_since_bytes(9);
  records.set_stream("stdout");

  // Refused at once: the call's own failure.
  agent.set_script({{"Logs", {{"refuse", {{"code", 5}, {"message", "no such container"}}}}},
                    {"LogStream", {{"refuse", {{"code", 5}, {"message", "no such container"}}}}}});
  // Code 5 is gRPC's NOT_FOUND. A refusal before the first item is reported as INTERNAL, with the
  // name of the agent's call in front of its message. The agent's code is not passed through, so
  // it cannot be mistaken for the service's own NOT_FOUND.
  auto refused = pod_logs(logs);
  EXPECT_TRUE(refused.first.empty());
  EXPECT_EQ(refused.second.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(refused.second.error_message(), "kovra-one Logs: no such container");
  auto refused_records = log_stream(records);
  EXPECT_EQ(refused_records.second.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(refused_records.second.error_message(), "kovra-one LogStream: no such container");

  // Failing after three items: the items, then the agent's status as it was.
  json item = {{"tsNs", "1700000000000000001"}, {"level", "INFO"}, {"source", "container"}, {"stream", "stdout"},
               {"containerId", "c1"}, {"target", "app"}, {"message", "line"}};
  // Three items and then code 14, UNAVAILABLE. Once items have been delivered, the agent's code
  // and message are relayed without a prefix.
  agent.set_script({{"Logs", {{"count", 3}, {"item", {{"data", "eA=="}}}, {"refuse", {{"code", 14}, {"message", "log file rotated"}}}}},
                    {"LogStream", {{"count", 3}, {"item", item}, {"refuse", {{"code", 14}, {"message", "log file rotated"}}}}}});
  auto partial = pod_logs(logs);
  ASSERT_EQ(partial.first.size(), 3u);
  // The script sets no next offset; the items arrive numbered from 1, so the third carries 3.
  EXPECT_EQ(partial.first[2].next_offset(), 3u);
  EXPECT_EQ(partial.second.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(partial.second.error_message(), "log file rotated");
  auto partial_records = log_stream(records);
  ASSERT_EQ(partial_records.first.size(), 3u);
  EXPECT_EQ(partial_records.second.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(partial_records.second.error_message(), "log file rotated");
  const auto& r = partial_records.first[1];
  // A double cannot hold this value exactly, so the trailing 1 shows that the timestamp stays an
  // integer all the way.
  EXPECT_EQ(r.ts_ns(), 1700000000000000001u);
  EXPECT_EQ(r.level(), "INFO");
  EXPECT_EQ(r.source(), "container");
  EXPECT_EQ(r.stream(), "stdout");
  EXPECT_EQ(r.container_id(), "c1");
  EXPECT_EQ(r.target(), "app");
  EXPECT_EQ(r.message(), "line");
  EXPECT_EQ(r.next_offset(), 2u);
  // The request reached the agent unchanged.
  auto sent = agent.requests<one::LogStreamRequest>("LogStream");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().SerializeAsString(), one_convert::to_agent(records).SerializeAsString());
  // The comparison above relies on the converter itself, so a field that it dropped would be
  // missing on both sides. These two checks name fields directly to rule that out.
  EXPECT_EQ(sent.back().since_bytes(), 9u);
  EXPECT_EQ(sent.back().stream(), "stdout");

  // No channel: a pod never started, a stopped pod, an unknown id.
  ASSERT_TRUE(create(pod_request("created")));
  ASSERT_TRUE(stop("p1"));
  // The log calls answer the same for all three ids: an unknown pod is UNAVAILABLE here too,
  // whereas stop and delete report NOT_FOUND.
  for (const std::string id : {"created", "p1", "nope"}) {
    SCOPED_TRACE(id);
    logs.set_pod_id(id);
    records.set_pod_id(id);
    for (const auto& status : {pod_logs(logs).second, log_stream(records).second}) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(status.error_message(), "pod " + id + " is not running");
    }
  }
}

// The caller going away cancels the agent's stream.
TEST_F(PodOpsTest, ACallerThatGoesAwayCancelsTheAgentsStream) {
  // Both scripts send an item every 20 ms without end, so cancellation is the only way these
  // streams finish.
  running("p1", {{"LogStream", {{"endless", true}, {"item_delay_ms", 20}, {"item", {{"message", "tick"}}}}},
                 {"Logs", {{"endless", true}, {"item_delay_ms", 20}, {"item", {{"data", "dGljaw=="}}}}}});
  auto& agent = agents_["p1"];
  {
    kovra::PodLogStreamRequest req;
    req.set_pod_id("p1");
    auto ctx = std::make_unique<grpc::ClientContext>();
    // The stream takes ownership of the context, so a plain pointer is kept for cancelling. It is
    // valid only while the stream lives.
    grpc::ClientContext* raw = ctx.get();
    auto stream = served().pod_log_stream(req, std::move(ctx));
    // Three items first, to show that the stream is flowing when it is cancelled.
    for (uint64_t i = 1; i <= 3; ++i) {
      auto next = stream.next();
      ASSERT_TRUE(next && *next);
      EXPECT_EQ((*next)->message(), "tick");
      EXPECT_EQ((*next)->next_offset(), i);
    }
    raw->TryCancel();
    // Waited for while the stream object still exists, so it is the cancellation that reaches the
    // agent and not the stream's destruction.
    EXPECT_TRUE(agent.wait_calls("LogStream.cancelled", 1));
  }
  {
    kovra::PodLogsRequest req;
    req.set_pod_id("p1");
    auto ctx = std::make_unique<grpc::ClientContext>();
    grpc::ClientContext* raw = ctx.get();
    auto stream = served().pod_logs(req, std::move(ctx));
    ASSERT_TRUE(stream.next());
    raw->TryCancel();
    EXPECT_TRUE(agent.wait_calls("Logs.cancelled", 1));
  }
  // The pod's channel serves on.
  EXPECT_EQ(get("p1")->containers(0).state(), 2);
}

// ---------------------------------------------------------------- metrics, network information, exec

TEST_F(PodOpsTest, MetricsAndNetworkInfoPassThroughUnchanged) {
  // The smallest and largest positive doubles would expose a detour through float or a rounded
  // text form.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double huge = std::numeric_limits<double>::max();
  // Unsigned fields are given their largest values, to catch a signed or narrower type on the way.
  // Zeros are sent as well, and the other counters all differ, so swapped fields would show.
  running("p1", {{"GetMetrics",
                  {{"answer",
                    {{"memTotalKb", "18446744073709551615"}, {"memFreeKb", "0"}, {"memAvailableKb", "1"},
                     {"memBuffersKb", "2"}, {"memCachedKb", "3"}, {"load1", 0.0}, {"load5", tiny}, {"load15", huge},
                     {"cpuUser", "4"}, {"cpuNice", "5"}, {"cpuSystem", "6"}, {"cpuIdle", "18446744073709551615"},
                     {"cpuIowait", "7"}, {"numCpus", 4294967295u}, {"userHz", 100}, {"procsRunning", 0},
                     {"procsBlocked", 4294967295u}, {"uptimeSecs", 12345.678}}}}},
                 {"GetNetworkInfo",
                  {{"answer",
                    {{"interfaces",
                      {{{"name", "eth0"}, {"macAddress", "52:54:00:00:00:01"}, {"ipv4Address", "10.0.0.2"},
                        {"ipv4Netmask", "255.255.255.0"}, {"ipv4Gateway", "10.0.0.1"},
                        {"ipv4Dns", {"10.0.0.53", "10.0.0.54"}}, {"ipv6Address", "fd00::2"},
                        {"ipv6Gateway", "fd00::1"}, {"ipv6Dns", {"fd00::53"}}, {"delegatedPrefix", "fd00:1::/64"}},
                       {{"name", "lo"}}}}}}}}});
  grpc::ServerContext ctx;
  kovra::GetPodMetricsRequest mreq;
  mreq.set_pod_id("p1");
  kovra::PodMetrics m;
  ASSERT_TRUE(pods_->get_pod_metrics(ctx, mreq, m).ok());
  EXPECT_EQ(m.mem_total_kb(), UINT64_MAX);
  EXPECT_EQ(m.mem_free_kb(), 0u);
  EXPECT_EQ(m.mem_available_kb(), 1u);
  EXPECT_EQ(m.mem_buffers_kb(), 2u);
  EXPECT_EQ(m.mem_cached_kb(), 3u);
  EXPECT_EQ(m.load1(), 0.0);
  // Exact comparison of doubles is intended: the value is passed on, not computed.
  EXPECT_EQ(m.load5(), tiny);
  EXPECT_EQ(m.load15(), huge);
  EXPECT_EQ(m.cpu_user(), 4u);
  EXPECT_EQ(m.cpu_nice(), 5u);
  EXPECT_EQ(m.cpu_system(), 6u);
  EXPECT_EQ(m.cpu_idle(), UINT64_MAX);
  EXPECT_EQ(m.cpu_iowait(), 7u);
  EXPECT_EQ(m.num_cpus(), UINT32_MAX);
  EXPECT_EQ(m.user_hz(), 100u);
  EXPECT_EQ(m.procs_running(), 0u);
  EXPECT_EQ(m.procs_blocked(), UINT32_MAX);
  EXPECT_EQ(m.uptime_secs(), 12345.678);

  kovra::GetPodNetworkInfoRequest nreq;
  nreq.set_pod_id("p1");
  kovra::PodNetworkInfo n;
  ASSERT_TRUE(pods_->get_pod_network_info(ctx, nreq, n).ok());
  ASSERT_EQ(n.interfaces_size(), 2);
  const auto& eth = n.interfaces(0);
  EXPECT_EQ(eth.name(), "eth0");
  EXPECT_EQ(eth.mac_address(), "52:54:00:00:00:01");
  EXPECT_EQ(eth.ipv4_address(), "10.0.0.2");
  EXPECT_EQ(eth.ipv4_netmask(), "255.255.255.0");
  EXPECT_EQ(eth.ipv4_gateway(), "10.0.0.1");
  EXPECT_EQ(std::vector<std::string>(eth.ipv4_dns().begin(), eth.ipv4_dns().end()),
            (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
  EXPECT_EQ(eth.ipv6_address(), "fd00::2");
  EXPECT_EQ(eth.ipv6_gateway(), "fd00::1");
  EXPECT_EQ(eth.ipv6_dns_size(), 1);
  EXPECT_EQ(eth.delegated_prefix(), "fd00:1::/64");
  EXPECT_EQ(n.interfaces(1).name(), "lo");

  // No interfaces at all is an answer too.
  agents_["p1"].set_script(json::object());
  // Cleared so that interfaces from the previous answer cannot be taken for this one's.
  n.Clear();
  ASSERT_TRUE(pods_->get_pod_network_info(ctx, nreq, n).ok());
  EXPECT_EQ(n.interfaces_size(), 0);

  agents_["p1"].set_script({{"GetMetrics", {{"refuse", {{"code", 13}, {"message", "no /proc"}}}}},
                            {"GetNetworkInfo", {{"refuse", {{"code", 13}, {"message", "no netlink"}}}}}});
  auto st = pods_->get_pod_metrics(ctx, mreq, m);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The agent's message is kept behind a prefix that says which request failed. The network
  // information below follows the same pattern.
  EXPECT_EQ(st.error_message(), "Failed to get metrics: no /proc");
  st = pods_->get_pod_network_info(ctx, nreq, n);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Failed to get network info: no netlink");
}

TEST_F(PodOpsTest, MetricsAndNetworkInfoNeedARunningPodWithItsAgent) {
  ASSERT_TRUE(create(pod_request("created")));
  running("stopped");
  ASSERT_TRUE(stop("stopped"));
  running("orphaned");
  // Only the connection is dropped; the record still says running. That separates "Pod is not
  // running" from a running pod whose agent cannot be reached.
  pods_->forget_connection("orphaned");
  struct Row {
    const char* id;
    grpc::StatusCode code;
    std::string text;
  };
  for (const Row& row : {Row{"created", grpc::StatusCode::FAILED_PRECONDITION, "Pod is not running"},
                         Row{"stopped", grpc::StatusCode::FAILED_PRECONDITION, "Pod is not running"},
                         Row{"orphaned", grpc::StatusCode::UNAVAILABLE, "No connection to pod"},
                         Row{"nope", grpc::StatusCode::NOT_FOUND, "Pod nope not found"}}) {
    SCOPED_TRACE(row.id);
    grpc::ServerContext ctx;
    kovra::GetPodMetricsRequest mreq;
    mreq.set_pod_id(row.id);
    kovra::PodMetrics m;
    kovra::GetPodNetworkInfoRequest nreq;
    nreq.set_pod_id(row.id);
    kovra::PodNetworkInfo n;
    // Both calls are made for each row and must fail in the same way, so they have to keep the
    // same order of checks: the pod exists, it is running, it has a connection.
    for (const auto& st : {pods_->get_pod_metrics(ctx, mreq, m), pods_->get_pod_network_info(ctx, nreq, n)}) {
      EXPECT_EQ(st.error_code(), row.code);
      EXPECT_EQ(st.error_message(), row.text);
    }
  }
}

TEST_F(PodOpsTest, ExecIsNotProvided) {
  running("p1");
  // An unknown id gets the same answer as a running pod, so the refusal does not depend on the
  // pod.
  for (const std::string id : {"p1", "nope"}) {
    for (bool with_input : {false, true}) {
      SCOPED_TRACE(id + (with_input ? " with input" : ""));
      auto call = served().pod_exec();
      // Input sent before the first read must neither block the call nor change its outcome.
      if (with_input) {
        kovra::PodExecInput start;
        start.mutable_start()->set_pod_id(id);
        call.send(start);
        kovra::PodExecInput bytes;
        bytes.set_stdin("ls\n");
        call.send(bytes);
      }
      call.finish_sending();
      auto next = call.next();
      // The stream ends with the error straight away, without an item before it.
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
      EXPECT_EQ(next.error().error_message(), "Pod exec not yet implemented");
    }
  }
}

}  // namespace
}  // namespace kovra::vmm::testing
