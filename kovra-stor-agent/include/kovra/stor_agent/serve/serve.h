// serve_volume / ServeHandle: one volume's vhost-user socket and the thread ("vhost-blk") that
// owns it. serve_volume binds the socket (replacing any stale file; mode 0600) and has it
// listening before it returns, then hands it to the thread, which waits for a front end, serves it
// with a fresh VhostUserBlkBackend through the vhost-user framework, and when the front end leaves
// flushes the volume ("teardown flush") and either ends (`stop_after_disconnect`, the storage
// agent's setting) or waits for the next front end. The thread carries the whole connection, the
// front end's messages and the queue's passes (guest requests run on helpers that the back end
// starts on demand and that end when idle), so a served volume costs this one thread whether a
// front end is connected or not. When it ends it closes and removes its socket and calls
// `on_exit` once, on the serve thread. A front end whose guest memory faults when touched (it
// shrank the file behind it) loses its connection, logged as an error naming the volume; the
// process and every other volume go on.
//
// Stopping: `stop_and_join` sets the stop flag, makes the queue stop taking chains (the requests
// in flight complete; no chain is taken afterwards, not even by the pass that runs), wakes a
// thread waiting for a front end, and waits up to 3 s for the thread. Once the requests in flight
// have ended, the conversation ends: the front end's connection is closed (a hypervisor that
// reconnects takes its rings, untouched, to the next serving of the socket path), the thread runs
// its teardown flush and ends. `stop_all` does the same for many servings at once, within one
// bound for all of them. A thread still running at the bound (a request or the teardown flush held
// up in storage I/O) is detached (warn "vhost server did not stop in time; detaching thread"): the
// one thread in this system that is not joined by its owner. From then on
//   - it holds its own references to everything it uses (the BlockDev and volume, the socket
//     path, its flags), never the handle's, so it cannot touch freed memory;
//   - it takes no further chain: its queue has seen the exit event; once its requests have ended it
//     closes the front end's connection, runs the teardown flush and `on_exit`, and removes its
//     socket file only if the path still names the socket it bound (device and inode), never a
//     newer one;
//   - at process exit (static destruction) the connection of every detached thread is shut down
//     and the exit waits up to 3 s for those threads to flush and end; `on_exit` is then not
//     called, as its owner is gone. A thread stuck in storage I/O past that bound dies with the
//     process.
// `on_exit` may thus run after the handle is gone: it must own (or hold weakly) what it touches.
//
// The guest cache record (data/cache_record.h): when the thread ends, after its last teardown
// flush, it lets go of the volume's record (Volume::release_cache_record), so that the volume's next
// serving can take it up.
//
// The in-flight record (vhost_user/inflight.h): beside the socket ("<name>.inflight", mode 0600) the
// serving keeps what its queue has taken and not yet put on the used ring, so that a front end that
// resumes its rings on a later serving (after this process was killed, say) has each chain left
// unfinished served once and no finished one again. Each front end's connection holds the file
// from its set-up until its last request has ended (one that connects meanwhile waits up to 5 s for
// it, then is served without it); the file outlives the serving (remove_inflight_record removes it).
//
// Threading: serve_volume, stop_and_join and shutdown are called from the owner's thread; the
// handle shares only the stop flag and the exit notifier (under its mutex) with the thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/vhost_user/error.h"

namespace kovra::stor_agent {

class ServeHandle {
 public:
  struct Shared;

  ServeHandle(ServeHandle&&) noexcept = default;
  ServeHandle& operator=(ServeHandle&&) = delete;
  ServeHandle(const ServeHandle&) = delete;
  // Runs stop_and_join when the thread is still attached.
  ~ServeHandle();

  // Stops serving and waits at most about 3 s (see above). Never fails; may be called again.
  void stop_and_join();
  // stop_and_join, then the handle is gone.
  static void shutdown(ServeHandle handle);
  // Stops every serving at once and waits for their threads, at most `bound` in all; a thread
  // still running then is detached. Whether each thread was joined, in the order given.
  static std::vector<bool> stop_all(std::span<ServeHandle* const> handles, std::chrono::milliseconds bound);
  // True once the thread will take no further front end: it was stopped, or it serves one
  // connection (`stop_after_disconnect`) and that front end has left (hung up, even before the
  // thread has noticed). Its socket is then about to go, while the thread may still be flushing.
  bool ending() const;

  const std::filesystem::path& socket_path() const { return path_; }

 private:
  friend std::expected<ServeHandle, vhost_user::IoError> serve_volume(std::shared_ptr<BlockDev>, std::filesystem::path,
                                                                      bool, std::function<void()>);
  ServeHandle(std::filesystem::path path, std::shared_ptr<Shared> shared, std::thread thread)
      : path_(std::move(path)), shared_(std::move(shared)), thread_(std::move(thread)) {}

  // The stop without the wait: stop flag, exit event, listener woken.
  void request_stop();
  // Joins the thread if it ends by `deadline`; whether it did (true without a thread).
  bool join_until(std::chrono::steady_clock::time_point deadline);
  // Gives up on a thread still running (warn) and detaches it; joins one that has ended after
  // all. Whether it was joined.
  bool detach_late();

  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> thread_;
};

// Binds the socket and starts the serve thread; once it returns a front end can connect. Fails
// when the socket cannot be bound ("listener: {}") or the thread cannot be started; then nothing
// is left behind and `on_exit` never runs.
std::expected<ServeHandle, vhost_user::IoError> serve_volume(std::shared_ptr<BlockDev> dev,
                                                             std::filesystem::path socket_path,
                                                             bool stop_after_disconnect, std::function<void()> on_exit);
// Removes the in-flight record kept beside `socket_path` (the volume is gone for good).
vhost_user::Result<void> remove_inflight_record(const std::filesystem::path& socket_path);

}  // namespace kovra::stor_agent
