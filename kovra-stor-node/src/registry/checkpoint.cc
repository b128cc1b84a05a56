/*
 * Finds, reads, marks and removes checkpoint directories, which sit in .snap under the chunk's
 * directory, and converts takes and host instants to and from text. A directory counts as a
 * completed checkpoint once its .taken-at witness is there: write_checkpoint_witness writes that
 * line and checkpoint_on_disk reads it back, with Torn as the answer when it is missing or
 * unusable. The writers and parsers of these texts mirror each other and have to change together.
 * Removal deletes the witness first, so a delete cut short after that leaves a directory that
 * reads as Torn.
 */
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
  // symlink_status does not follow links, so a symlink by this name fails the test.
  if (fs::is_directory(fs::symlink_status(simple, ec))) return simple;
  for (fs::directory_iterator it(store_dir / chunk.to_string() / ".snap", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // Ids are compared after parsing, not as text, so a directory named with the hyphenated
    // spelling of the same id is found too.
    auto parsed = kovra::Uuid::parse(it->path().filename().native());
    if (parsed && *parsed == checkpoint) return it->path();
  }
  // Without a match the caller still gets the path in simple form, which need not exist.
  return simple;
}

namespace {

std::optional<uint64_t> parse_u64(std::string_view word) {
  // from_chars takes no plus sign, so one is dropped here: "+7" gives 7, while "+", "7x" and a
  // value above 2^64 - 1 give nothing.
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
  // Widened before the multiplication, so a narrower tv_sec cannot overflow. Nanoseconds are cut
  // off, not rounded: 1 s and 2999 ns give 1000002.
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// This boot's id, read once; nil when the system does not tell it.
const kovra::Uuid& boot_id() {
  // A failed read is kept as well: the id then stays nil for the life of the process.
  static const kovra::Uuid id = [] {
    auto text = kovra::read_file("/proc/sys/kernel/random/boot_id");
    if (!text) return kovra::Uuid();
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    auto parsed = kovra::Uuid::parse(*text);
    return parsed ? *parsed : kovra::Uuid();
  }();
  return id;
}

// Unlike parse_u64 this accepts a leading minus and refuses a plus.
std::optional<int64_t> parse_i64(std::string_view word) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v, 10);
  if (ec != std::errc() || p != word.data() + word.size() || word.empty()) return std::nullopt;
  return v;
}

}  // namespace

// The clocks are read one after another, so the readings lie slightly apart. The wall clock can
// jump when it is set; CLOCK_BOOTTIME includes suspend and compares only within one boot, which is
// why the boot id goes with it; CLOCK_MONOTONIC_RAW is free of NTP adjustment.
HostInstant host_now() {
  return HostInstant{.wall_us = clock_us(CLOCK_REALTIME),
                     .boot = boot_id(),
                     .boot_us = clock_us(CLOCK_BOOTTIME),
                     .raw_us = clock_us(CLOCK_MONOTONIC_RAW)};
}

void remove_store_boot_leftovers(const std::filesystem::path& store_dir) {
  (void)kovra::remove_replace_leftovers(store_dir / kStoreBootFile);
}

std::string to_text(const HostInstant& at) {
  // The raw reading is written only when there is one, so a text has three or four fields, and
  // parse_instant takes both.
  if (at.raw_us) return fmt::format("{}/{}/{}/{}", at.wall_us, at.boot.to_simple(), at.boot_us, *at.raw_us);
  return fmt::format("{}/{}/{}", at.wall_us, at.boot.to_simple(), at.boot_us);
}

std::optional<HostInstant> parse_instant(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t slash = text.find('/', at);
    parts.push_back(text.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    // Splitting stops at a fifth field, which is enough to fail the count below however long the
    // text is.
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
    // A fourth field that is there has to parse; a bad one spoils the whole instant instead of
    // passing for a text without it.
    if (!out.raw_us) return std::nullopt;
  }
  return out;
}

std::string to_text(const TakeId& take) {
  switch (take.kind) {
    case TakeId::Kind::Unfinished: return "unfinished";
    // Padded to sixteen hex digits: 255 becomes node:00000000000000ff.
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
    // The whole word must be digits of the base; from_chars alone would stop at the first other
    // character and accept what came before it.
    if (word.empty() || e != std::errc() || p != word.data() + word.size()) return std::nullopt;
    return v;
  };
  if (text == "unfinished") return TakeId::unfinished();
  if (text.starts_with("node:")) {
    auto n = number(text.substr(5), 16);
    // Zero is refused, in step with node_take, which does not hand it out.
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
  // Takes the first eight random bytes, highest first. A result of 0 is moved to 1, because both
  // parsers refuse a node take of 0.
  for (size_t i = 0; i < 8; ++i) id = (id << 8) | bytes[i];
  if (id == 0) id = 1;
  return TakeRecord{TakeId::node(id), host_now()};
}

// The id comes from the arguments alone, while the instant is read at the time of this call.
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
  // A node's take goes without its node: prefix, as the bare hex that witness_take expects.
  return fmt::format("{:016x}", take.first);
}

}  // namespace

