// The store I/O thread: runs jobs in queue order with exclusive use of the engine, and serves
// reads by planning them against the in-memory index and keeping up to 256 block reads in
// flight on the back end's ring.
#include "kovra/stor/store.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <variant>

#include "kovra/stor/crc.h"
#include "kovra/stor/uring.h"

namespace kovra::stor {
namespace store {

// A one-shot reply channel: the sender puts at most one value; the receiver waits for it and
// learns when the sender went away without one.
template <typename T>
class OneShot {
 public:
  void set_value(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
      done_ = true;
    }
    // Notifying after the lock is released lets the woken receiver take the mutex at once.
    cv_.notify_all();
  }
  void sender_gone() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // The value, or nothing when the sender went away without one.
  std::optional<T> wait() {
    std::unique_lock lock(mu_);
    // The predicate covers an answer that arrived before the wait began, as well as spurious
    // wake-ups.
    cv_.wait(lock, [&] { return done_; });
    // Moves the value out, so a slot can be waited on only once.
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool done_ = false;
};

// The sending end: dropping it without a value tells the receiver.
template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<OneShot<T>> slot) : slot_(std::move(slot)) {}
  // A moved-from Sender holds a null slot_, so its destructor signals nothing.
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (slot_) slot_->sender_gone();
  }
  void set_value(T value) {
    // Emptying slot_ first makes a second call do nothing and keeps the destructor from signalling
    // after a value was delivered.
    if (auto s = std::exchange(slot_, nullptr)) s->set_value(std::move(value));
  }

 private:
  std::shared_ptr<OneShot<T>> slot_;
};

using ReadAnswer = Result<std::vector<BlockWithCtx>>;
using ReadReply = Sender<ReadAnswer>;

struct ReadJob {
  ChunkHandle handle;
  uint64_t start_block = 0;
  uint32_t count = 0;
  std::shared_ptr<ReadReply> reply;
};

struct RunJob {
  std::function<void(Engine&)> step;  // owns its own reply
};
using Job = std::variant<ReadJob, RunJob>;

// The job queue: unbounded, first in first out, many senders, one receiver (the thread).
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool senders_gone = false;   // the store was dropped
  bool receiver_gone = false;  // the thread ended
  // High-water mark of in_flight_, stored by the I/O thread and read by other threads without
  // taking mu.
  std::atomic<uint64_t> max_in_flight{0};

  bool push(Job job) {
    {
      std::lock_guard lock(mu);
      // Tested under the same mutex that run() holds when it sets the flag and empties the queue,
      // so no job can slip in after the last sweep and be stranded.
      if (receiver_gone) return false;
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
    return true;
  }
  enum class Take { Job, Empty, Closed };
  // Hands out waiting jobs before it reports Closed, so work queued before the store was dropped
  // still runs. With block set it returns Job or Closed, never Empty.
  Take take(Job& out, bool block) {
    std::unique_lock lock(mu);
    if (block) cv.wait(lock, [&] { return !jobs.empty() || senders_gone; });
    if (!jobs.empty()) {
      out = std::move(jobs.front());
      jobs.pop_front();
      return Take::Job;
    }
    return senders_gone ? Take::Closed : Take::Empty;
  }
};

// What complete() needs to finish one block: where it goes in the answer, which extent to unpin,
// and the inputs and expected value of its checksum.
struct BlockRead {
  ChunkId chunk;
  uint64_t handle_id = 0;
  uint64_t request = 0;
  uint64_t index = 0;
  uint64_t stamp = 0;
  uint32_t extent = 0;
  uint32_t block_in_extent = 0;
  uint32_t crc = 0;
};

// One read request whose blocks are still outstanding. The answer goes out when remaining reaches
// zero, whether or not a block failed.
struct PendingRead {
  std::vector<BlockWithCtx> blocks;
  std::optional<StorError> failure;
  uint64_t remaining = 0;
  std::shared_ptr<ReadReply> reply;
};

// The thread's state and steps.
class IoThread {
 public:
  IoThread(std::unique_ptr<Engine> engine, std::shared_ptr<Queue> queue)
      : engine_(std::move(engine)), queue_(std::move(queue)) {}

