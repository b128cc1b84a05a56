// The serve thread and its handle: the socket file, teardown on disconnect, one or many front ends,
// stopping with and without a front end connected, many at once, a stop held up in storage and
// process exit.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "kovra/stor_agent/serve/serve.h"
#include "kovra/stor_agent/serve/vhost_blk.h"
#include "vhost_fixture.h"
#include "kovra/testing/eventually.h"

namespace kovra::stor_agent {
namespace {

using testing::wait_for_path;

constexpr uint64_t kVolumeBytes = 8 << 20;

bool connects(const fs::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, p.c_str(), p.native().size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool eventually(const std::function<bool()>& f, milliseconds limit = 10000ms) {
  return kovra::testing::eventually(f, limit);
}

// Threads of this process by name.
std::map<std::string, int> threads_by_name() {
  std::map<std::string, int> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++out[name];
  }
  return out;
}

struct Serving {
  Serving(std::shared_ptr<BlockDev> dev, fs::path p, bool one) : path(std::move(p)) {
    auto h = serve_volume(std::move(dev), path, one, [n = exits] { ++*n; });
    EXPECT_TRUE(h.has_value());
    handle.emplace(std::move(*h));
  }
  fs::path path;
  std::shared_ptr<std::atomic<int>> exits = std::make_shared<std::atomic<int>>(0);
  std::optional<ServeHandle> handle;
};

// A volume served at "v.sock" in a fresh directory, with a ready front end attached (null when
// none could attach).
struct Attached {
  explicit Attached(bool one) : s(vol.dev, dir.path() / "v.sock", one), path(s.path) {
    if (wait_for_path(path)) fe = testing::ready_frontend(path);
  }
  TempDir dir;
  MemVolume vol{kVolumeBytes};
  Serving s;
  fs::path path;
  std::unique_ptr<kovra::testing::VhostFrontend> fe;
};

TEST(ServeVolume, ReplacesAStaleFileWithASocketOfMode0600) {
  TempDir dir;
  MemVolume vol(kVolumeBytes);
  const fs::path path = dir.path() / "v.sock";
  std::ofstream(path) << "stale";
  Serving s(vol.dev, path, true);
  ASSERT_TRUE(eventually([&] { return fs::is_socket(path); }));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Bound under a temporary name and renamed into place: nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  s.handle->stop_and_join();
  EXPECT_FALSE(fs::exists(path));
}

TEST(ServeVolume, DisconnectFlushesFiresOnExitOnceAndRemovesTheSocket) {
  TempDir dir;
  MemVolume vol(kVolumeBytes);
  Serving s(vol.dev, dir.path() / "v.sock", true);
  ASSERT_TRUE(wait_for_path(s.path));
  auto fe = testing::ready_frontend(s.path);
  ASSERT_NE(fe, nullptr);
  auto w = fe->run({.type = 1, .sector = 8, .out = std::vector<uint8_t>(4096, 3)});
  ASSERT_TRUE(w && w->status == 0);
  const size_t flushes = vol.store->flush_count();
  fe.reset();  // the front end leaves
  ASSERT_TRUE(eventually([&] { return *s.exits == 1; }));
  EXPECT_GT(vol.store->flush_count(), flushes);  // the teardown flush reached the store
  EXPECT_FALSE(fs::exists(s.path));
  EXPECT_FALSE(connects(s.path));
  s.handle->stop_and_join();
  EXPECT_EQ(*s.exits, 1);
}

TEST(ServeVolume, StopAndJoinWithoutFrontEndJoinsTheThread) {
  TempDir dir;
  MemVolume vol(kVolumeBytes);
  Serving s(vol.dev, dir.path() / "v.sock", true);
  ASSERT_TRUE(wait_for_path(s.path));
  s.handle->stop_and_join();
  // Joined, not detached: the thread has ended (and told us) by the time the call returns.
  EXPECT_EQ(*s.exits, 1);
  EXPECT_FALSE(fs::exists(s.path));
  s.handle->stop_and_join();  // again: nothing left to do
  EXPECT_EQ(*s.exits, 1);
}

// A socket file removed behind the thread's back: stop_and_join still wakes it and joins it.
TEST(ServeVolume, StopAndJoinJoinsAThreadWhoseSocketFileWasRemoved) {
  TempDir dir;
  MemVolume vol(kVolumeBytes);
  Serving s(vol.dev, dir.path() / "v.sock", true);
  ASSERT_TRUE(wait_for_path(s.path));
  fs::remove(s.path);
  s.handle->stop_and_join();
  EXPECT_EQ(*s.exits, 1);
}

// on_exit may stop its own serving (it runs on the serve thread, which cannot wait for itself).
TEST(ServeVolume, OnExitMayStopItsOwnHandle) {
  TempDir dir;
  MemVolume vol(kVolumeBytes);
  const fs::path path = dir.path() / "v.sock";
  auto handle = std::make_shared<std::optional<ServeHandle>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  std::unique_lock lock(mu);  // on_exit waits until the handle is stored
  auto h = serve_volume(vol.dev, path, true, [handle, done, &mu] {
    std::lock_guard l(mu);
    (*handle)->stop_and_join();
    *done = true;
  });
  ASSERT_TRUE(h);
  handle->emplace(std::move(*h));
  lock.unlock();
  ASSERT_TRUE(wait_for_path(path));
  {
    auto fe = testing::ready_frontend(path);
    ASSERT_NE(fe, nullptr);
  }
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  handle->reset();  // nothing left to join
}

TEST(ServeVolume, DroppingTheHandleStopsTheThread) {
  TempDir dir;
  MemVolume vol(kVolumeBytes);
  auto exits = std::make_shared<std::atomic<int>>(0);
  {
    auto h = serve_volume(vol.dev, dir.path() / "v.sock", true, [exits] { ++*exits; });
    ASSERT_TRUE(h);
    ASSERT_TRUE(wait_for_path(dir.path() / "v.sock"));
  }
  EXPECT_EQ(*exits, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "v.sock"));
}

// A front end may connect as soon as serve_volume has returned: the socket is listening by then.
TEST(ServeVolume, TheSocketListensWhenTheCallReturns) {
  TempDir dir;
  MemVolume vol(kVolumeBytes);
  for (int i = 0; i < 10; ++i) {
    const fs::path path = dir.path() / fmt::format("v{}.sock", i);
    auto h = serve_volume(vol.dev, path, true, [] {});
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_TRUE(connects(path)) << "serving " << i << " did not listen yet";
  }
}

// A socket that cannot be bound is the call's error: no thread, no socket file, no on_exit.
TEST(ServeVolume, ASocketThatCannotBeBoundIsTheCallsErrorAndStartsNothing) {
  TempDir dir;
  MemVolume vol(kVolumeBytes);
  const struct {
    const char* what;
    fs::path path;
  } cases[] = {
      {"directory missing", dir.path() / "missing" / "v.sock"},
      {"path too long for a socket", dir.path() / (std::string(120, 'x') + ".sock")},
  };
  for (const auto& c : cases) {
    auto exits = std::make_shared<std::atomic<int>>(0);
    auto h = serve_volume(vol.dev, c.path, true, [exits] { ++*exits; });
    ASSERT_FALSE(h.has_value()) << c.what;
    EXPECT_TRUE(h.error().message().starts_with("listener: ")) << c.what << ": " << h.error().message();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(*exits, 0) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.path))) << c.what;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0) << "a file was left behind";
}