CheckpointState checkpoint_on_disk(const std::filesystem::path& dir) {
  std::error_code ec;
  // Anything but a directory, including a path whose status cannot be read, is Absent.
  if (!std::filesystem::is_directory(dir, ec)) return {CheckpointState::Kind::Absent, 0};
  auto text = kovra::read_file(dir / kWitness);
  CheckpointState torn{CheckpointState::Kind::Torn, 0};
  if (!text) {
    // No witness at all is a take that never completed; one that is there but cannot be read
    // may be any take.
    torn.unreadable_witness = text.error() != std::errc::no_such_file_or_directory;
    return torn;
  }
  // The file was read, so from here a text that is not v1 and a number counts as an unreadable
  // witness, not as a take that never completed.
  torn.unreadable_witness = true;
  std::istringstream words(*text);
  std::string version, number;
  if (!(words >> version >> number) || version != "v1") return torn;
  auto n = parse_u64(number);
  if (!n) return torn;
  // The number alone makes it Witnessed. The later words are optional: "v1 12" gives flush 12
  // without a take.
  CheckpointState state{CheckpointState::Kind::Witnessed, *n};
  std::optional<TakeId> id;
  std::optional<HostInstant> at;
  // Words may come in any order and unknown ones are skipped. A repeated take= or at= replaces the
  // earlier one, even with nothing if it does not parse.
  for (std::string word; words >> word;) {
    const std::string_view w = word;
    if (w.starts_with("take=")) {
      id = witness_take(w.substr(5));
    } else if (w.starts_with("at=")) {
      at = parse_instant(w.substr(3));
    } else if (w.starts_with("refused=")) {
      // A list that cannot be read whole counts what it can: each take is one more the delete
      // covers, never one fewer.
      for (std::string_view list = w.substr(8); !list.empty();) {
        // With "a,b" the first round reads a and drops two characters. The last round finds no
        // comma, so comma equals the size, and the second min keeps remove_prefix within the view.
        const size_t comma = std::min(list.find(','), list.size());
        auto take = parse_take(list.substr(0, comma));
        if (take && take->kind == TakeId::Kind::Flush && std::ranges::find(state.refused, *take) == state.refused.end()) {
          state.refused.push_back(*take);
        }
        list.remove_prefix(std::min(comma + 1, list.size()));
      }
    }
  }
  // An id without its instant, or the reverse, is dropped, and the state stays Witnessed without a
  // take.
  if (id && at) state.take = TakeRecord{*id, *at};
  return state;
}

// True only when a leftover was there and is now gone; a missing file and a failed remove both
// give false.
bool remove_witness_leftover(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::remove(dir / kWitnessTmp, ec);
}

uint64_t remove_witness_leftovers(const std::filesystem::path& store_dir, const kovra::ChunkId& chunk) {
  namespace fs = std::filesystem;
  uint64_t removed = 0;
  std::error_code ec;
  // A missing .snap sets ec and gives 0; an error during the walk ends it with the count so far.
  for (fs::directory_iterator snap(store_dir / chunk.to_string() / ".snap", ec); !ec && snap != fs::directory_iterator();
       snap.increment(ec)) {
    if (remove_witness_leftover(snap->path())) ++removed;
  }
  return removed;
}

std::expected<void, std::error_code> write_checkpoint_witness(const std::filesystem::path& dir, uint64_t at_flush,
                                                              const TakeRecord& take,
                                                              const std::vector<TakeId>& refused) {
  // checkpoint_on_disk splits the line at blanks, so no field may contain one. Flush 12 of
  // generation 3 begins as "v1 12 take=flush:3:12 at=".
  std::string text = fmt::format("v1 {} take={} at={}", at_flush, witness_text(take.id), to_text(take.at));
  for (size_t i = 0; i < refused.size(); ++i) text += (i == 0 ? " refused=" : ",") + to_text(refused[i]);
  text += '\n';
  // Written through the temporary and swapped in whole, so a reader does not meet half a line.
  return kovra::atomic_replace(dir / kWitness, text, {.mode = 0600, .tmp_path = dir / kWitnessTmp});
}

std::expected<uint64_t, std::error_code> remove_checkpoint_dirs(const std::filesystem::path& store_dir,
                                                                const kovra::ChunkId& chunk,
                                                                const kovra::Uuid& checkpoint) {
  namespace fs = std::filesystem;
  // Paths are gathered before anything is removed, since it is unspecified whether a directory
  // walk sees changes made meanwhile. There can be several, one for each spelling of the id.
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
      // Removing a file that does not exist is no error, so a directory already without these goes
      // on to remove_all. A real failure skips the rest of this directory.
      if (!rm) fs::remove(dir / first, rm);
    }
    if (!rm) fs::remove_all(dir, rm);
    if (!rm) {
      ++removed;
    } else if (!first) {
      first = rm;
    }
  }
  // One directory that fails does not keep the others from being removed, but the first error is
  // then returned in place of the count.
  if (first) return std::unexpected(first);
  return removed;
}

}  // namespace kovra::stor_node
