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
// its teardown flush and ends. A thread still running at 3 s waits on something outside the
// process that does not answer: storage nodes (a request, or the teardown flush), the repository a
// read goes through to (a hydrated volume), or the front end itself (one that stopped halfway
// through a message, or that sends requests and never reads the replies, so that the thread sits
// in its socket's receive or send). All of it is ended at once (warn "vhost server did not stop in
// time; ending its storage I/O and its front end's connection"): the volume's storage I/O and the
// reads of its source (Volume::abort_io), and the front end's connection is shut down, so that
// whatever waits fails at once. A request that fails once the stop was asked is not answered
// (vhost_blk.h): it stays in the in-flight record and the next serving serves it again; the
// teardown flush fails and settles nothing, so the next serving counts the guest's cache as lost
// if a completed write was left unflushed. The thread then ends and is joined: no thread outlives
// its handle. `stop_all` does the same for many servings at once, by one deadline for all of them.
// `on_exit` may run on the serve thread after the handle is gone only when the handle was let go
// of by that thread itself; it must own (or hold weakly) what it touches.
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

  // Stops serving and joins the thread: within about 3 s, or, with the volume's storage I/O ended
  // at 3 s, as soon as what waited on it has failed (see above). Never fails; may be called again.
  // Called on the serve thread itself (from on_exit) it only stops: the thread is joined when the
  // handle goes.
  void stop_and_join();
  // stop_and_join, then the handle is gone.
  static void shutdown(ServeHandle handle);
  // The stop without the wait (stop flag, exit event, listener woken); stop_and_join joins.
  void request_stop();
  // Stops every serving at once and waits for their threads until `deadline`; what those still
  // running wait on is then ended (as above), and they are joined. While it waits, `waiting` (when
  // given) is told every second which of them still run (their positions in `handles`). Whether
  // each thread ended by the deadline (its I/O untouched), in the order given.
  static std::vector<bool> stop_all(std::span<ServeHandle* const> handles,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::function<void(const std::vector<size_t>&)>& waiting = {});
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

  // Joins the thread if it ends by `deadline`; whether it did (true without a thread).
  bool join_until(std::chrono::steady_clock::time_point deadline);
  // Ends what a thread that did not stop in time waits on (warn): the volume's storage I/O and
  // source reads, and the front end's connection.
  void end_io();
  // Joins the thread however long it takes (an error every 10 s while it runs).
  void join();
  bool on_own_thread() const;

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