TEST(ServeVolume, ASecondFrontEndGetsAFreshBackEndWhenTheThreadStays) {
  TempDir dir;
  MemVolume vol(kVolumeBytes);
  Serving s(vol.dev, dir.path() / "v.sock", false);
  ASSERT_TRUE(wait_for_path(s.path));
  std::vector<uint8_t> first;
  {
    auto fe = testing::ready_frontend(s.path);
    ASSERT_NE(fe, nullptr);
    first = *fe->get_config(0, 60);
    ASSERT_TRUE(fe->run({.type = 1, .sector = 0, .out = std::vector<uint8_t>(4096, 9)}));
  }
  auto fe = testing::ready_frontend(s.path);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(*fe->get_config(0, 60), first);
  auto r = fe->run({.type = 0, .sector = 0, .in_len = 4096});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->data == std::vector<uint8_t>(4096, 9));
  EXPECT_EQ(*s.exits, 0);
  fe.reset();
  s.handle->stop_and_join();
  EXPECT_EQ(*s.exits, 1);
}

// A stop while a front end stays connected and idle: the thread lets the front end go (its
// connection closed), runs its teardown flush and is joined, well within the 3 s.
TEST(ServeVolume, StopWithAFrontEndConnectedLetsItGoFlushesAndJoins) {
  Attached attached(true);
  auto& [dir, vol, s, path, fe] = attached;
  ASSERT_NE(fe, nullptr);
  ASSERT_TRUE(fe->run({.type = 1, .sector = 8, .out = std::vector<uint8_t>(4096, 4)}));
  const size_t flushes = vol.store->flush_count();
  s.handle->stop_and_join();
  EXPECT_EQ(*s.exits, 1) << "joined, not detached";
  EXPECT_GT(vol.store->flush_count(), flushes);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fe->closed_by_peer()) << "the front end was not let go";
}

