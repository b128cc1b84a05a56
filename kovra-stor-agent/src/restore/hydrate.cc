#include "kovra/stor_agent/restore/hydrate.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "ahead.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent {

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::hydrate";
// Downloads of one volume that may run at once (distinct chunks; one chunk never runs twice).
constexpr size_t kFetchWorkers = 4;
// Blocks one scan read covers.
constexpr uint64_t kScanBatch = 256;
// A read-through attaches its content to a demand item only while fewer items than this wait.
constexpr size_t kDemandBlobs = 2;
// Never-written blocks this close are filled as one run (write-unwritten keeps the written blocks
// between them): a request fewer is worth more than the bytes.
constexpr uint64_t kRunGap = 64;
// Chunks the sweep's look-ahead prepares ahead of the one being written, and the sweep's own
// downloads that may run at once.
constexpr size_t kLookahead = 2;
constexpr size_t kSweepDownloads = 2;
// The result of every download that the end of the hydration's repository reads cut short.
constexpr std::string_view kReadsEnded =
    "hydration fetch: the volume's repository reads were ended (its serving is stopping)";

using Clock = std::chrono::steady_clock;
using kovra::repo::ChunkEntry;
using kovra::stor::StorError;

uint64_t ms_since(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

uint32_t saturate(uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max())); }

// Sleeps `d`, ending early once `stop` is raised; false when it was.
bool pause(std::chrono::nanoseconds d, const SweepStop& stop) {
  auto until = Clock::now() + d;
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.requested()) {
    auto now = Clock::now();
    if (now >= until) return true;
    // The exited flag cannot wake a wait: look at it every 50 ms.
    auto step = std::min<Clock::duration>(until - now, std::chrono::milliseconds(50));
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop.token, step, [] { return false; });
  }
  return false;
}

}  // namespace

// ---- throttle -----------------------------------------------------------------------------------

TokenBucket::TokenBucket(uint64_t rate, uint64_t burst, Clock::time_point now)
    : tokens_(static_cast<double>(burst == 0 ? 1 : burst)),
      last_(now),
      rate_(static_cast<double>(rate == 0 ? 1 : rate)),
      burst_(static_cast<double>(burst == 0 ? 1 : burst)) {}

std::chrono::nanoseconds TokenBucket::reserve(uint64_t bytes, Clock::time_point now) {
  double elapsed = 0;
  if (now > last_) elapsed = std::chrono::duration<double>(now - last_).count();
  double refilled = tokens_ + elapsed * rate_;
  tokens_ = std::isnan(refilled) ? burst_ : std::min(refilled, burst_);
  tokens_ -= static_cast<double>(bytes);
  last_ = now;
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(-tokens_ / rate_ * 1e9)));
}

void TokenBucket::give_back(uint64_t bytes, Clock::time_point now) {
  (void)reserve(0, now);
  tokens_ = std::min(tokens_ + static_cast<double>(bytes), burst_);
}

std::string_view lane_name(Lane lane) { return lane == Lane::Foreground ? "Foreground" : "Sweep"; }

// ---- shared downloads ---------------------------------------------------------------------------

namespace detail {

// One running download of one chunk; every waiter gets the same result.
struct Flight {
  std::mutex mu;
  std::condition_variable_any cv;
  bool finished = false;
  std::expected<Blob, std::string> result;

  void finish(std::expected<Blob, std::string> r) {
    {
      std::lock_guard lock(mu);
      result = std::move(r);
      finished = true;
    }
    cv.notify_all();
  }
  bool ended() {
    std::lock_guard lock(mu);
    return finished;
  }
  bool failed() {
    std::lock_guard lock(mu);
    return finished && !result;
  }
  // The result, or nothing when `stop` was raised first.
  std::optional<std::expected<Blob, std::string>> wait(std::stop_token stop) {
    std::unique_lock lock(mu);
    if (!cv.wait(lock, stop, [&] { return finished; })) return std::nullopt;
    return result;
  }
};

// The hydration's download workers. Owns its threads; stopping ends the running downloads (their
// fetcher's stop token), finishes every queued one with an error so that no waiter is left
// behind, and refuses new ones.
class FetchPool {
 public:
  explicit FetchPool(ChunkFetcher fetcher) : fetcher_(std::move(fetcher)) {}
  ~FetchPool() {
    stop();
    tasks_.stop_and_join();
  }