  void run() {
    try {
      loop();
    } catch (...) {
      // Jobs still queued, and requests still waiting, are dropped: their callers learn that
      // the thread dropped the request; later calls learn that it stopped.
    }
    // Declared outside the locked scope so that the swapped-out jobs are destroyed after the mutex
    // is released.
    std::deque<Job> orphaned;
    {
      std::lock_guard lock(queue_->mu);
      queue_->receiver_gone = true;
      orphaned.swap(queue_->jobs);
    }
  }

 private:
  void loop() {
    for (;;) {
      // Limits the backlog before another job is taken, not the size of a job: with 511 blocks
      // outstanding, a read of 1000 written blocks is still planned and brings the total to 1511,
      // and then no job is taken until it falls back to 511.
      if (queued_.size() + in_flight_ <= 511) {
        Job job;
        auto t = queue_->take(job, false);
        if (t == Queue::Take::Job) {
          handle(std::move(job));
          // Going round again before submitting lets several waiting reads share one batch.
          continue;
        }
        if (t == Queue::Take::Closed) {
          // Reads already planned are still answered before the thread ends.
          drain();
          return;
        }
      }
      submit_some();
      // Waits for a completion when all planned reads have been submitted or the pool is full.
      // After a partial submission it only polls, so that the remainder is offered again soon.
      if (in_flight_ > 0) reap(queued_.empty() || in_flight_ >= kReadPoolBuffers);
      // Blocking on the queue is allowed only when nothing is outstanding, because a finished
      // block read does not signal the queue's condition variable and its caller would be left
      // waiting for the next job.
      if (queued_.empty() && in_flight_ == 0 && requests_.empty()) {
        Job job;
        if (queue_->take(job, true) == Queue::Take::Closed) return;
        handle(std::move(job));
      }
    }
  }

  void handle(Job job) {
    if (auto* r = std::get_if<ReadJob>(&job)) {
      plan_one(std::move(*r));
    } else {
      // Every read taken earlier is finished and answered before the step may change the engine,
      // so a read queued ahead of a write does not see that write.
      drain();
      std::get<RunJob>(job).step(*engine_);
    }
  }

  // Completes every queued and in-flight read.
  void drain() {
    while (!queued_.empty() || in_flight_ > 0) {
      submit_some();
      if (in_flight_ > 0) reap(true);
    }
  }

  // Turns one request into tagged block reads. For four blocks with a hole at index 2, it queues
  // three reads for indexes 0, 1 and 3, sets remaining to 3, and leaves the third block as
  // unwritten.
  void plan_one(ReadJob job) {
    const uint64_t request = next_request_++;
    auto plan = engine_->plan_read(job.handle, job.start_block, job.count);
    if (!plan) {
      job.reply->set_value(std::unexpected(plan.error()));
      return;
    }
    PendingRead pending;
    pending.blocks.reserve(job.count);
    // Every position starts as unwritten, so holes need no further work and completions may fill
    // the others in any order.
    for (uint32_t i = 0; i < job.count; ++i) pending.blocks.push_back(BlockWithCtx::unwritten());
    // The index i is also the position in pending.blocks, so the plan must not have more entries
    // than job.count.
    for (uint64_t i = 0; i < plan->size(); ++i) {
      const Engine::BlockPlan& p = (*plan)[i];
      if (p.hole) continue;
      // The tag is what ties a completion back to its block, since reads of several requests share
      // the ring.
      const uint64_t tag = next_tag_++;
      queued_.push_back(ReadReq{p.offset, p.fixed_slot, tag});
      block_reads_[tag] = BlockRead{job.handle.chunk, job.handle.id, request, i, p.stamp, p.extent,
                                    p.block_in_extent, p.crc};
      // Balanced by the unpin in complete(), which happens for failed reads too.
      engine_->pin_extent(job.handle.id, p.extent);
      ++pending.remaining;
    }
    // Nothing to read, as when all the blocks are holes, so the answer goes out without any I/O.
    if (pending.remaining == 0) {
      job.reply->set_value(std::move(pending.blocks));
      return;
    }
    pending.reply = std::move(job.reply);
    // Registering after the reads are queued is fine because submission and completion happen
    // later on this same thread.
    requests_.emplace(request, std::move(pending));
  }