// Many servings stopped together end within one bound, each front end let go and each volume
// flushed, in about the time of one.
TEST(ServeVolume, StopAllStopsEveryServingAtOnce) {
  TempDir dir;
  std::vector<std::unique_ptr<MemVolume>> vols;
  std::vector<std::unique_ptr<Serving>> servings;
  std::vector<std::unique_ptr<kovra::testing::VhostFrontend>> fes;
  for (int i = 0; i < 8; ++i) {
    vols.push_back(std::make_unique<MemVolume>(kVolumeBytes));
    servings.push_back(std::make_unique<Serving>(vols.back()->dev, dir.path() / fmt::format("v{}.sock", i), true));
    ASSERT_TRUE(wait_for_path(servings.back()->path));
    fes.push_back(testing::ready_frontend(servings.back()->path, 16 << 20));
    ASSERT_NE(fes.back(), nullptr);
    ASSERT_TRUE(fes.back()->run({.type = 1, .sector = 0, .out = std::vector<uint8_t>(4096, 1)}));
  }
  std::vector<ServeHandle*> handles;
  for (auto& s : servings) handles.push_back(&*s->handle);
  const auto joined = ServeHandle::stop_all(handles, std::chrono::steady_clock::now() + 20000ms);
  for (size_t i = 0; i < servings.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(joined[i]);
    EXPECT_EQ(*servings[i]->exits, 1);
    EXPECT_FALSE(fs::exists(servings[i]->path));
    EXPECT_GT(vols[i]->store->flush_count(), 0u);
    EXPECT_TRUE(fes[i]->closed_by_peer());
  }
}

// A request held up in storage past the 3 s: stop_and_join ends the volume's storage I/O, and the
// thread is joined (on_exit has run) within moments of it. The held request failed once the stop
// was asked, so the front end gets no answer for it; the teardown flush failed and flushed
// nothing. A newer serving of the same path serves the request again for the front end that
// resumes its rings there.
TEST(ServeVolume, StopWithARequestHeldUpEndsItsStorageIoAndJoins) {
  TempDir dir;
  MemVolume old_vol(kVolumeBytes), new_vol(kVolumeBytes);
  const fs::path path = dir.path() / "v.sock";
  Serving old_serving(old_vol.dev, path, true);
  ASSERT_TRUE(wait_for_path(path));
  auto fe = testing::ready_frontend(path);
  ASSERT_NE(fe, nullptr);
  ASSERT_TRUE(fe->run({.type = 1, .sector = 8, .out = std::vector<uint8_t>(4096, 4)}));
  const size_t flushes = old_vol.store->flush_count();
  std::optional<testing::WriteGate> gate(std::in_place, *old_vol.store);
  auto held = fe->submit({.type = 1, .sector = 16, .out = testing::block_of(0x33)});
  ASSERT_TRUE(held);
  fe->kick();
  ASSERT_TRUE(gate->wait_inside());

  const auto asked = std::chrono::steady_clock::now();
  old_serving.handle->stop_and_join();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, 10s) << "the stop waited on the held request";
  EXPECT_EQ(*old_serving.exits, 1) << "joined: on_exit ran";
  EXPECT_TRUE(old_vol.store->aborted());
  EXPECT_EQ(old_vol.store->flush_count(), flushes) << "a teardown flush succeeded over ended I/O";
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fe->wait_used(1, 300ms).empty()) << "the held request was answered";
  EXPECT_TRUE(fe->closed_by_peer());
  gate.reset();

  Serving new_serving(new_vol.dev, path, true);
  ASSERT_TRUE(wait_for_path(path));
  auto resumed = fe->reconnect(path.string());
  ASSERT_TRUE(resumed) << resumed.error();
  auto used = fe->wait_used(1, 10s);
  ASSERT_EQ(used.size(), 1u) << "the held request is served by the newer serving";
  EXPECT_EQ(used[0].id, held->head);
  EXPECT_EQ(fe->result(*held, used[0]).status, 0);
  EXPECT_EQ(testing::fe_read(*fe, 2), testing::block_of(0x33));
  fe.reset();
  ASSERT_TRUE(eventually([&] { return *new_serving.exits == 1; }));
}