  // Ends every download, running or queued; returns without waiting for the running ones.
  void stop() {
    std::deque<Job> left;
    {
      std::lock_guard lock(mu_);
      tasks_.request_stop();
      left.swap(queue_);
    }
    for (auto& job : left) job.flight->finish(std::unexpected(std::string(kReadsEnded)));
  }
  bool stopped() const { return tasks_.stop_requested(); }

  // Queues the download of `entry` into `flight`; false once the pool is stopping.
  bool submit(std::shared_ptr<Flight> flight, ChunkEntry entry) {
    {
      std::lock_guard lock(mu_);
      if (tasks_.stop_requested()) return false;
      queue_.push_back({std::move(flight), std::move(entry)});
      // Workers are started as downloads queue up, up to the limit, and then stay.
      if (workers_ < kFetchWorkers && idle_ < queue_.size()) {
        auto spawned = tasks_.spawn("kovra-stor-fetch", [this](std::stop_token stop) { work(stop); });
        if (spawned) ++workers_;
      }
      if (workers_ == 0) {
        queue_.pop_back();
        return false;
      }
    }
    cv_.notify_one();
    return true;
  }

 private:
  struct Job {
    std::shared_ptr<Flight> flight;
    ChunkEntry entry;
  };

  void work(std::stop_token stop) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        bool got = cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        --idle_;
        if (!got) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job.flight->finish(run(job.entry, stop));
    }
  }

  std::expected<Blob, std::string> run(const ChunkEntry& entry, const std::stop_token& stop) {
    try {
      auto out = std::make_shared<std::vector<uint8_t>>();
      out->reserve(entry.raw_len);
      if (auto fetched = fetcher_(entry, *out, stop); !fetched) {
        if (stop.stop_requested()) return std::unexpected(std::string(kReadsEnded));
        return std::unexpected(fmt::format("hydration fetch: {}", fetched.error().message()));
      }
      return Blob(std::move(out));
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("hydration fetch task: {}", e.what()));
    }
  }

  const ChunkFetcher fetcher_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  kovra::sync::TaskGroup tasks_;  // last: joined before the queue goes away
};

}  // namespace detail

// ---- the hydration ------------------------------------------------------------------------------

Hydration::Hydration(const kovra::Uuid& volume_id, ChunkFetcher fetcher, const kovra::repo::Manifest& manifest,
                     uint64_t rate)
    : volume_id_(volume_id),
      fetcher_(std::move(fetcher)),
      index_(kovra::repo::ChunkIndex::build(manifest)),
      throttle_(rate, manifest.chunk_size, Clock::now()),
      pool_(std::make_unique<detail::FetchPool>(fetcher_)) {
  done_.store(index_.entries().empty());
}

Hydration::~Hydration() = default;

std::shared_ptr<Hydration> Hydration::with_rate(const kovra::Uuid& volume_id, kovra::repo::S3Client repo,
                                               const kovra::repo::Manifest& manifest, uint64_t rate) {
  ChunkFetcher fetcher = [repo = std::move(repo)](const ChunkEntry& entry, std::vector<uint8_t>& out,
                                                   std::stop_token stop) {
    // The request ends as soon as the stop is raised, not at the client's whole-request timeout.
    return kovra::repo::fetch_chunk_into(repo.cancellable([stop] { return stop.stop_requested(); }), entry, out);
  };
  return with_fetcher(volume_id, std::move(fetcher), manifest, rate);
}

std::shared_ptr<Hydration> Hydration::with_fetcher(const kovra::Uuid& volume_id, ChunkFetcher fetcher,
                                                  const kovra::repo::Manifest& manifest, uint64_t rate) {
  return std::shared_ptr<Hydration>(new Hydration(volume_id, std::move(fetcher), manifest, rate));
}

bool Hydration::active() const { return !done_.load(); }

void Hydration::abort_io() {
  if (pool_->stopped()) return;
  kovra::tracing::warn(kTarget, "stor-agent: the volume's repository reads are ended; what waits on them fails",
                       {{"volume", volume_id_.to_string()}});
  pool_->stop();
}