  void submit_some() {
    // The unsigned subtraction below must not wrap, so this literal has to stay in step with
    // kReadPoolBuffers.
    if (queued_.empty() || in_flight_ > 255) return;
    const size_t n = std::min<size_t>(queued_.size(), kReadPoolBuffers - in_flight_);
    std::vector<ReadReq> batch(queued_.begin(), queued_.begin() + static_cast<ptrdiff_t>(n));
    // The back end may take fewer than offered. Those taken are treated as the front of the batch,
    // and the rest stay queued in order.
    const size_t taken = engine_->backend().read_submit(batch, kBlockSize);
    if (taken == 0 && in_flight_ == 0) {
      // The ring accepts nothing and nothing is in flight to free it up: fail what is queued
      // rather than spin.
      while (!queued_.empty()) {
        const uint64_t tag = queued_.front().tag;
        queued_.pop_front();
        complete(tag, io_fail(EIO, "batched read submission failed"));
      }
      return;
    }
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<ptrdiff_t>(taken));
    in_flight_ += taken;
    // Only this thread stores the maximum, so a separate load and store lose no update.
    if (in_flight_ > queue_->max_in_flight.load()) queue_->max_in_flight = in_flight_;
  }

  void reap(bool wait) {
    const size_t handled = engine_->backend().read_reap(
        wait, kBlockSize, [this](uint64_t tag, IoResult<std::vector<uint8_t>> outcome) { complete(tag, std::move(outcome)); });
    // The clamp keeps the unsigned count from wrapping below zero.
    in_flight_ -= std::min<uint64_t>(handled, in_flight_);
  }

  // Records one block read's outcome; answers its request after its last block.
  void complete(uint64_t tag, IoResult<std::vector<uint8_t>> outcome) {
    auto br = block_reads_.find(tag);
    // An unknown tag is ignored; erasing the entry below makes a repeated completion harmless as
    // well.
    if (br == block_reads_.end()) return;
    // Copied because the entry is erased before its fields are used.
    const BlockRead read = br->second;
    block_reads_.erase(br);
    engine_->unpin_extent(read.handle_id, read.extent);
    auto rq = requests_.find(read.request);
    if (rq == requests_.end()) return;
    PendingRead& p = rq->second;
    // The first failure is kept. Later blocks of the same request are only counted, and their data
    // is discarded.
    if (!p.failure) {
      if (!outcome) {
        p.failure = to_stor(outcome.error());
      } else if (crc::block_crc(read.extent, read.block_in_extent, read.stamp, *outcome) != read.crc) {
        p.failure = StorError::corruption(read.chunk, read.extent,
                                          uint64_t{read.extent} * kExtentBlocks + read.block_in_extent,
                                          CorruptionKind::ChecksumMismatch);
      } else {
        // A block that was read carries an empty EncCtx, while an unwritten one has none, which
        // lets the caller tell written zeros from a hole.
        p.blocks[read.index] = BlockWithCtx{std::move(*outcome), EncCtx{}};
      }
    }
    if (--p.remaining == 0) {
      if (p.failure) p.reply->set_value(std::unexpected(*p.failure));
      else p.reply->set_value(std::move(p.blocks));
      // Invalidates p, so this must come after the reply.
      requests_.erase(rq);
    }
  }

  std::unique_ptr<Engine> engine_;
  std::shared_ptr<Queue> queue_;
  // Planned reads the ring has not yet accepted, oldest first.
  std::deque<ReadReq> queued_;
  uint64_t in_flight_ = 0;
  // Keyed by tag; an entry lives from planning until its completion.
  std::map<uint64_t, BlockRead> block_reads_;
  // Keyed by request number; holds only requests with blocks outstanding.
  std::map<uint64_t, PendingRead> requests_;
  uint64_t next_tag_ = 0;
  uint64_t next_request_ = 0;
};

}  // namespace store

