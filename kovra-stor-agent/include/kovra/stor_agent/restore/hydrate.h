// Background hydration: a volume served while its image is still in the object repository.
//
// `Hydration` is the per-volume engine. As the volume's read-through hook (SourceFill) it answers
// a guest read of never-written blocks with the image chunks that cover them, downloading each
// chunk once however many readers wait for it; and it gives the sweep (`run_sweep`) its per-chunk
// steps: download one image chunk under a token-bucket throttle, write the blocks of it that are
// still never written (a guest's writes are never overwritten), and make the fill durable before
// the chunk counts as landed. When every image chunk has landed the hydration is done, stays
// done, and the volume stops asking it for read-through.
//
// An image chunk is one entry of the repository manifest: entry `idx` covers `raw_len` volume
// bytes from idx * chunk_size. Volume bytes no entry covers are never filled and read as zeros.
//
// Crash guarantee: a chunk counts as landed only after a flush that covered its fill succeeded on
// the same replica set the fill was written to. A store swap between fill and flush (the repair
// loop's, which may drop unflushed writes when the old set had no write quorum) makes the sweep
// fill that chunk again instead of marking it. Nothing about landed chunks is persisted: after a
// restart a new sweep scans each chunk and downloads only those with never-written blocks.
//
// Stopping: the sweep ends at its owner's stop (SweepStop) without waiting for a download, and
// abort_io ends every download and every wait for one; destroying the hydration ends the downloads
// still running the same way before it joins its workers, so no repository that accepts and never
// answers holds anything up.
//
// Threading: downloads run on the hydration's own small worker pool, never on the caller's
// thread; a caller waits for its chunk's shared download. `fill_for` runs on the volume's serve
// thread, the sweep on its own thread (with one more, "kovra-stor-fetch", that scans the next
// chunks and begins their downloads at their throttle slots while the sweep waits for and writes
// the current one), `status` on any thread.
// The locks `landed_`, `error_`, `throttle_`, `in_flight_` and `demand_` are separate and short:
// none is held while another is taken, nor across a download, a wait or volume I/O. The sweep
// takes the volume's I/O gate (shared) around its scans, fills and barriers, like guest I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "kovra/base/uuid.h"
#include "kovra/repo/manifest.h"
#include "kovra/repo/reader.h"
#include "kovra/repo/s3.h"
#include "kovra/stor_agent/data/volume.h"

namespace kovra::stor_agent {

// The sweep's rate in bytes per second (64 MiB/s).
inline constexpr uint64_t kHydrationRate = uint64_t{1} << 26;
// The sweep's pause after a failed pass.
inline constexpr std::chrono::seconds kSweepRetryPause{5};
// Filled chunks per durability barrier.
inline constexpr size_t kCommitBatch = 16;

// Token bucket throttle: `burst` bytes of allowance refilled at `rate` bytes per second. A
// reservation larger than the allowance leaves a debt that the caller pays by waiting.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // A rate of 0 counts as 1 byte/s, a burst of 0 as 1 byte. The bucket starts full at `now`.
  TokenBucket(uint64_t rate, uint64_t burst, Clock::time_point now);

  // Takes `bytes` from the allowance at `now` (a `now` before the previous reservation counts as
  // no time elapsed) and returns how long the caller must wait before the transfer.
  std::chrono::nanoseconds reserve(uint64_t bytes, Clock::time_point now);
  // Returns `bytes` of a reservation that was not used (the allowance stays within the burst).
  void give_back(uint64_t bytes, Clock::time_point now);

  double tokens() const { return tokens_; }

 private:
  double tokens_;
  Clock::time_point last_;
  double rate_;
  double burst_;
};

// The decoded content of one image chunk, shared read-only by everyone who needs it.
using Blob = std::shared_ptr<const std::vector<uint8_t>>;

// Downloads one image chunk: appends its decoded, verified content to `out`. Once `stop` is
// raised (the hydration's repository reads are ended) it gives up at once, whatever it waits on.
using ChunkFetcher = std::function<kovra::repo::RepoResult<void>(const kovra::repo::ChunkEntry& entry,
                                                                std::vector<uint8_t>& out, std::stop_token stop)>;

// Who asked for a download.
enum class Lane { Foreground, Sweep };
std::string_view lane_name(Lane lane);

// Progress of a volume's background hydration.
struct HydrationStatus {
  bool hydrating = false;
  uint32_t hydrated_chunks = 0;  // saturates at 2^32 - 1
  uint32_t total_chunks = 0;     // saturates at 2^32 - 1
  std::string error;             // empty without an error
};

namespace detail {
struct Flight;
class FetchPool;
}  // namespace detail