std::expected<Blob, std::string> Hydration::fetch(const ChunkEntry& entry, Lane lane, std::stop_token stop) {
  PendingFetch pending = begin_fetch(entry, lane);
  return end_fetch(entry, pending, stop);
}

bool Hydration::fetch_ended(const PendingFetch& pending) const { return !pending.flight || pending.flight->ended(); }

bool Hydration::fetch_failed(const PendingFetch& pending) const { return pending.flight && pending.flight->failed(); }

void Hydration::await_fetch_end(const PendingFetch& pending, std::stop_token stop) const {
  if (pending.flight) (void)pending.flight->wait(std::move(stop));
}

std::expected<Blob, std::string> Hydration::end_fetch(const ChunkEntry& entry, PendingFetch& pending,
                                                      std::stop_token stop) {
  std::shared_ptr<detail::Flight> flight;
  auto result = wait_fetch(entry, pending, stop, flight);
  release(entry.idx, flight);
  return result;
}

void Hydration::release(uint64_t idx, const std::shared_ptr<detail::Flight>& flight) {
  if (!flight) return;
  // Only this download's entry: a newer one for the same chunk stays.
  std::lock_guard lock(in_flight_mu_);
  if (auto it = in_flight_.find(idx); it != in_flight_.end() && it->second == flight) in_flight_.erase(it);
}

Hydration::PendingFetch Hydration::begin_fetch(const ChunkEntry& entry, Lane lane) {
  PendingFetch p{nullptr, false, lane, Clock::now()};
  {
    std::lock_guard lock(in_flight_mu_);
    auto& slot = in_flight_[entry.idx];
    if (!slot) {
      slot = std::make_shared<detail::Flight>();
      p.starter = true;
    }
    p.flight = slot;
  }
  // A foreground reader that starts a download looks at the demand queue once more: the
  // download it missed may have queued its content and ended between its first look and now.
  Blob reused;
  if (p.starter && lane == Lane::Foreground) reused = queued_blob(entry.idx);
  if (reused) {
    p.flight->finish(reused);
    p.starter = false;
  } else if (p.starter && !pool_->submit(p.flight, entry)) {
    p.flight->finish(std::unexpected(pool_->stopped() ? std::string(kReadsEnded)
                                                      : std::string("hydration fetch task: no download worker could be started")));
  }
  return p;
}

std::expected<Blob, std::string> Hydration::fetch_held(const ChunkEntry& entry, Lane lane, std::stop_token stop,
                                                       std::shared_ptr<detail::Flight>& held) {
  PendingFetch pending = begin_fetch(entry, lane);
  return wait_fetch(entry, pending, stop, held);
}

std::expected<Blob, std::string> Hydration::wait_fetch(const ChunkEntry& entry, PendingFetch& pending,
                                                       std::stop_token stop, std::shared_ptr<detail::Flight>& held) {
  const auto start = pending.start;
  const bool starter = pending.starter;
  const Lane lane = pending.lane;
  std::shared_ptr<detail::Flight> flight = std::move(pending.flight);
  if (!flight) return std::unexpected("hydration fetch: no download begun");
  auto result = flight->wait(stop);
  if (!result) return std::unexpected("hydration fetch: stopped");
  held = flight;
  if (!*result) return std::unexpected(result->error());
  std::string volume = volume_id_.to_string();
  if (!starter) {
    kovra::tracing::debug(kTarget, "stor-agent: hydration joined a chunk fetch already in flight",
                         {{"volume", volume}, {"chunk", entry.idx}, {"lane", std::string(lane_name(lane))},
                          {"ms", ms_since(start)}});
  } else if (lane == Lane::Foreground) {
    uint64_t fetches = foreground_fetches_.fetch_add(1) + 1;
    foreground_bytes_.fetch_add(entry.raw_len);
    kovra::tracing::info(kTarget, "stor-agent: read-through fetched a chunk blob for a guest read (ADR-0058 D6)",
                        {{"volume", volume}, {"chunk", entry.idx}, {"bytes", uint64_t{entry.raw_len}},
                         {"ms", ms_since(start)}, {"fetches", fetches}});
  } else {
    uint64_t fetches = sweep_fetches_.fetch_add(1) + 1;
    kovra::tracing::debug(kTarget, "stor-agent: hydration sweep fetched a chunk blob",
                         {{"volume", volume}, {"chunk", entry.idx}, {"bytes", uint64_t{entry.raw_len}},
                          {"ms", ms_since(start)}, {"fetches", fetches}});
  }
  return std::move(*result);
}

