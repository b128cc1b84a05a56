#include "kovra/stor_node/registry/checkpoint.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
  return HostInstant{.wall_us = clock_us(CLOCK_REALTIME), .boot = boot_id(), .boot_us = clock_us(CLOCK_BOOTTIME)};
}

std::chrono::microseconds host_age(const HostInstant& at) {
  const HostInstant now = host_now();
  // The boot-time clock is steady within a boot; across boots only the wall clock relates them.
  const bool same_boot = !at.boot.is_nil() && at.boot == now.boot;
  const int64_t age = same_boot ? now.boot_us - at.boot_us : now.wall_us - at.wall_us;
  return std::chrono::microseconds(std::max<int64_t>(age, 0));
}

std::string to_text(const HostInstant& at) {
  return fmt::format("{}/{}/{}", at.wall_us, at.boot.to_simple(), at.boot_us);
}

std::optional<HostInstant> parse_instant(std::string_view text) {
  const size_t a = text.find('/');
  const size_t b = a == std::string_view::npos ? a : text.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto wall = parse_i64(text.substr(0, a));
  auto boot = kovra::Uuid::parse(text.substr(a + 1, b - a - 1));
  auto since = parse_i64(text.substr(b + 1));
  if (!wall || !boot || !since) return std::nullopt;
  return HostInstant{.wall_us = *wall, .boot = *boot, .boot_us = *since};
}

TakeRecord new_take_record() {
  TakeRecord record;
  const kovra::Uuid random = kovra::Uuid::v4();
  const auto& bytes = random.bytes();
  for (size_t i = 0; i < 8; ++i) record.id = (record.id << 8) | bytes[i];
  if (record.id == 0) record.id = 1;
  record.at = host_now();
  return record;
}

CheckpointState checkpoint_on_disk(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return {CheckpointState::Kind::Absent, 0};
  auto text = kovra::read_file(dir / ".taken-at");
  if (!text) return {CheckpointState::Kind::Torn, 0};
  std::istringstream words(*text);
  std::string version, number;
  if (!(words >> version >> number) || version != "v1") return {CheckpointState::Kind::Torn, 0};
  auto n = parse_u64(number);
  if (!n) return {CheckpointState::Kind::Torn, 0};
  CheckpointState state{CheckpointState::Kind::Witnessed, *n};
  std::optional<uint64_t> id;
  std::optional<HostInstant> at;
  for (std::string word; words >> word;) {
    const std::string_view w = word;
    if (w.starts_with("take=")) {
      uint64_t v = 0;
      const std::string_view hex = w.substr(5);
      auto [p, e] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
      if (e == std::errc() && p == hex.data() + hex.size() && !hex.empty() && v != 0) id = v;
    } else if (w.starts_with("at=")) {
      at = parse_instant(w.substr(3));
    }
  }
  if (id && at) state.take = TakeRecord{*id, *at};
  return state;
}

std::expected<void, std::error_code> write_checkpoint_witness(const std::filesystem::path& dir, uint64_t at_flush,
                                                              const TakeRecord& take) {
  const std::string text = fmt::format("v1 {} take={:016x} at={}\n", at_flush, take.id, to_text(take.at));
  return kovra::atomic_replace(dir / ".taken-at", text, {.mode = 0600, .tmp_path = dir / ".taken-at.tmp"});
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