class Hydration : public SourceFill {
 public:
  // Builds the hydration of `volume_id` over `manifest`, downloading from `repo` (requests that
  // end when the hydration's repository reads are ended), its sweep throttled to `rate` bytes per
  // second with a burst of one chunk. Done from the start when the manifest lists no chunk.
  static std::shared_ptr<Hydration> with_rate(const kovra::Uuid& volume_id, kovra::repo::S3Client repo,
                                              const kovra::repo::Manifest& manifest, uint64_t rate);
  // The same over any chunk source (the repository's, or another with its behaviour).
  static std::shared_ptr<Hydration> with_fetcher(const kovra::Uuid& volume_id, ChunkFetcher fetcher,
                                                 const kovra::repo::Manifest& manifest, uint64_t rate);
  ~Hydration() override;
  Hydration(const Hydration&) = delete;
  Hydration& operator=(const Hydration&) = delete;

  // SourceFill: true until every image chunk has landed.
  bool active() const override;
  // One piece per image chunk covering at least one offset (its first byte's offset and its
  // content), in order of first meeting; offsets no entry covers get nothing. A failed download
  // fails the read with an I/O error carrying the download's text, recorded as the error.
  kovra::stor::Result<std::vector<Piece>> fill_for(const std::vector<uint64_t>& offsets) override;
  // SourceFill: ends the hydration's repository reads for good (its serving is being stopped and
  // a read may wait on a repository that does not answer): every download running or queued
  // fails at once with "hydration fetch: the volume's repository reads were ended (its serving
  // is stopping)", and so does every later one, so that whatever waits for one (a guest read
  // through, the sweep) goes on at once. Returns without waiting; a second call does nothing.
  void abort_io() override;

  // The de-duplicated download of one image chunk: at most one runs per chunk at a time and
  // every caller meanwhile receives its result. Errors: "hydration fetch: {}" (the repository
  // error's display), "hydration fetch task: {}" (the download could not run). With a `stop`
  // that is raised, the wait ends early with "hydration fetch: stopped" (the download goes on).
  std::expected<Blob, std::string> fetch(const kovra::repo::ChunkEntry& entry, Lane lane, std::stop_token stop = {});

  // A download begun and not yet waited for.
  struct PendingFetch {
    std::shared_ptr<detail::Flight> flight;
    bool starter = false;
    Lane lane = Lane::Sweep;
    std::chrono::steady_clock::time_point start;
  };
  // fetch in two steps, so that the caller can work while the download runs: begin_fetch starts
  // it (or joins the one running) and returns at once; end_fetch waits for it, with fetch's
  // results and texts. A begun download that is never waited for runs to its end and stays
  // joinable until the next request for its chunk takes its result.
  PendingFetch begin_fetch(const kovra::repo::ChunkEntry& entry, Lane lane);
  std::expected<Blob, std::string> end_fetch(const kovra::repo::ChunkEntry& entry, PendingFetch& pending,
                                             std::stop_token stop = {});
  // Whether a begun download has ended (whatever its result), and whether it ended with an error;
  // await_fetch_end waits until it has (or `stop` is raised). The result stays for end_fetch.
  bool fetch_ended(const PendingFetch& pending) const;
  bool fetch_failed(const PendingFetch& pending) const;
  void await_fetch_end(const PendingFetch& pending, std::stop_token stop) const;

  // The oldest chunk a guest read needed (with its content when the read attached it), if any.
  std::optional<std::pair<kovra::repo::ChunkEntry, Blob>> take_demand();
  // Puts items taken but not filled back at the head of the queue, in their order; a chunk queued
  // again meanwhile keeps its place (and gains the content it lacked).
  void return_demand(std::vector<std::pair<kovra::repo::ChunkEntry, Blob>> items);
  // Records chunks as landed; done once all have.
  void mark(const std::vector<uint64_t>& indexes);
  bool is_landed(uint64_t idx) const;
  bool done() const { return done_.load(); }

  // Sweep throttle: how long to wait before downloading `bytes` at `now`.
  std::chrono::nanoseconds reserve(uint64_t bytes, TokenBucket::Clock::time_point now);
  // Returns a reservation that no download used.
  void give_back(uint64_t bytes, TokenBucket::Clock::time_point now);

  void note_error(std::string text);
  void clear_error();
  HydrationStatus status() const;

  const kovra::Uuid& volume_id() const { return volume_id_; }
  const kovra::repo::ChunkIndex& index() const { return index_; }
  uint64_t foreground_fetches() const { return foreground_fetches_.load(); }
  uint64_t foreground_bytes() const { return foreground_bytes_.load(); }
  uint64_t sweep_fetches() const { return sweep_fetches_.load(); }