kovra::stor::Result<std::vector<SourceFill::Piece>> Hydration::fill_for(const std::vector<uint64_t>& offsets) {
  std::vector<const ChunkEntry*> kept;
  for (uint64_t offset : offsets) {
    const ChunkEntry* entry = index_.at(offset);
    if (!entry) continue;
    if (std::none_of(kept.begin(), kept.end(), [&](const ChunkEntry* k) { return k->idx == entry->idx; })) {
      kept.push_back(entry);
    }
  }
  std::vector<Piece> pieces;
  for (const ChunkEntry* entry : kept) {
    if (Blob queued = queued_blob(entry->idx)) {
      pieces.push_back({index_.offset_of(*entry), std::move(queued)});
      continue;
    }
    // The download stays joinable until its content is queued for the sweep, so a reader that
    // comes meanwhile finds one or the other and never starts a second download.
    std::shared_ptr<detail::Flight> held;
    auto fetched = fetch_held(*entry, Lane::Foreground, {}, held);
    if (!fetched) {
      release(entry->idx, held);
      StorError error = StorError::io(EIO, fetched.error());
      note_error(error.message());
      return std::unexpected(std::move(error));
    }
    if (!is_landed(entry->idx)) {
      std::lock_guard lock(demand_mu_);
      bool queued_already =
          std::any_of(demand_.begin(), demand_.end(), [&](const auto& item) { return item.first.idx == entry->idx; });
      if (!queued_already) demand_.emplace_back(*entry, demand_.size() < kDemandBlobs ? *fetched : Blob());
    }
    release(entry->idx, held);
    pieces.push_back({index_.offset_of(*entry), std::move(*fetched)});
  }
  return pieces;
}

Blob Hydration::queued_blob(uint64_t idx) {
  std::lock_guard lock(demand_mu_);
  for (const auto& [e, blob] : demand_) {
    if (e.idx == idx && blob) return blob;
  }
  return {};
}

std::optional<std::pair<ChunkEntry, Blob>> Hydration::take_demand() {
  std::lock_guard lock(demand_mu_);
  if (demand_.empty()) return std::nullopt;
  auto item = std::move(demand_.front());
  demand_.pop_front();
  return item;
}

void Hydration::return_demand(std::vector<std::pair<ChunkEntry, Blob>> items) {
  std::lock_guard lock(demand_mu_);
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    auto queued = std::find_if(demand_.begin(), demand_.end(), [&](const auto& q) { return q.first.idx == it->first.idx; });
    if (queued == demand_.end()) {
      demand_.push_front(std::move(*it));
    } else if (!queued->second) {
      queued->second = std::move(it->second);
    }
  }
}

void Hydration::mark(const std::vector<uint64_t>& indexes) {
  std::lock_guard lock(landed_mu_);
  landed_.insert(indexes.begin(), indexes.end());
  if (landed_.size() >= index_.entries().size()) done_.store(true);
}

bool Hydration::is_landed(uint64_t idx) const {
  std::lock_guard lock(landed_mu_);
  return landed_.contains(idx);
}

std::chrono::nanoseconds Hydration::reserve(uint64_t bytes, TokenBucket::Clock::time_point now) {
  std::lock_guard lock(throttle_mu_);
  return throttle_.reserve(bytes, now);
}

void Hydration::give_back(uint64_t bytes, TokenBucket::Clock::time_point now) {
  std::lock_guard lock(throttle_mu_);
  throttle_.give_back(bytes, now);
}

void Hydration::note_error(std::string text) {
  std::lock_guard lock(error_mu_);
  last_error_ = std::move(text);
}

void Hydration::clear_error() {
  std::lock_guard lock(error_mu_);
  last_error_.reset();
}