// A process that returns from main right after stopping a serving with a request held up in
// storage ends cleanly: the stop ended the request's storage I/O and joined the thread.
TEST(ServeVolume, ProcessExitsCleanlyAfterStoppingAServingWithARequestHeldUp) {
  TempDir dir;
  testing::Proc child(KOVRA_SERVE_EXIT_CHILD, {(dir.path() / "v.sock").string()}, dir.path());
  auto status = child.wait(30000ms);
  ASSERT_TRUE(status.has_value()) << child.out() << child.err();
  EXPECT_EQ(*status, 0) << child.out() << child.err();
  const std::string out = child.out();
  EXPECT_NE(out.find("joined\n"), std::string::npos) << out;
  EXPECT_LT(out.find("on_exit\n"), out.find("joined\n")) << "the thread ended before the stop returned\n" << out;
}

// A served volume costs its serve thread alone, with or without an idle front end: the
// conversation and the queue run on it (named "kovra-stor-blk" meanwhile), and a request that is
// alone runs there too. The queue's standby, which watches the queue while such a request runs,
// is the only other thread that requests one at a time start, and it ends once they stop.
TEST(ServeVolume, AServedVolumeCostsOneThreadWithOrWithoutAnIdleFrontEnd) {
  TempDir dir;
  MemVolume vol(kVolumeBytes);
  const fs::path path = dir.path() / "v.sock";
  auto count = [] {
    auto by_name = threads_by_name();
    int all = 0;
    for (const auto& [name, n] : by_name) all += n;
    by_name["(all)"] = all;
    return by_name;
  };
  auto before = count();
  Serving s(vol.dev, path, true);
  ASSERT_TRUE(wait_for_path(path));
  // The socket listens before the serve thread has named itself.
  ASSERT_TRUE(eventually([&] { return count()["vhost-blk"] - before["vhost-blk"] == 1; }));
  auto idle = count();
  EXPECT_EQ(idle["(all)"] - before["(all)"], 1);
  {
    auto fe = testing::ready_frontend(path);
    ASSERT_NE(fe, nullptr);
    ASSERT_TRUE(testing::fe_write(*fe, 3, 0x5a));
    ASSERT_TRUE(testing::fe_flush(*fe));
    EXPECT_EQ(testing::fe_read(*fe, 3), testing::block_of(0x5a));
    EXPECT_TRUE(eventually([&] { return count()["kovra-stor-blk"] - before["kovra-stor-blk"] == 1; }));
    auto served = count();
    EXPECT_EQ(served["vhost-blk"] - before["vhost-blk"], 0) << "the serve thread carries the connection";
    EXPECT_EQ(served["kovra-stor-blk"] - before["kovra-stor-blk"], 1);
    EXPECT_EQ(served["(all)"] - before["(all)"] - (served["vhost-blk-watch"] - before["vhost-blk-watch"]), 1);
    EXPECT_LE(served["vhost-blk-watch"] - before["vhost-blk-watch"], 1);
    EXPECT_TRUE(eventually([&] { return count()["(all)"] - before["(all)"] == 1; }))
        << "an idle front end costs a thread beside the serve thread";
  }
  ASSERT_TRUE(eventually([&] { return *s.exits == 1; }));
  s.handle->stop_and_join();
}

