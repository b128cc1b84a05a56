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

}  // namespace

HostInstant host_now() {
  return HostInstant{.wall_us = clock_us(CLOCK_REALTIME),
                     .boot = boot_id(),
                     .boot_us = clock_us(CLOCK_BOOTTIME),
                     .raw_us = clock_us(CLOCK_MONOTONIC_RAW)};
}

namespace {

// A moment of the same boot that lies ahead of `now` on either clock: the clocks went back.
bool ahead_of(const HostInstant& at, const HostInstant& now) {
  return now.boot_us < at.boot_us || (at.raw_us && now.raw_us && *now.raw_us < *at.raw_us);
}

// This process's record of the store (note_store_boot).
std::mutex store_boot_mu;
std::optional<StoreBoot> store_boot_noted;

constexpr std::string_view kStoreBootHeader = "kovra-stor-noded store boot v1";
constexpr std::string_view kClockBackWord = "clock-back";

std::optional<StoreBoot> parse_store_boot(std::string_view text) {
  const size_t eol = text.find('\n');
  if (eol == std::string_view::npos || text.substr(0, eol) != kStoreBootHeader) return std::nullopt;
  std::string_view line = text.substr(eol + 1);
  if (const size_t end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  const size_t space = line.find(' ');
  auto opened = parse_instant(line.substr(0, space));
  if (!opened) return std::nullopt;
  StoreBoot out{*opened, false};
  if (space != std::string_view::npos) {
    if (line.substr(space + 1) != kClockBackWord) return std::nullopt;
    out.clock_back = true;
  }
  return out;
}

}  // namespace

AgeBounds age_of(const HostInstant& at) { return age_of(at, host_now(), store_boot()); }

AgeBounds age_of(const HostInstant& at, const HostInstant& now, const std::optional<StoreBoot>& store) {
  // Without both boot ids nothing tells whether the clocks started again in between.
  if (at.boot.is_nil() || now.boot.is_nil()) return {};
  const bool store_of_this_boot = store && store->opened.boot == now.boot;
  // This store saw this boot's clocks go back: no moment of this boot measures anything.
  const bool went_back = store_of_this_boot && (store->clock_back || ahead_of(store->opened, now));
  if (at.boot == now.boot) {
    if (went_back || ahead_of(at, now)) return {0, std::nullopt, true};
    const int64_t boot = now.boot_us - at.boot_us;
    if (!at.raw_us || !now.raw_us) return {boot, boot};
    const int64_t raw = *now.raw_us - *at.raw_us;
    return {std::min(boot, raw), std::max(boot, raw)};
  }
  // Another boot, on this machine or another: before this store was first opened in this boot,
  // and nothing more is known.
  if (!store_of_this_boot) return {};
  if (went_back) return {0, std::nullopt, true};
  const int64_t boot = now.boot_us - store->opened.boot_us;
  const int64_t raw = store->opened.raw_us && now.raw_us ? *now.raw_us - *store->opened.raw_us : boot;
  return {std::max<int64_t>(std::min(boot, raw), 0), std::nullopt};
}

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
  StoreBoot record{now, false};
  bool write = true;
  if (saved && saved->opened.boot == now.boot) {
    if (!saved->clock_back && !ahead_of(saved->opened, now)) {
      record = *saved;  // opened earlier in this boot: that moment stands
      write = false;
    } else {
      // The clocks went back under this boot id since (a host restored from a memory snapshot
      // with its store kept): no moment of this boot measures anything any more.
      record = StoreBoot{saved->clock_back ? saved->opened : now, true};
      write = !saved->clock_back;
    }
  }
  if (write) {
    const std::string body = fmt::format("{}\n{}{}\n", kStoreBootHeader, to_text(record.opened),
                                         record.clock_back ? fmt::format(" {}", kClockBackWord) : std::string());
    if (auto w = kovra::atomic_replace(path, body, {.mode = 0600}); !w) {
      return std::unexpected(fmt::format("{}: cannot record this boot: {}", path.string(), w.error().message()));
    }
  }
  {
    std::lock_guard lock(store_boot_mu);
    store_boot_noted = record;
  }
  return record;
}

std::optional<StoreBoot> store_boot() {
  std::lock_guard lock(store_boot_mu);
  return store_boot_noted;
}

void remove_store_boot_leftovers(const std::filesystem::path& store_dir) {
  (void)kovra::remove_replace_leftovers(store_dir / kStoreBootFile);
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
  return TakeRecord{TakeId::node(id), host_now()};
}

TakeRecord flush_take(uint64_t generation, uint64_t flush_number) {
  return TakeRecord{TakeId::flush(generation, flush_number), host_now()};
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
  for (std::string word; words >> word;) {
    const std::string_view w = word;
    if (w.starts_with("take=")) {
      id = witness_take(w.substr(5));
    } else if (w.starts_with("at=")) {
      at = parse_instant(w.substr(3));
    }
  }
  if (id && at) state.take = TakeRecord{*id, *at};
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
                                                              const TakeRecord& take) {
  const std::string text = fmt::format("v1 {} take={} at={}\n", at_flush, witness_text(take.id), to_text(take.at));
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