HydrationStatus Hydration::status() const {
  HydrationStatus s;
  {
    std::lock_guard lock(landed_mu_);
    s.hydrated_chunks = saturate(landed_.size());
  }
  s.hydrating = !done_.load();
  s.total_chunks = saturate(index_.entries().size());
  {
    std::lock_guard lock(error_mu_);
    if (last_error_) s.error = *last_error_;
  }
  return s;
}

// ---- the sweep's steps --------------------------------------------------------------------------

std::expected<void, std::string> commit(Hydration& hydration, Volume& volume, std::vector<PendingFill>& pending) {
  uint64_t swaps;
  {
    // The count and the flush under one hold of the gate: no swap can come between them.
    std::shared_lock gate(volume.io_gate());
    swaps = volume.swap_count();
    if (auto flushed = volume.flush_inner(); !flushed) {
      return std::unexpected(fmt::format("hydration barrier: {}", flushed.error().message()));
    }
  }
  std::vector<uint64_t> landed;
  uint64_t refill = 0;
  for (const PendingFill& p : pending) {
    if (p.swaps == swaps) {
      landed.push_back(p.idx);
    } else {
      ++refill;
    }
  }
  if (refill > 0) {
    kovra::tracing::warn(kTarget,
                        "stor-agent: the replica set was swapped between a hydration fill and its barrier — the fill "
                        "may not have survived, so those chunks are filled again",
                        {{"volume", hydration.volume_id().to_string()}, {"chunks", refill}});
  }
  hydration.mark(landed);
  pending.clear();
  return {};
}

namespace {

// What the sweep finds out about one chunk before it writes it: whether there is anything to do,
// the never-written blocks, and the chunk's content (or its download, begun) when they need it.
struct Prepared {
  FillOutcome outcome = FillOutcome::Filled;  // Stopped, Failed (with `error`), or go on
  std::string error;
  bool landed = false;         // nothing to do at all
  uint64_t first = 0;          // the chunk's first volume block
  uint64_t blocks = 0;         // the chunk's blocks inside the volume
  std::vector<BlockRun> runs;  // never-written blocks to fill (empty: nothing to write)
  Blob blob;                   // the content, when it came with the chunk
  std::optional<Hydration::PendingFetch> download;  // else its download
  uint64_t swaps = 0;          // the volume's swap count when the scan began
};

// Adds block `b` to `runs`, joining the last run when the gap to it is short.
void add_block(std::vector<BlockRun>& runs, uint64_t b, uint64_t count = 1) {
  if (!runs.empty()) {
    BlockRun& last = runs.back();
    if (b >= last.start + last.count && b - (last.start + last.count) < kRunGap) {
      last.count = b + count - last.start;
      return;
    }
  }
  runs.push_back({b, count});
}

// The downloads the sweep's look-ahead has begun and that may still run, oldest first.
class SweepDownloads {
 public:
  // Waits (until `stop`) for fewer than kSweepDownloads of them to run; false when stopped, or
  // when one of them failed: the pass ends at that chunk, and no download past it is begun.
  bool wait_for_room(const Hydration& hydration, const SweepStop& stop) {
    for (;;) {
      while (!running_.empty() && hydration.fetch_ended(running_.front())) {
        if (hydration.fetch_failed(running_.front())) return false;
        running_.pop_front();
      }
      if (running_.size() < kSweepDownloads) return true;
      if (stop.requested()) return false;
      hydration.await_fetch_end(running_.front(), stop.token);
    }
  }
  void add(const Hydration::PendingFetch& download) { running_.push_back(download); }