// A stop while a request is in flight: the request completes (data, status, used ring); a chain
// the guest adds afterwards is not taken; then the front end is let go and the serving ends with
// its teardown flush.
TEST(ServeVolume, StopWhileARequestIsInFlightCompletesItAndTakesNoMore) {
  Attached attached(true);
  auto& [dir, vol, s, path, fe] = attached;
  ASSERT_NE(fe, nullptr);
  std::optional<testing::WriteGate> gate(std::in_place, *vol.store);
  auto held = fe->submit({.type = 1, .sector = 16, .out = testing::block_of(0x77)});
  ASSERT_TRUE(held);
  fe->kick();
  ASSERT_TRUE(gate->wait_inside());
  const size_t flushes = vol.store->flush_count();
  std::thread stopper([&] { s.handle->stop_and_join(); });
  // The stop has told the queue (it does so before it closes the listener to new front ends).
  ASSERT_TRUE(eventually([&] { return !connects(path); }));
  auto later = fe->submit({.type = 0, .sector = 0, .in_len = 4096});
  ASSERT_TRUE(later);
  fe->kick();
  gate->release();
  auto used = fe->wait_used(1, 10s);
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].id, held->head);
  EXPECT_EQ(fe->result(*held, used[0]).status, 0);
  EXPECT_TRUE(fe->wait_used(1, 300ms).empty()) << "a chain added after the stop was taken";
  EXPECT_TRUE(fe->closed_by_peer());
  stopper.join();
  ASSERT_TRUE(eventually([&] { return *s.exits == 1; }));
  EXPECT_GT(vol.store->flush_count(), flushes);
  gate.reset();
  EXPECT_EQ(vol.dev->read_bytes(16 * 512, 4096).value(), testing::block_of(0x77));
}

// A volume whose cache counts as lost fails every guest flush, a write again included, also for a
// front end that resumes its rings on a new connection, and for a device reset on the same
// connection (a suspend, a reboot that keeps the connection: the guest's memory carries on); once
// the front end has hung up and a new one sets its rings up anew, the guest has started over, and
// its flushes hold.
TEST(ServeVolume, ALostCacheFailsEveryFlushUntilTheGuestHasStartedOver) {
  Attached attached(false);
  auto& [dir, vol, s, path, fe] = attached;
  ASSERT_NE(fe, nullptr);
  ASSERT_TRUE(testing::fe_write(*fe, 2, 0x21));
  vol.volume->mark_cache_lost();
  EXPECT_FALSE(testing::fe_flush(*fe));
  EXPECT_FALSE(testing::fe_flush(*fe));
  ASSERT_TRUE(testing::fe_write(*fe, 2, 0x21));
  EXPECT_FALSE(testing::fe_flush(*fe)) << "a write again does not end it";
  // A device reset on the same connection.
  auto reset = fe->reset_device();
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_FALSE(testing::fe_flush(*fe)) << "a reset on the same connection is no start-over";
  // The same rings on a new connection after a hang-up: they may have been served elsewhere.
  fe->close();
  auto resumed = fe->reconnect(path.string());
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_FALSE(testing::fe_flush(*fe)) << "resumed rings are no start-over";
  EXPECT_TRUE(vol.volume->cache_lost());
  // The front end hangs up, and a new connection sets fresh rings up.
  fe.reset();
  fe = testing::ready_frontend(path);
  ASSERT_NE(fe, nullptr);
  EXPECT_TRUE(testing::fe_flush(*fe));
  ASSERT_TRUE(testing::fe_write(*fe, 2, 0x22));
  EXPECT_TRUE(testing::fe_flush(*fe));
  EXPECT_FALSE(vol.volume->cache_lost());
  // A new front end.
  vol.volume->mark_cache_lost();
  fe.reset();
  fe = testing::ready_frontend(path);
  ASSERT_NE(fe, nullptr);
  EXPECT_TRUE(testing::fe_flush(*fe));
  EXPECT_EQ(testing::fe_read(*fe, 2), testing::block_of(0x22));
  fe.reset();
  s.handle->stop_and_join();
}

}  // namespace
}  // namespace kovra::stor_agent