Result<std::unique_ptr<XfsChunkStore>> XfsChunkStore::open(const std::filesystem::path& dir) {
  return open_with_cap(dir, kDefaultExtentCap);
}

Result<std::unique_ptr<XfsChunkStore>> XfsChunkStore::open_with_cap(const std::filesystem::path& dir, uint64_t cap) {
  auto be = UringBackend::open(dir);
  if (!be) return fail(to_stor(be.error()));
  return over(std::move(*be), cap);
}

Result<std::unique_ptr<XfsChunkStore>> XfsChunkStore::over(std::unique_ptr<Backend> backend, uint64_t cap) {
  auto engine = std::make_unique<Engine>(std::move(backend), cap);
  auto queue = std::make_shared<store::Queue>();
  std::unique_ptr<XfsChunkStore> store(new XfsChunkStore(queue));
  // The thread ends once the store is dropped and the queue is empty; it ignores the stop token.
  auto started = store->thread_.spawn("kovra-stor-io", [body = store::IoThread(std::move(engine), std::move(queue))](
                                                           std::stop_token) mutable { body.run(); });
  if (!started) return fail(StorError::io(EAGAIN));
  return store;
}

// The flag must be set before the join, or an idle thread would sleep in take() and the join would
// not return. Destruction blocks until the jobs already queued have been handled.
XfsChunkStore::~XfsChunkStore() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->senders_gone = true;
  }
  queue_->cv.notify_one();
  thread_.stop_and_join();
}

uint64_t XfsChunkStore::max_in_flight() const { return queue_->max_in_flight.load(); }

// Sends a step to the I/O thread and blocks until it has replied. Calling this on the I/O thread
// itself would deadlock, as the thread would wait for its own queue.
template <typename T, typename F>
Result<T> XfsChunkStore::run(F&& step) {
  auto slot = std::make_shared<store::OneShot<Result<T>>>();
  // std::function needs a copyable callable and Sender can only be moved, so the sender is shared.
  auto reply = std::make_shared<store::Sender<Result<T>>>(slot);
  store::RunJob job{[reply, step = std::forward<F>(step)](Engine& engine) mutable { reply->set_value(step(engine)); }};
  if (!queue_->push(std::move(job))) return fail(StorError::io(EIO, "storage I/O thread stopped"));
  auto answer = slot->wait();
  if (!answer) return fail(StorError::io(EIO, "storage I/O thread dropped the request"));
  return std::move(*answer);
}