 private:
  std::deque<Hydration::PendingFetch> running_;
};

// Scans the chunk's blocks and, when some were never written and no content came with the chunk,
// begins its throttled download as soon as the scan meets such a block, at the download's throttle
// slot and once fewer than kSweepDownloads of those in `downloads` (when given) still run, so a
// download slower than the throttle's pace does not hold the sweep below it. The slot is reserved
// before the scan, while earlier downloads may still run: a scan slowed by the volume (a barrier's
// flush ahead of it on the replicas) then does not push the slot back, and a chunk that needs no
// download gives its reservation back. None is begun past one of `downloads` that failed (the
// chunk is then Stopped: the pass fails at the earlier one).
Prepared prepare(Blob blob, Hydration& hydration, const std::weak_ptr<Volume>& volume_ref, const SweepStop& stop,
                 const ChunkEntry& entry, SweepDownloads* downloads) {
  Prepared p;
  if (stop.requested()) return {.outcome = FillOutcome::Stopped};
  if (hydration.is_landed(entry.idx)) return {.landed = true};
  auto volume = volume_ref.lock();
  if (!volume) return {.outcome = FillOutcome::Stopped};
  // Cannot overflow: the manifest's entries were checked to end within 64 bits.
  uint64_t base = hydration.index().offset_of(entry);
  uint64_t size = volume->size_bytes();
  uint64_t length = base >= size ? 0 : std::min<uint64_t>(entry.raw_len, size - base);
  p.first = base / kVolumeBlockSize;
  p.swaps = volume->swap_count();
  p.blob = std::move(blob);
  // The download's throttle slot; given back on every way out that begins no download.
  std::optional<Clock::time_point> slot;
  if (length > 0 && !p.blob) {
    const auto now = Clock::now();
    slot = now + hydration.reserve(entry.raw_len, now);
  }
  struct GiveBack {
    Hydration& hydration;
    uint64_t bytes;
    bool owed;
    ~GiveBack() {
      if (owed) hydration.give_back(bytes, Clock::now());
    }
  } give_back{hydration, entry.raw_len, slot.has_value()};
  auto begin_download = [&]() -> bool {
    if (p.blob || p.download) return true;
    if (stop.requested()) return false;
    if (auto now = Clock::now(); *slot > now && !pause(*slot - now, stop)) return false;
    if (downloads && !downloads->wait_for_room(hydration, stop)) return false;
    p.download = hydration.begin_fetch(entry, Lane::Sweep);
    give_back.owed = false;
    if (downloads) downloads->add(*p.download);
    return true;
  };
  if (length > 0) {
    std::shared_lock gate(volume->io_gate());
    p.swaps = volume->swap_count();
    const uint64_t blocks = p.blocks = (length + kVolumeBlockSize - 1) / kVolumeBlockSize;
    for (uint64_t at = 0; at < blocks; at += kScanBatch) {
      const uint64_t n = std::min(kScanBatch, blocks - at);
      auto read = volume->read_raw(p.first + at, n);
      if (!read) return {.outcome = FillOutcome::Failed, .error = read.error().message()};
      if (std::none_of(read->begin(), read->end(), [](const auto& b) { return b.written(); })) {
        // A stretch with nothing written: from here on the chunk is filled whole, unscanned
        // (write-unwritten keeps whatever is written there by then).
        add_block(p.runs, p.first + at, blocks - at);
        break;
      }
      for (uint64_t i = 0; i < n; ++i) {
        if (!(*read)[i].written()) add_block(p.runs, p.first + at + i);
      }
      // The download goes on while the scan does.
      if (!p.runs.empty() && !p.blob && !p.download) {
        gate.unlock();  // not held across a throttle pause
        if (!begin_download()) return {.outcome = FillOutcome::Stopped};
        gate.lock();
      }
    }
  }
  if (!p.runs.empty() && !begin_download()) return {.outcome = FillOutcome::Stopped};
  return p;
}

// Waits for the chunk's download, writes what `p` found never written and queues the chunk in
// `pending` (committing every kCommitBatch). A failed download or write commits the chunks filled
// before it.
FillResult finish(Hydration& hydration, Volume& volume, Prepared& p, const ChunkEntry& entry, const SweepStop& stop,
                  std::vector<PendingFill>& pending) {
  uint64_t swaps = p.swaps;
  if (!p.runs.empty()) {
    if (!p.blob) {
      auto fetched = hydration.end_fetch(entry, *p.download, stop.token);
      if (stop.requested()) return {FillOutcome::Stopped, {}};
      if (!fetched) {
        (void)commit(hydration, volume, pending);
        return {FillOutcome::Failed, StorError::io(EIO, fetched.error()).message()};
      }
      p.blob = std::move(*fetched);
    }
    std::shared_lock gate(volume.io_gate());
    swaps = volume.swap_count();
    // A store swap since the scan may have taken blocks the scan saw written (writes the old
    // replica set never made durable): the scan no longer holds, and the whole chunk is filled
    // (write-unwritten keeps whatever is written).
    if (swaps != p.swaps) p.runs = {{p.first, p.blocks}};
    if (auto written = volume.write_unwritten_runs(p.first, *p.blob, p.blob, p.runs); !written) {
      gate.unlock();
      (void)commit(hydration, volume, pending);
      return {FillOutcome::Failed, written.error().message()};
    }
  }
  pending.push_back({entry.idx, swaps});
  if (pending.size() >= kCommitBatch) {
    if (auto committed = commit(hydration, volume, pending); !committed) {
      return {FillOutcome::Failed, committed.error()};
    }
  }
  return {FillOutcome::Filled, {}};
}

// The outcome of a chunk whose preparation ended it (stopped, failed, or landed already).
std::optional<FillResult> settled(Hydration& hydration, const std::weak_ptr<Volume>& volume_ref, Prepared& p,
                                  std::vector<PendingFill>& pending) {
  if (p.outcome == FillOutcome::Stopped) return FillResult{FillOutcome::Stopped, {}};
  if (p.outcome == FillOutcome::Failed) {
    // Chunks filled before this one are still made durable and recorded.
    if (auto volume = volume_ref.lock()) (void)commit(hydration, *volume, pending);
    return FillResult{FillOutcome::Failed, std::move(p.error)};
  }
  if (p.landed) return FillResult{FillOutcome::Filled, {}};
  return std::nullopt;
}

}  // namespace