 private:
  Hydration(const kovra::Uuid& volume_id, ChunkFetcher fetcher, const kovra::repo::Manifest& manifest, uint64_t rate);
  // fetch without leaving the download: `held` is set to it once it has finished, and it stays
  // joinable until release.
  std::expected<Blob, std::string> fetch_held(const kovra::repo::ChunkEntry& entry, Lane lane, std::stop_token stop,
                                              std::shared_ptr<detail::Flight>& held);
  std::expected<Blob, std::string> wait_fetch(const kovra::repo::ChunkEntry& entry, PendingFetch& pending,
                                              std::stop_token stop, std::shared_ptr<detail::Flight>& held);
  void release(uint64_t idx, const std::shared_ptr<detail::Flight>& flight);
  // The content a guest read queued for the sweep for chunk `idx`, if any.
  Blob queued_blob(uint64_t idx);

  const kovra::Uuid volume_id_;
  const ChunkFetcher fetcher_;
  const kovra::repo::ChunkIndex index_;

  mutable std::mutex landed_mu_;
  std::set<uint64_t> landed_;
  mutable std::mutex error_mu_;
  std::optional<std::string> last_error_;
  std::mutex throttle_mu_;
  TokenBucket throttle_;
  std::mutex in_flight_mu_;
  std::map<uint64_t, std::shared_ptr<detail::Flight>> in_flight_;
  std::mutex demand_mu_;
  std::deque<std::pair<kovra::repo::ChunkEntry, Blob>> demand_;

  std::atomic<uint64_t> foreground_fetches_{0};
  std::atomic<uint64_t> foreground_bytes_{0};
  std::atomic<uint64_t> sweep_fetches_{0};
  std::atomic<bool> done_{false};

  // Declared last: stopped and joined before the state above goes away.
  std::unique_ptr<detail::FetchPool> pool_;
};

// What stops a sweep: the serving's `exited` flag or the owner's stop token.
struct SweepStop {
  std::shared_ptr<const std::atomic<bool>> exited;
  std::stop_token token;
  bool requested() const { return (exited && exited->load()) || token.stop_requested(); }
};

// A filled chunk awaiting its durability barrier, with the volume's swap count at the fill.
struct PendingFill {
  uint64_t idx = 0;
  uint64_t swaps = 0;
};

enum class FillOutcome { Stopped, Filled, Failed };
struct FillResult {
  FillOutcome outcome = FillOutcome::Filled;
  std::string error;  // for Failed
};

// Fills one image chunk for the sweep: nothing when it has landed; otherwise scans its blocks (256
// at a time; a stretch of 256 with nothing written ends the scan, the rest of the chunk counting
// as never written) and, when any is never written, obtains the chunk's content (`blob` when
// given, else a download throttled by the chunk's length) and writes the never-written blocks
// alone with write-unwritten, in runs (blocks fewer than 64 apart joined into one, the written
// ones between kept by write-unwritten) that are in flight together; then queues the chunk in
// `pending` and commits every kCommitBatch.
FillResult fill_one(Blob blob, Hydration& hydration, const std::weak_ptr<Volume>& volume, const SweepStop& stop,
                    const kovra::repo::ChunkEntry& entry, std::vector<PendingFill>& pending);

// The durability barrier over `pending` (a flush of the volume), then marks every chunk filled
// on the replica set the flush reached. A chunk filled before a store swap that the flush came
// after is not marked: the sweep fills it again. Error: "hydration barrier: {}" (pending kept).
std::expected<void, std::string> commit(Hydration& hydration, Volume& volume, std::vector<PendingFill>& pending);

enum class PassOutcome { Stopped, Succeeded, Failed };
struct PassResult {
  PassOutcome outcome = PassOutcome::Succeeded;
  std::string error;
};

// One pass over every image chunk in index order, demanded chunks first, each filled as fill_one
// fills it; no chunk is filled twice in one pass. A look-ahead thread scans the chunks in that
// order up to two ahead of the one being written and begins each one's download as soon as the
// throttle allows, also while earlier downloads still run (at most two of the sweep's downloads at
// a time), so that the throttle, not one download's length, a slow write or a barrier, sets the
// sweep's pace. A demanded chunk is taken by the look-ahead when it picks its next chunk, so it is
// filled after at most the two chunks prepared before it.
PassResult sweep_pass(Hydration& hydration, const std::weak_ptr<Volume>& volume, const SweepStop& stop);

// The sweep: passes until the hydration is done (pausing kSweepRetryPause after a failed pass,
// recording its error), then calls `on_complete` once (which records the completion) and logs it.
// Ends quietly when `stop` is raised or the volume is gone. Runs on the caller's thread.
void run_sweep(std::shared_ptr<Hydration> hydration, std::weak_ptr<Volume> volume, SweepStop stop,
               std::function<void()> on_complete, std::chrono::nanoseconds retry_pause = kSweepRetryPause);

}  // namespace kovra::stor_agent