Result<void> XfsChunkStore::create(const ChunkId& chunk, uint64_t size_bytes) {
  return run<void>([=](Engine& e) { return e.create(chunk, size_bytes); });
}
Result<ChunkHandle> XfsChunkStore::open(const ChunkId& chunk) {
  return run<ChunkHandle>([=](Engine& e) { return e.open(chunk); });
}
Result<uint32_t> XfsChunkStore::remove_uncommitted(const ChunkHandle& handle) {
  return run<uint32_t>([=](Engine& e) { return e.remove_uncommitted(handle); });
}
Result<void> XfsChunkStore::close(const ChunkHandle& handle) {
  // The engine's close yields no result to pass on, so the step supplies success itself.
  return run<void>([=](Engine& e) -> Result<void> {
    e.close(handle);
    return {};
  });
}
Result<void> XfsChunkStore::delete_chunk(const ChunkId& chunk) {
  return run<void>([=](Engine& e) { return e.delete_chunk(chunk); });
}
// Does not go through run(), because a RunJob drains the ring first; as a ReadJob this read can
// overlap with those of other callers.
Result<std::vector<BlockWithCtx>> XfsChunkStore::read(const ChunkHandle& handle, uint64_t start, uint32_t count) {
  auto slot = std::make_shared<store::OneShot<store::ReadAnswer>>();
  auto reply = std::make_shared<store::ReadReply>(slot);
  // The sender is moved into the job, so the caller keeps no reference that would hide its being
  // dropped.
  if (!queue_->push(store::ReadJob{handle, start, count, std::move(reply)}))
    return fail(StorError::io(EIO, "storage I/O thread stopped"));
  auto answer = slot->wait();
  if (!answer) return fail(StorError::io(EIO, "storage I/O thread dropped the request"));
  return std::move(*answer);
}
// The caller waits for the answer, so the thread may use the caller's blocks in place.
Result<void> XfsChunkStore::write(const ChunkHandle& handle, uint64_t start, const std::vector<BlockWithCtx>& blocks) {
  return run<void>([=, &blocks](Engine& e) { return e.write(handle, start, blocks); });
}
Result<void> XfsChunkStore::write_unwritten(const ChunkHandle& handle, uint64_t start,
                                            const std::vector<BlockWithCtx>& blocks) {
  return run<void>([=, &blocks](Engine& e) { return e.write_unwritten(handle, start, blocks); });
}
Result<void> XfsChunkStore::flush(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number) {
  return run<void>([=](Engine& e) { return e.flush(handle, flush_number, gen_number); });
}
Result<void> XfsChunkStore::flush_every_extent(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                                               uint32_t extent_limit) {
  return run<void>([=](Engine& e) { return e.flush(handle, flush_number, gen_number, extent_limit); });
}
Result<void> XfsChunkStore::discard(const ChunkHandle& handle, uint64_t start, uint32_t count) {
  return run<void>([=](Engine& e) { return e.discard(handle, start, count); });
}
// Queued like any other step, so the answer reflects the writes this caller has already completed.
Result<std::vector<ExtentVersion>> XfsChunkStore::extent_versions(const ChunkHandle& handle) {
  return run<std::vector<ExtentVersion>>([=](Engine& e) { return e.extent_versions(handle); });
}
Result<ExtentImage> XfsChunkStore::read_for_repair(const ChunkHandle& handle, uint32_t extent) {
  return run<ExtentImage>([=](Engine& e) { return e.read_for_repair(handle, extent); });
}
Result<void> XfsChunkStore::write_repair(const ChunkHandle& handle, uint32_t extent, ExtentImage image) {
  // The image is moved into the step and out again to the engine, which needs the mutable lambda
  // and is sound because a step runs once.
  return run<void>([=, image = std::move(image)](Engine& e) mutable { return e.write_repair(handle, extent, std::move(image)); });
}
Result<void> XfsChunkStore::snapshot(const ChunkHandle& handle, const SnapId& snap, uint64_t at_flush) {
  return run<void>([=](Engine& e) { return e.snapshot(handle, snap, at_flush); });
}
Result<void> XfsChunkStore::checkpoint(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                                       const SnapId& snap) {
  return run<void>([=](Engine& e) { return e.checkpoint(handle, flush_number, gen_number, snap); });
}
Result<ChunkHandle> XfsChunkStore::open_snapshot(const ChunkId& chunk, const SnapId& snap) {
  return run<ChunkHandle>([=](Engine& e) { return e.open_snapshot(chunk, snap); });
}
Result<void> XfsChunkStore::delete_snapshot(const ChunkId& chunk, const SnapId& snap) {
  return run<void>([=](Engine& e) { return e.delete_snapshot(chunk, snap); });
}
Result<void> XfsChunkStore::restore_snapshot(const ChunkId& chunk, const SnapId& snap) {
  return run<void>([=](Engine& e) { return e.restore_snapshot(chunk, snap); });
}
Result<void> XfsChunkStore::clone(const ChunkId& source, const SnapId& snap, const ChunkId& target) {
  return run<void>([=](Engine& e) { return e.clone_chunk(source, snap, target); });
}
Result<std::vector<uint64_t>> XfsChunkStore::extent_commit_seqs(const ChunkHandle& handle) {
  return run<std::vector<uint64_t>>([=](Engine& e) { return e.extent_commit_seqs(handle); });
}
Result<Usage> XfsChunkStore::usage(const ChunkHandle& handle) {
  return run<Usage>([=](Engine& e) { return e.usage(handle); });
}
// Runs as a single step, so other jobs on this store, reads included, wait until the scrub
// returns.
Result<ScrubReport> XfsChunkStore::scrub(const ChunkHandle& handle) {
  return run<ScrubReport>([=](Engine& e) { return e.scrub(handle); });
}

}  // namespace kovra::stor