FillResult fill_one(Blob blob, Hydration& hydration, const std::weak_ptr<Volume>& volume_ref, const SweepStop& stop,
                    const ChunkEntry& entry, std::vector<PendingFill>& pending) {
  Prepared p = prepare(std::move(blob), hydration, volume_ref, stop, entry, nullptr);
  if (auto done = settled(hydration, volume_ref, p, pending)) return *done;
  auto volume = volume_ref.lock();
  if (!volume) return {FillOutcome::Stopped, {}};
  return finish(hydration, *volume, p, entry, stop, pending);
}

PassResult sweep_pass(Hydration& hydration, const std::weak_ptr<Volume>& volume, const SweepStop& stop) {
  std::vector<PendingFill> pending;
  pending.reserve(kCommitBatch);

  // The look-ahead hands the chunks it prepared to this thread, in order, at most kLookahead at a
  // time. It stops once this thread lets go (`quit`, raised on every way out of the pass) or the
  // sweep is stopped.
  struct Ready {
    ChunkEntry entry;
    Prepared p;
    std::optional<Blob> demanded;  // a demand item's (with the content it carried, if any)
  };
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Ready> ready;
  bool ended = false;  // the look-ahead prepares nothing more
  std::stop_source quit;
  std::stop_callback forward(stop.token, [&quit] { quit.request_stop(); });
  const SweepStop ahead_stop{stop.exited, quit.get_token()};
  std::vector<ChunkEntry> work = hydration.index().entries();
  size_t next_work = 0;
  std::set<uint64_t> picked;  // none twice in one pass
  // The next chunk to fill, demanded ones first.
  struct Picked {
    ChunkEntry entry;
    Blob blob;
    bool demanded = false;
  };
  auto pick = [&]() -> std::optional<Picked> {
    while (auto demanded = hydration.take_demand()) {
      if (picked.insert(demanded->first.idx).second) return Picked{demanded->first, std::move(demanded->second), true};
    }
    while (next_work < work.size()) {
      const ChunkEntry& e = work[next_work++];
      if (picked.insert(e.idx).second) return Picked{e, nullptr, false};
    }
    return std::nullopt;
  };
  SweepDownloads downloads;
  // Prepares the next chunk into `ready`; false once nothing more is to be prepared.
  auto prepare_next = [&]() -> bool {
    auto item = pick();
    if (!item) return false;
    std::optional<Blob> demanded;
    if (item->demanded) demanded = item->blob;
    Prepared p = prepare(std::move(item->blob), hydration, volume, ahead_stop, item->entry, &downloads);
    const bool go_on = p.outcome == FillOutcome::Filled;
    {
      std::lock_guard lock(mu);
      ready.push_back({std::move(item->entry), std::move(p), std::move(demanded)});
    }
    cv.notify_all();
    return go_on;
  };
  // Demand items the look-ahead took that this pass does not get to (it failed or stopped at an
  // earlier chunk) wait for the next pass, with the content a guest read brought: taken once the
  // look-ahead has ended (declared before it).
  struct ReturnDemand {
    Hydration& hydration;
    std::deque<Ready>& ready;
    ~ReturnDemand() {
      std::vector<std::pair<ChunkEntry, Blob>> items;
      for (auto& r : ready) {
        if (r.demanded) items.emplace_back(r.entry, std::move(*r.demanded));
      }
      if (!items.empty()) hydration.return_demand(std::move(items));
    }
  } return_demand{hydration, ready};
  AheadWorker worker("kovra-stor-fetch");  // after what its job uses: done before those go
  struct Quit {
    std::stop_source& quit;
    ~Quit() { quit.request_stop(); }
  } let_go{quit};  // after the worker: raised before the worker waits for its job
  // Without a thread of its own the look-ahead prepares each chunk on this thread as it is needed.
  const bool threaded = worker.threaded();
  if (threaded) {
    worker.start([&] {
      for (;;) {
        {
          std::unique_lock lock(mu);
          if (!cv.wait(lock, quit.get_token(), [&] { return ready.size() < kLookahead; })) break;
        }
        if (!prepare_next()) break;
      }
      {
        std::lock_guard lock(mu);
        ended = true;
      }
      cv.notify_all();
    });
  }

  for (;;) {
    if (!threaded && !prepare_next()) ended = true;
    Ready item;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !ready.empty() || ended; });
      if (ready.empty()) break;
      item = std::move(ready.front());
      ready.pop_front();
    }
    cv.notify_all();  // room for the look-ahead
    Prepared& p = item.p;
    if (auto done = settled(hydration, volume, p, pending)) {
      if (done->outcome == FillOutcome::Stopped) return {PassOutcome::Stopped, {}};
      if (done->outcome == FillOutcome::Failed) return {PassOutcome::Failed, std::move(done->error)};
    }
    if (p.landed) continue;
    auto v = volume.lock();
    if (!v) return {PassOutcome::Stopped, {}};
    FillResult r = finish(hydration, *v, p, item.entry, stop, pending);
    if (r.outcome == FillOutcome::Stopped) return {PassOutcome::Stopped, {}};
    if (r.outcome == FillOutcome::Failed) return {PassOutcome::Failed, std::move(r.error)};
  }
  if (!pending.empty()) {
    auto v = volume.lock();
    if (!v) return {PassOutcome::Stopped, {}};
    if (auto committed = commit(hydration, *v, pending); !committed) return {PassOutcome::Failed, committed.error()};
  }
  return {PassOutcome::Succeeded, {}};
}

