#include "kovra/stor_agent/serve/serve.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "kovra/stor_agent/serve/vhost_blk.h"
#include "kovra/stor_agent/vhost_user/daemon.h"
#include "kovra/stor_agent/vhost_user/inflight.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent {

namespace vu = vhost_user;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::serve";
constexpr auto kStopWait = 3s;
// How often a stop whose thread still runs after its storage I/O was ended says so.
constexpr auto kEndedIoWait = 10s;
// How long a front end's set-up waits for an earlier connection of the same socket path (a serving
// that was stopped and is still finishing its requests) to let go of the in-flight record.
constexpr auto kRecordWait = 5s;

}  // namespace

// What the handle and the thread share.
struct ServeHandle::Shared {
  std::atomic<bool> stop{false};
  bool one_front_end = false;                    // stop_after_disconnect
  std::atomic<bool> last_front_end_gone{false};  // set once no further front end will be taken
  std::weak_ptr<BlockDev> blockdev;              // whose storage I/O a stop may have to end

  std::mutex mu;              // guards the fields below
  int exit_notifier = -1;     // the current connection's exit eventfd (a duplicate we own)
  int connection = -1;        // a duplicate of the current front end's socket
  int listener = -1;          // the listening socket while the thread has it (the thread owns it)
  bool io_ended = false;      // end_io shut the connection down
  bool bound = false;         // the socket file this thread created: its device and inode
  dev_t dev = 0;
  ino_t ino = 0;

  std::mutex done_mu;         // guards finished
  std::condition_variable done_cv;
  bool finished = false;

  ~Shared() {
    if (exit_notifier >= 0) ::close(exit_notifier);
    if (connection >= 0) ::close(connection);
  }

