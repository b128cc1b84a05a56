#include "kovra/stor_node/registry/checkpoint.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kovra/base/fs.h"
#include "kovra/base/unique_fd.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

std::filesystem::path checkpoint_dir(const std::filesystem::path& store_dir, const kovra::ChunkId& chunk,
                                     const kovra::Uuid& checkpoint) {
  return store_dir / chunk.to_string() / ".snap" / checkpoint.to_simple();
}

std::filesystem::path find_checkpoint_dir(const std::filesystem::path& store_dir, const kovra::ChunkId& chunk,
                                          const kovra::Uuid& checkpoint) {
  namespace fs = std::filesystem;
  const fs::path simple = checkpoint_dir(store_dir, chunk, checkpoint);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(simple, ec))) return simple;
  for (fs::directory_iterator it(store_dir / chunk.to_string() / ".snap", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    auto parsed = kovra::Uuid::parse(it->path().filename().native());
    if (parsed && *parsed == checkpoint) return it->path();
  }
  return simple;
}

namespace {

std::optional<uint64_t> parse_u64(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v, 10);
  if (ec != std::errc() || p != word.data() + word.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace {

int64_t clock_us(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// This boot's id, read once; nil when the system does not tell it.
const kovra::Uuid& boot_id() {
  static const kovra::Uuid id = [] {
    auto text = kovra::read_file("/proc/sys/kernel/random/boot_id");
    if (!text) return kovra::Uuid();
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    auto parsed = kovra::Uuid::parse(*text);
    return parsed ? *parsed : kovra::Uuid();
  }();
  return id;
}

std::optional<int64_t> parse_i64(std::string_view word) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v, 10);
  if (ec != std::errc() || p != word.data() + word.size() || word.empty()) return std::nullopt;
  return v;
}

HostInstant read_clocks() {
  return HostInstant{.wall_us = clock_us(CLOCK_REALTIME),
                     .boot = boot_id(),
                     .boot_us = clock_us(CLOCK_BOOTTIME),
                     .raw_us = clock_us(CLOCK_MONOTONIC_RAW)};
}

// A moment of the same boot that lies ahead of `now` on either clock: the clocks went back.
bool ahead_of(const HostInstant& at, const HostInstant& now) {
  return now.boot_us < at.boot_us || (at.raw_us && now.raw_us && *now.raw_us < *at.raw_us);
}

constexpr std::string_view kTarget = "kovra_stor_node";

// A moment of this process, taken as it starts: every moment of another boot that its store holds
// was recorded before it.
const HostInstant process_started = read_clocks();

// This process's readings: the highest so far, so that one below it shows the clocks went back.
std::mutex readings_mu;
std::optional<HostInstant> highest_reading;

// What this process knows of its store's record (note_store_boot) and of its clocks.
struct Noted {
  std::optional<std::filesystem::path> dir;  // the store, once this process holds it
  std::optional<StoreBoot> record;           // the record, when it stands for this boot
  bool clock_back = false;                   // the clocks went back in this boot
  bool clock_back_told = false;
  std::optional<std::chrono::steady_clock::time_point> save_again;  // the clock-back is not recorded yet
  bool save_failure_told = false;
};
std::mutex noted_mu;
Noted noted;

constexpr std::string_view kStoreBootHeader = "kovra-stor-noded store boot v1";
constexpr std::string_view kClockBackWord = "clock-back";
constexpr std::string_view kStartWord = "start=";
constexpr auto kSaveClockBackAgain = std::chrono::seconds(2);

std::optional<StoreBoot> parse_store_boot(std::string_view text) {
  const size_t eol = text.find('\n');
  if (eol == std::string_view::npos || text.substr(0, eol) != kStoreBootHeader) return std::nullopt;
  std::string_view rest = text.substr(eol + 1);
  std::string_view line = rest;
  if (const size_t end = line.find('\n'); end != std::string_view::npos) {
    line = line.substr(0, end);
    rest.remove_prefix(end + 1);
  } else {
    rest = {};
  }
  const size_t space = line.find(' ');
  auto opened = parse_instant(line.substr(0, space));
  if (!opened) return std::nullopt;
  StoreBoot out{*opened, false, std::nullopt};
  if (space != std::string_view::npos) {
    if (line.substr(space + 1) != kClockBackWord) return std::nullopt;
    out.clock_back = true;
  }
  // The start that wrote it, on a line of its own (earlier versions read two lines only); one that
  // cannot be read names none.
  if (const size_t end = rest.find('\n'); end != std::string_view::npos && rest.starts_with(kStartWord)) {
    out.start = parse_start(rest.substr(kStartWord.size(), end - kStartWord.size()));
  }
  return out;
}

std::string store_boot_text(const StoreBoot& record) {
  std::string text = fmt::format("{}\n{}{}\n", kStoreBootHeader, to_text(record.opened),
                                 record.clock_back ? fmt::format(" {}", kClockBackWord) : std::string());
  if (record.start) text += fmt::format("{}{}\n", kStartWord, to_text(*record.start));
  return text;
}

// The start after the one `saved` names, or the first of a new series.
StoreStart next_start(const std::optional<StoreBoot>& saved) {
  if (saved && saved->start) return StoreStart{saved->start->series, saved->start->number + 1};
  const kovra::Uuid random = kovra::Uuid::v4();
  const auto& bytes = random.bytes();
  uint64_t series = 0;
  for (size_t i = 0; i < 8; ++i) series = (series << 8) | bytes[i];
  return StoreStart{series == 0 ? 1 : series, 1};
}

// Records in the store that its clocks went back, when this process holds the store and it is
// due; holds noted_mu.
void save_clock_back_locked() {
  if (!noted.dir || !noted.clock_back) return;
  if (noted.record && noted.record->clock_back) return;
  const auto now_steady = std::chrono::steady_clock::now();
  if (noted.save_again && *noted.save_again > now_steady) return;
  const auto path = *noted.dir / kStoreBootFile;
  StoreBoot record;
  if (noted.record) {
    record = StoreBoot{noted.record->opened, true, noted.record->start};
  } else {
    // This start recorded nothing (its record could not be written): it records itself now.
    std::optional<StoreBoot> saved;
    if (auto text = kovra::read_small_file(path, 4096)) saved = parse_store_boot(*text);
    record = StoreBoot{read_clocks(), true, next_start(saved)};
    if (saved && saved->opened.boot == record.opened.boot) record.start = saved->start ? saved->start : record.start;
  }
  if (auto w = kovra::atomic_replace(path, store_boot_text(record), {.mode = 0600}); !w) {
    noted.save_again = now_steady + kSaveClockBackAgain;
    if (!noted.save_failure_told) {
      noted.save_failure_told = true;
      kovra::tracing::error(kTarget,
                            "cannot record in the store that this host's clocks went back; trying again. Until it is "
                            "recorded, a restart of this node in this boot may order checkpoint copies by those "
                            "clocks: free space in the store and do not restart the node meanwhile",
                            {{"file", path.string()}, {"error", w.error().message()}});
    }
    return;
  }
  noted.save_again.reset();
  noted.record = record;
}

}  // namespace

HostInstant host_now() {
  HostInstant now;
  bool back = false;
  {
    std::lock_guard lock(readings_mu);
    now = read_clocks();
    if (highest_reading && highest_reading->boot == now.boot && ahead_of(*highest_reading, now)) {
      back = true;
    } else {
      highest_reading = now;
    }
  }
  if (back) note_clock_back("a reading of this host's clocks below an earlier one");
  return now;
}

void note_clock_back(std::string_view where) {
  bool tell = false;
  {
    std::lock_guard lock(noted_mu);
    noted.clock_back = true;
    tell = !noted.clock_back_told;
    noted.clock_back_told = true;
    save_clock_back_locked();
  }
  if (tell) {
    kovra::tracing::warn(
        kTarget,
        "this host's clocks went back under the same boot id (a host restored from a memory snapshot?); until the "
        "host boots again no moment of this boot orders a checkpoint copy by clocks, so copies of deleted checkpoints "
        "that are not known to be covered stay: delete those checkpoints again (a delete covers the copies its peers "
        "answer while it asks), or reboot the host",
        {{"seen_in", std::string(where)}});
  }
}

bool clocks_went_back() {
  std::lock_guard lock(noted_mu);
  return noted.clock_back;
}

AgeBounds age_of(const HostInstant& at, const std::optional<StoreStart>& made_by) {
  const HostInstant now = host_now();
  AgeView view;
  {
    std::lock_guard lock(noted_mu);
    view.store = noted.record;
    view.clock_back = noted.clock_back;
    if (view.clock_back) save_clock_back_locked();  // if it is not recorded yet
  }
  view.started = process_started;
  const AgeBounds out = age_of(at, made_by, now, view);
  if (out.clock_back && !view.clock_back) {
    note_clock_back(at.boot == now.boot && ahead_of(at, now) ? "a moment recorded in the store"
                                                              : "the store's record of this boot");
  }
  return out;
}

int64_t this_process_age_us() { return age_of(process_started).min; }

AgeBounds age_of(const HostInstant& at, const std::optional<StoreStart>& made_by, const HostInstant& now,
                 const AgeView& view) {
  // Without both boot ids nothing tells whether the clocks started again in between.
  if (at.boot.is_nil() || now.boot.is_nil()) return {};
  const bool store_of_this_boot = view.store && view.store->opened.boot == now.boot;
  // This boot's clocks went back: no moment of this boot measures anything.
  const bool went_back =
      view.clock_back || (store_of_this_boot && (view.store->clock_back || ahead_of(view.store->opened, now)));
  if (went_back || (at.boot == now.boot && ahead_of(at, now))) return {0, std::nullopt, true};
  // How long ago a moment of this boot was, at least.
  auto since = [&](const HostInstant& then) {
    const int64_t boot = now.boot_us - then.boot_us;
    const int64_t raw = then.raw_us && now.raw_us ? *now.raw_us - *then.raw_us : boot;
    return std::max<int64_t>(std::min(boot, raw), 0);
  };
  if (at.boot == now.boot) {
    const int64_t boot = now.boot_us - at.boot_us;
    if (!at.raw_us || !now.raw_us) return {boot, boot};
    const int64_t raw = *now.raw_us - *at.raw_us;
    return {std::min(boot, raw), std::max(boot, raw)};
  }
  // Another boot, on this machine or another: before this process started, and before this store
  // was first opened in this boot when its record knows the start that recorded it. Nothing more.
  AgeBounds out{0, std::nullopt};
  if (view.started && view.started->boot == now.boot) out.min = since(*view.started);
  if (store_of_this_boot && made_by && view.store->start && made_by->series == view.store->start->series &&
      made_by->number < view.store->start->number) {
    out.min = std::max(out.min, since(view.store->opened));
  }
  return out;
}

namespace {

// The first moment of this boot, held in a checkpoint's witness in the store, that lies ahead of
// `now` (where it is, for the log).
std::optional<std::string> witness_ahead(const std::filesystem::path& store_dir, const HostInstant& now) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator chunk(store_dir, ec); !ec && chunk != fs::directory_iterator(); chunk.increment(ec)) {
    if (!kovra::ChunkId::parse(chunk->path().filename().native())) continue;
    std::error_code snap_ec;
    for (fs::directory_iterator snap(chunk->path() / ".snap", snap_ec); !snap_ec && snap != fs::directory_iterator();
         snap.increment(snap_ec)) {
      const CheckpointState state = checkpoint_on_disk(snap->path());
      if (state.take && state.take->at.boot == now.boot && ahead_of(state.take->at, now)) {
        return fmt::format("the witness {}", (snap->path() / ".taken-at").string());
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<StoreBoot, std::string> note_store_boot(const std::filesystem::path& store_dir) {
  const auto path = store_dir / kStoreBootFile;
  const HostInstant now = host_now();
  if (now.boot.is_nil()) {
    return std::unexpected(std::string(
        "this host does not tell its boot id, so no moment recorded in the store can be told from one of another boot"));
  }
  std::optional<StoreBoot> saved;
  auto text = kovra::read_small_file(path, 4096);
  if (!text && text.error().kind() != kovra::SmallFileError::Missing) {
    return std::unexpected(fmt::format("{}: {}; move it away and start again", path.string(), text.error().message()));
  }
  if (text) saved = parse_store_boot(*text);
  // A take of this boot that lies ahead of the clocks shows they went back, as the record's own
  // opening does.
  if (auto ahead = witness_ahead(store_dir, now)) note_clock_back(*ahead);
  if (saved && saved->opened.boot == now.boot && !saved->clock_back && ahead_of(saved->opened, now)) {
    note_clock_back("the store's record of this boot");
  }
  StoreBoot record;
  bool write = true;
  bool back = false;
  {
    std::lock_guard lock(noted_mu);
    noted.dir = store_dir;
    back = noted.clock_back;
    if (saved && saved->opened.boot == now.boot) {
      // Opened earlier in this boot: that moment stands, and so does a clock-back it records.
      record = *saved;
      record.clock_back = saved->clock_back || back;
      write = record.clock_back != saved->clock_back || !saved->start;
      if (!record.start) record.start = next_start(std::nullopt);  // written by an earlier version
    } else {
      record = StoreBoot{now, back, next_start(saved)};
    }
    if (write) {
      if (auto w = kovra::atomic_replace(path, store_boot_text(record), {.mode = 0600}); !w) {
        noted.record.reset();
        if (back) noted.save_again = std::chrono::steady_clock::now() + kSaveClockBackAgain;
        return std::unexpected(fmt::format("{}: cannot record this boot: {}", path.string(), w.error().message()));
      }
    }
    noted.record = record;
    noted.save_again.reset();
  }
  if (record.clock_back) note_clock_back("the store's record of this boot");
  return record;
}

std::optional<StoreBoot> store_boot() {
  std::lock_guard lock(noted_mu);
  return noted.record;
}

std::optional<StoreStart> this_start() {
  std::lock_guard lock(noted_mu);
  return noted.record ? noted.record->start : std::nullopt;
}

void remove_store_boot_leftovers(const std::filesystem::path& store_dir) {
  (void)kovra::remove_replace_leftovers(store_dir / kStoreBootFile);
}

std::string to_text(const StoreStart& start) { return fmt::format("{:016x}:{}", start.series, start.number); }

std::optional<StoreStart> parse_start(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view series = text.substr(0, colon), number = text.substr(colon + 1);
  StoreStart out;
  auto [p, e] = std::from_chars(series.data(), series.data() + series.size(), out.series, 16);
  if (series.empty() || e != std::errc() || p != series.data() + series.size() || out.series == 0) return std::nullopt;
  auto [q, f] = std::from_chars(number.data(), number.data() + number.size(), out.number, 10);
  if (number.empty() || f != std::errc() || q != number.data() + number.size()) return std::nullopt;
  return out;
}

std::string to_text(const HostInstant& at) {
  if (at.raw_us) return fmt::format("{}/{}/{}/{}", at.wall_us, at.boot.to_simple(), at.boot_us, *at.raw_us);
  return fmt::format("{}/{}/{}", at.wall_us, at.boot.to_simple(), at.boot_us);
}

std::optional<HostInstant> parse_instant(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t slash = text.find('/', at);
    parts.push_back(text.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos || parts.size() > 4) break;
    at = slash + 1;
  }
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  auto wall = parse_i64(parts[0]);
  auto boot = kovra::Uuid::parse(parts[1]);
  auto since = parse_i64(parts[2]);
  if (!wall || !boot || !since) return std::nullopt;
  HostInstant out{.wall_us = *wall, .boot = *boot, .boot_us = *since};
  if (parts.size() == 4) {
    out.raw_us = parse_i64(parts[3]);
    if (!out.raw_us) return std::nullopt;
  }
  return out;
}

std::string to_text(const TakeId& take) {
  switch (take.kind) {
    case TakeId::Kind::Unfinished: return "unfinished";
    case TakeId::Kind::Node: return fmt::format("node:{:016x}", take.first);
    case TakeId::Kind::Flush: return fmt::format("flush:{}:{}", take.first, take.second);
    case TakeId::Kind::Witness: return fmt::format("witness:{}", take.first);
  }
  return "unfinished";
}

std::optional<TakeId> parse_take(std::string_view text) {
  auto number = [](std::string_view word, int base) -> std::optional<uint64_t> {
    uint64_t v = 0;
    auto [p, e] = std::from_chars(word.data(), word.data() + word.size(), v, base);
    if (word.empty() || e != std::errc() || p != word.data() + word.size()) return std::nullopt;
    return v;
  };
  if (text == "unfinished") return TakeId::unfinished();
  if (text.starts_with("node:")) {
    auto n = number(text.substr(5), 16);
    if (n && *n != 0) return TakeId::node(*n);
  } else if (text.starts_with("witness:")) {
    if (auto n = number(text.substr(8), 10)) return TakeId::witness(*n);
  } else if (text.starts_with("flush:")) {
    const std::string_view rest = text.substr(6);
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      auto gen = number(rest.substr(0, colon), 10);
      auto flush = number(rest.substr(colon + 1), 10);
      if (gen && flush) return TakeId::flush(*gen, *flush);
    }
  }
  return std::nullopt;
}

TakeRecord node_take() {
  const kovra::Uuid random = kovra::Uuid::v4();
  const auto& bytes = random.bytes();
  uint64_t id = 0;
  for (size_t i = 0; i < 8; ++i) id = (id << 8) | bytes[i];
  if (id == 0) id = 1;
  return TakeRecord{TakeId::node(id), host_now(), this_start()};
}

TakeRecord flush_take(uint64_t generation, uint64_t flush_number) {
  return TakeRecord{TakeId::flush(generation, flush_number), host_now(), this_start()};
}

namespace {

constexpr std::string_view kWitness = ".taken-at";
constexpr std::string_view kWitnessTmp = ".taken-at.tmp";

// The take in a witness: "<16 hex digits>" (a node's take, the form every witness had before
// flushes were named) or "flush:<generation>:<flush>".
std::optional<TakeId> witness_take(std::string_view word) {
  if (word.starts_with("flush:")) {
    auto take = parse_take(word);
    if (take && take->kind == TakeId::Kind::Flush) return take;
    return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, e] = std::from_chars(word.data(), word.data() + word.size(), v, 16);
  if (e == std::errc() && p == word.data() + word.size() && !word.empty() && v != 0) return TakeId::node(v);
  return std::nullopt;
}

std::string witness_text(const TakeId& take) {
  if (take.kind == TakeId::Kind::Flush) return to_text(take);
  return fmt::format("{:016x}", take.first);
}

}  // namespace

CheckpointState checkpoint_on_disk(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return {CheckpointState::Kind::Absent, 0};
  auto text = kovra::read_file(dir / kWitness);
  CheckpointState torn{CheckpointState::Kind::Torn, 0};
  if (!text) {
    // No witness at all is a take that never completed; one that is there but cannot be read
    // may be any take.
    torn.unreadable_witness = text.error() != std::errc::no_such_file_or_directory;
    return torn;
  }
  torn.unreadable_witness = true;
  std::istringstream words(*text);
  std::string version, number;
  if (!(words >> version >> number) || version != "v1") return torn;
  auto n = parse_u64(number);
  if (!n) return torn;
  CheckpointState state{CheckpointState::Kind::Witnessed, *n};
  std::optional<TakeId> id;
  std::optional<HostInstant> at;
  std::optional<StoreStart> start;
  for (std::string word; words >> word;) {
    const std::string_view w = word;
    if (w.starts_with("take=")) {
      id = witness_take(w.substr(5));
    } else if (w.starts_with("at=")) {
      at = parse_instant(w.substr(3));
    } else if (w.starts_with("start=")) {
      start = parse_start(w.substr(6));
    } else if (w.starts_with("refused=")) {
      // A list that cannot be read whole counts what it can: each take is one more the delete
      // covers, never one fewer.
      for (std::string_view list = w.substr(8); !list.empty();) {
        const size_t comma = std::min(list.find(','), list.size());
        auto take = parse_take(list.substr(0, comma));
        if (take && take->kind == TakeId::Kind::Flush && std::ranges::find(state.refused, *take) == state.refused.end()) {
          state.refused.push_back(*take);
        }
        list.remove_prefix(std::min(comma + 1, list.size()));
      }
    }
  }
  if (id && at) state.take = TakeRecord{*id, *at, start};
  return state;
}

bool remove_witness_leftover(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::remove(dir / kWitnessTmp, ec);
}

uint64_t remove_witness_leftovers(const std::filesystem::path& store_dir, const kovra::ChunkId& chunk) {
  namespace fs = std::filesystem;
  uint64_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator snap(store_dir / chunk.to_string() / ".snap", ec); !ec && snap != fs::directory_iterator();
       snap.increment(ec)) {
    if (remove_witness_leftover(snap->path())) ++removed;
  }
  return removed;
}

std::expected<void, std::error_code> write_checkpoint_witness(const std::filesystem::path& dir, uint64_t at_flush,
                                                              const TakeRecord& take,
                                                              const std::vector<TakeId>& refused) {
  std::string text = fmt::format("v1 {} take={} at={}", at_flush, witness_text(take.id), to_text(take.at));
  if (take.start) text += fmt::format(" start={}", to_text(*take.start));
  for (size_t i = 0; i < refused.size(); ++i) text += (i == 0 ? " refused=" : ",") + to_text(refused[i]);
  text += '\n';
  return kovra::atomic_replace(dir / kWitness, text, {.mode = 0600, .tmp_path = dir / kWitnessTmp});
}

std::expected<uint64_t, std::error_code> remove_checkpoint_dirs(const std::filesystem::path& store_dir,
                                                                const kovra::ChunkId& chunk,
                                                                const kovra::Uuid& checkpoint) {
  namespace fs = std::filesystem;
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(store_dir / chunk.to_string() / ".snap", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    auto parsed = kovra::Uuid::parse(it->path().filename().native());
    if (parsed && *parsed == checkpoint) dirs.push_back(it->path());
  }
  uint64_t removed = 0;
  std::error_code first;
  for (const auto& dir : dirs) {
    // The witness and the superblock go first: from then on no reader takes the directory for
    // a checkpoint, so none sees it with some of its extent files gone.
    std::error_code rm;
    for (const char* first : {".taken-at", "super"}) {
      if (!rm) fs::remove(dir / first, rm);
    }
    if (!rm) fs::remove_all(dir, rm);
    if (!rm) {
      ++removed;
    } else if (!first) {
      first = rm;
    }
  }
  if (first) return std::unexpected(first);
  return removed;
}

}  // namespace kovra::stor_node