void run_sweep(std::shared_ptr<Hydration> hydration, std::weak_ptr<Volume> volume, SweepStop stop,
               std::function<void()> on_complete, std::chrono::nanoseconds retry_pause) {
  std::string id = hydration->volume_id().to_string();
  for (;;) {
    if (stop.requested()) return;
    PassResult pass = sweep_pass(*hydration, volume, stop);
    if (pass.outcome == PassOutcome::Stopped) return;
    if (pass.outcome == PassOutcome::Succeeded) {
      hydration->clear_error();
      if (hydration->done()) break;
      continue;
    }
    hydration->note_error(pass.error);
    kovra::tracing::warn(kTarget,
                        "stor-agent: background hydration stalled — the volume keeps serving what it has, and a read "
                        "of a block it never received will fail rather than return zeros",
                        {{"volume", id}, {"error", pass.error}});
    if (hydration->done()) break;
    if (!pause(retry_pause, stop)) return;
  }
  // Recorded before it is told: once the log says so, a restarted agent no longer hydrates.
  if (on_complete) on_complete();
  HydrationStatus status = hydration->status();
  kovra::tracing::info(kTarget, "stor-agent: background hydration complete — the volume no longer depends on the repository",
                      {{"volume", id}, {"chunks", uint64_t{status.total_chunks}}});
}

}  // namespace kovra::stor_agent