  // Removes the socket file if the path still names the socket this serving bound.
  void remove_own_socket(const fs::path& path) {
    std::lock_guard lock(mu);
    struct stat st {};
    if (bound && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino)
      ::unlink(path.c_str());
  }
  bool names_own_socket(const fs::path& path) {
    std::lock_guard lock(mu);
    struct stat st {};
    return bound && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }
  // Whether the current front end has hung up (closed or shut down its end), and not because this
  // side's storage I/O and connection were ended (end_io).
  bool front_end_hung_up() {
    std::lock_guard lock(mu);
    if (connection < 0 || io_ended) return false;
    pollfd p{connection, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }
  void set_connection(int fd) {
    std::lock_guard lock(mu);
    if (connection >= 0) ::close(connection);
    connection = fd;
  }
};

namespace {

// Serve threads whose handle went on the thread itself (its `on_exit` let go of it): a thread
// cannot join itself, so it is joined here, by the next handle that stops or at process exit. Such
// a thread is at its very end: after `on_exit` it only marks itself finished.
class SelfEnded {
 public:
  static SelfEnded& instance() {
    static SelfEnded joiner;
    return joiner;
  }
  void add(std::thread t) {
    std::lock_guard lock(mu_);
    threads_.push_back(std::move(t));
  }
  // Joins those added by other threads than the caller.
  void join_others() {
    std::vector<std::thread> mine, others;
    {
      std::lock_guard lock(mu_);
      for (auto& t : threads_) (t.get_id() == std::this_thread::get_id() ? mine : others).push_back(std::move(t));
      threads_ = std::move(mine);
    }
    for (auto& t : others) t.join();
  }
  ~SelfEnded() { join_others(); }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// The in-flight record for a front end that has just connected. An earlier connection of the same
// path (a serving that was stopped and is still finishing its requests) may hold it for a while;
// without it (held past the wait, or no file to be had) the front end is served all the same, its
// rings resumed at the used index as a back end without a record does.
std::shared_ptr<vu::InflightRecord> take_record(const fs::path& socket_path, const ServeHandle::Shared& shared) {
  const fs::path path = vu::InflightRecord::path_beside(socket_path);
  const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
  for (;;) {
    auto opened = vu::InflightRecord::open(path, 1);
    if (!opened) {
      kovra::tracing::warn(kTarget, "vhost-blk: no in-flight record; a restart will not resume this front end's rings exactly",
                           {{"record", path.string()}, {"e", vu::debug(opened.error())}});
      return nullptr;
    }
    if (*opened) return std::move(*opened);
    if (shared.stop || std::chrono::steady_clock::now() >= deadline) {
      kovra::tracing::warn(kTarget, "vhost-blk: the in-flight record is still held by an earlier connection; serving without it",
                           {{"record", path.string()}});
      return nullptr;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The process at the other end of `conn` (SO_PEERCRED) and its start time in clock ticks after
// boot (/proc/<pid>/stat); 0, 0 when either cannot be had (a peer in a pid namespace this process
// cannot see, say).
std::pair<uint64_t, uint64_t> peer_process(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return {0, 0};
  std::ifstream stat(fmt::format("/proc/{}/stat", cred.pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold anything, spaces and parentheses included: the fields
  // after it begin past its last ')'. Field 22 is the start time.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return {0, 0};
  }
  uint64_t start = 0;
  if (std::sscanf(field.c_str(), "%" SCNu64, &start) != 1 || start == 0) return {0, 0};
  return {static_cast<uint64_t>(cred.pid), start};
}

vu::Result<void> run_serve_loop(const std::shared_ptr<BlockDev>& dev, const fs::path& path, ServeHandle::Shared& shared,
                                std::optional<vu::Listener>& listener, bool stop_after_disconnect) {
  // However the loop ends: the handle lets go of the listener, which is closed, and the socket
  // file goes if it is still ours.
  struct Closer {
    std::optional<vu::Listener>& listener;
    ServeHandle::Shared& shared;
    const fs::path& path;
    ~Closer() {
      {
        std::lock_guard lock(shared.mu);
        shared.listener = -1;
      }
      listener.reset();
      shared.remove_own_socket(path);
    }
  } closer{listener, shared, path};

  std::unique_ptr<vu::Daemon> daemon;
  for (;;) {
    if (shared.stop) break;
    // A volume costs this thread alone, with or without a front end: the conversation and the
    // queue's passes run on it.
    auto conn = listener->accept();
    if (!conn) {
      if (shared.stop) break;
      kovra::tracing::warn(kTarget, "vhost-blk: accept failed; retrying", {{"e", vu::debug(conn.error())}});
      continue;
    }
    if (shared.stop) break;
    // The exit event of this turn's queue (written, it stops the passes), and the duplicate the
    // handle writes to.
    kovra::UniqueFd event(::eventfd(0, EFD_CLOEXEC));
    if (!event) return vu::other(fmt::format("exit event: {}", kovra::errno_text(errno)));
    kovra::UniqueFd notifier(::fcntl(event.get(), F_DUPFD_CLOEXEC, 3));
    if (!notifier) return vu::other(fmt::format("exit event: {}", kovra::errno_text(errno)));
    int handle_copy = ::fcntl(event.get(), F_DUPFD_CLOEXEC, 3);
    if (handle_copy < 0) return vu::other(fmt::format("notifier clone: {}", kovra::errno_text(errno)));
    {
      std::lock_guard lock(shared.mu);
      if (shared.exit_notifier >= 0) ::close(shared.exit_notifier);
      shared.exit_notifier = handle_copy;
    }
    // A stop that came before the notifier was there found nothing to wake: seen here.
    if (shared.stop) break;
    daemon.reset();
    auto backend = std::make_shared<VhostUserBlkBackend>(dev, std::move(event), std::move(notifier));
    auto handler = vu::Handler::create(backend, take_record(path, shared));
    if (!handler) return vu::other(fmt::format("daemon: {}", vu::debug(handler.error())));
    daemon = std::make_unique<vu::Daemon>("kovra-stor-blk", std::move(*handler));

    kovra::tracing::info(kTarget, "vhost-blk: guest connected, daemon running");
    dev->volume()->front_end_connected(peer_process(conn->get()));
    shared.set_connection(::fcntl(conn->get(), F_DUPFD_CLOEXEC, 3));
    // The conversation and the queue's passes run on this thread (named "kovra-stor-blk"
    // meanwhile) until the front end leaves; after that no pass starts.
    auto ended = daemon->serve_here(std::move(*conn));
    // No pass runs any more: the record is let go for a later serving's front end.
    daemon.reset();
    if (!ended && ended.error().kind() == vu::IoErrorKind::GuestMemory) {
      // One front end's fault: its connection is gone, the process and every other volume go on.
      kovra::tracing::error(kTarget, "vhost-blk: the front end's guest memory faulted; its connection is closed",
                            {{"volume", dev->volume_id().to_string()},
                             {"socket", path.string()},
                             {"e", vu::debug(ended.error())}});
    } else if (!ended) {
      kovra::tracing::warn(kTarget, "vhost-blk connection ended; awaiting reconnect", {{"e", vu::debug(ended.error())}});
    }
    // The front end hung up (the conversation ended without an error, and not by a stop of ours,
    // or a stop came while it hung up): the guest it carried may be gone, or go on elsewhere
    // (volume.h).
    if (ended && (!shared.stop.load() || shared.front_end_hung_up())) dev->volume()->front_end_left();
    if (stop_after_disconnect) shared.last_front_end_gone = true;
    if (auto f = dev->flush(); !f && dev->volume()->cache_lost()) {
      // Nothing the guest wrote is committed while its cache counts as lost (volume.h): it goes
      // with the serving's sessions.
      kovra::tracing::info(kTarget,
                           "vhost-blk: no teardown flush: the guest's volatile cache counts as lost, and what it "
                           "wrote since is not made durable",
                           {{"volume", dev->volume_id().to_string()}});
    } else if (!f) {
      kovra::tracing::warn(kTarget, "vhost-blk: teardown flush failed; writes since the last guest FLUSH may be lost",
                           {{"e", f.error().message()}});
    }
    {
      std::lock_guard lock(shared.mu);
      if (shared.exit_notifier >= 0) ::close(shared.exit_notifier);
      shared.exit_notifier = -1;
    }
    shared.set_connection(-1);
    if (stop_after_disconnect) break;
    daemon.reset();
    if (shared.stop) break;
  }
  daemon.reset();
  return {};
}

}  // namespace

std::expected<ServeHandle, vu::IoError> serve_volume(std::shared_ptr<BlockDev> dev, fs::path socket_path,
                                                     bool stop_after_disconnect, std::function<void()> on_exit) {
  SelfEnded::instance();  // built before anything a serve thread uses, so it goes after it
  auto shared = std::make_shared<ServeHandle::Shared>();
  shared->one_front_end = stop_after_disconnect;
  shared->blockdev = dev;
  // Bound, set to mode 0600 and listening before the file appears at the path, and before this
  // returns: a front end may connect as soon as the caller knows the path.
  auto bound = vu::Listener::bind(socket_path, 0600);
  if (!bound) return std::unexpected(vu::IoError(bound.error().kind(), fmt::format("listener: {}", bound.error().message())));
  {
    std::lock_guard lock(shared->mu);
    shared->bound = true;
    shared->dev = bound->dev();
    shared->ino = bound->ino();
    shared->listener = bound->fd();
  }
  std::thread thread;
  try {
    thread = std::thread([dev = std::move(dev), path = socket_path, shared, stop_after_disconnect,
                          listener = std::optional<vu::Listener>(std::move(*bound)),
                          on_exit = std::move(on_exit)]() mutable {
      ::pthread_setname_np(::pthread_self(), "vhost-blk");
      auto r = run_serve_loop(dev, path, *shared, listener, stop_after_disconnect);
      if (!r)
        kovra::tracing::error(kTarget, "vhost-blk serve loop exited with error",
                              {{"e", vu::debug(r.error())}, {"socket", path.string()}});
      // Its guest cache state's last word is in the record (after the teardown flush); the record
      // goes to the volume's next serving.
      dev->volume()->release_cache_record();
      dev.reset();  // the volume is let go before anyone is told the serving ended
      if (on_exit) on_exit();
      on_exit = nullptr;
      {
        std::lock_guard lock(shared->done_mu);
        shared->finished = true;
      }
      shared->done_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    // The listener went with the thread that was never started; its file goes too.
    shared->remove_own_socket(socket_path);
    return std::unexpected(vu::IoError(vu::IoErrorKind::Os, fmt::format("spawn vhost-blk thread: {}", e.what())));
  }
  return ServeHandle(std::move(socket_path), std::move(shared), std::move(thread));
}

ServeHandle::~ServeHandle() {
  if (!shared_ || !thread_ || !thread_->joinable()) return;
  if (thread_->get_id() == std::this_thread::get_id()) {
    // Let go of by its own thread (in on_exit), which is ending: joined by another.
    shared_->stop.store(true, std::memory_order_seq_cst);
    SelfEnded::instance().add(std::move(*thread_));
    return;
  }
  stop_and_join();
}

void ServeHandle::shutdown(ServeHandle handle) { handle.stop_and_join(); }

vu::Result<void> remove_inflight_record(const fs::path& socket_path) {
  return vu::InflightRecord::remove(vu::InflightRecord::path_beside(socket_path));
}

bool ServeHandle::ending() const {
  if (!shared_ || shared_->stop.load() || shared_->last_front_end_gone.load()) return true;
  if (!shared_->one_front_end) return false;
  // Its one front end has hung up, though the conversation may not have seen it yet.
  std::lock_guard lock(shared_->mu);
  if (shared_->connection < 0) return false;
  pollfd p{shared_->connection, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void ServeHandle::request_stop() {
  if (!shared_) return;
  shared_->stop.store(true, std::memory_order_seq_cst);
  {
    std::lock_guard lock(shared_->done_mu);
    if (shared_->finished) return;
  }
  {
    std::lock_guard lock(shared_->mu);
    // The queue takes no further chain; once its requests in flight have ended, the conversation
    // ends and the front end is let go.
    if (shared_->exit_notifier >= 0) (void)vu::notify_eventfd(shared_->exit_notifier);
    // A thread waiting for a front end returns from accept, even when its socket file is gone.
    if (shared_->listener >= 0) ::shutdown(shared_->listener, SHUT_RD);
  }
  // The same by connecting, as a front end would; only ever to our own socket, never to a newer
  // serving's.
  if (shared_->names_own_socket(path_)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.native().size() < sizeof addr.sun_path) {
      std::memcpy(addr.sun_path, path_.c_str(), path_.native().size() + 1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
      }
    }
  }
}

bool ServeHandle::join_until(std::chrono::steady_clock::time_point deadline) {
  if (!shared_ || !thread_ || !thread_->joinable()) return true;
  std::unique_lock lock(shared_->done_mu);
  if (!shared_->done_cv.wait_until(lock, deadline, [&] { return shared_->finished; })) return false;
  lock.unlock();
  thread_->join();
  thread_.reset();
  return true;
}

void ServeHandle::end_io() {
  if (!shared_ || !thread_ || !thread_->joinable()) return;
  {
    std::lock_guard lock(shared_->done_mu);
    if (shared_->finished) return;
  }
  auto dev = shared_->blockdev.lock();
  kovra::tracing::warn(kTarget, "vhost server did not stop in time; ending its storage I/O and its front end's connection",
                       {{"socket", path_.string()},
                        {"volume", dev ? dev->volume_id().to_string() : std::string("(gone)")}});
  if (dev) {
    dev->volume()->abort_io("the volume's serving was stopped while a request waited on its storage nodes or its source");
  }
  // A conversation that waits on the front end (a message it stopped sending halfway, replies it
  // does not read) ends: its receive or send fails at once, and no pass follows.
  std::lock_guard lock(shared_->mu);
  shared_->io_ended = true;
  if (shared_->connection >= 0) ::shutdown(shared_->connection, SHUT_RDWR);
}

void ServeHandle::join() {
  while (!join_until(std::chrono::steady_clock::now() + kEndedIoWait)) {
    kovra::tracing::error(kTarget, "vhost server still runs after what it waited on was ended; waiting for it",
                          {{"socket", path_.string()}});
  }
}

bool ServeHandle::on_own_thread() const {
  return thread_ && thread_->joinable() && thread_->get_id() == std::this_thread::get_id();
}

void ServeHandle::stop_and_join() {
  if (!shared_) return;
  SelfEnded::instance().join_others();
  request_stop();
  // Called from on_exit on the serve thread itself, which is ending: it cannot wait for itself.
  if (on_own_thread()) return;
  bool ended = join_until(std::chrono::steady_clock::now() + kStopWait);
  if (!ended) {
    end_io();
    join();
  }
  shared_->remove_own_socket(path_);
}

std::vector<bool> ServeHandle::stop_all(std::span<ServeHandle* const> handles,
                                       std::chrono::steady_clock::time_point deadline,
                                       const std::function<void(const std::vector<size_t>&)>& waiting) {
  SelfEnded::instance().join_others();
  for (ServeHandle* h : handles) h->request_stop();
  std::vector<bool> ended(handles.size(), false);
  // Joined as they end, whatever their order; those still running are named every second.
  for (auto next_report = std::chrono::steady_clock::now() + 1s;;) {
    const auto until = std::min(deadline, next_report);
    std::vector<size_t> running;
    for (size_t i = 0; i < handles.size(); ++i) {
      if (!ended[i]) ended[i] = handles[i]->join_until(until);
      if (!ended[i]) running.push_back(i);
    }
    if (running.empty() || std::chrono::steady_clock::now() >= deadline) break;
    if (std::chrono::steady_clock::now() >= next_report) {
      if (waiting) waiting(running);
      next_report += 1s;
    }
  }
  // Those still running wait on something outside the process: all of them have it ended at once,
  // then are joined.
  for (size_t i = 0; i < handles.size(); ++i) {
    if (!ended[i]) handles[i]->end_io();
  }
  for (size_t i = 0; i < handles.size(); ++i) {
    if (!ended[i]) handles[i]->join();
    if (handles[i]->shared_) handles[i]->shared_->remove_own_socket(handles[i]->path_);
  }
  return ended;
}

}  // namespace kovra::stor_agent
