#include "kovra/stor_node/registry/deleted_takes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "kovra/base/fs.h"
#include "kovra/base/text.h"
#include "kovra/base/unique_fd.h"
#include "kovra/stor_node/registry/checkpoint.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

namespace {

constexpr std::string_view kTarget = "kovra_stor_node::repair";
// The first line; every further line is "<chunk> <checkpoint> flush:<generation>:<flush>".
constexpr std::string_view kHeader = "kovra-stor-noded deleted flush takes v1";

}  // namespace

DeletedFlushTakes::DeletedFlushTakes(std::filesystem::path store_dir) : store_dir_(std::move(store_dir)) {}

std::expected<void, std::string> DeletedFlushTakes::load() {
  const auto path = store_dir_ / kDeletedFlushTakesFile;
  auto data = kovra::read_small_file(path, kMaxFileBytes);
  if (!data && data.error().kind() != kovra::SmallFileError::Missing) {
    return std::unexpected(fmt::format(
        "deleted flush takes file {}: {}; this node keeps there the checkpointing flushes whose checkpoints its peers "
        "deleted. Move it away and start again (a flush of such a take that arrives late may then keep its copy: "
        "delete its checkpoint again)",
        path.string(), data.error().message()));
  }
  std::deque<Entry> loaded;
  uint64_t bad = 0;
  size_t lines = 0;
  if (data) {
    std::string_view text = *data;
    bool first = true;
    while (!text.empty()) {
      const size_t eol = std::min(text.find('\n'), text.size());
      // A last line without its newline is one a crash cut short: whatever it reads as, it is not
      // what was written.
      const bool whole = eol < text.size();
      std::string_view line = text.substr(0, eol);
      text.remove_prefix(std::min(eol + 1, text.size()));
      if (first) {
        first = false;
        if (line == kHeader) continue;
      }
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      if (!whole) {
        ++bad;
        continue;
      }
      const size_t a = line.find(' '), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      std::optional<kovra::ChunkId> chunk;
      std::optional<kovra::Uuid> checkpoint;
      std::optional<TakeId> take;
      if (b != std::string_view::npos) {
        if (auto c = kovra::ChunkId::parse(line.substr(0, a))) chunk = *c;
        if (auto c = kovra::Uuid::parse(line.substr(a + 1, b - a - 1))) checkpoint = *c;
        take = parse_take(line.substr(b + 1));
      }
      if (!chunk || !checkpoint || !take || take->kind != TakeId::Kind::Flush) {
        ++bad;
        continue;
      }
      ++lines;
      loaded.push_back({*chunk, *checkpoint, *take});
      if (loaded.size() > kMaxTakes) loaded.pop_front();
    }
  }
  if (bad > 0) {
    kovra::tracing::warn(kTarget, "skipped the unreadable lines of the saved deleted flush takes",
                         {{"file", path.string()}, {"skipped", bad}});
  }
  std::lock_guard lock(mu_);
  // Written anew at the next save when it is not there, or ends in a line a crash cut short.
  rewrite_ = !data || bad > 0 || (!data->empty() && data->back() != '\n');
  lines_ = lines;
  adopt(std::move(loaded));
  return {};
}

void DeletedFlushTakes::remove_stale_saves() {
  std::lock_guard lock(mu_);  // no save of this process runs meanwhile
  auto removed = kovra::remove_replace_leftovers(store_dir_ / kDeletedFlushTakesFile);
  if (!removed) {
    kovra::tracing::warn(kTarget, "cannot remove the temporary files of interrupted saves of the deleted flush takes",
                         {{"file", removed.error().path.string()}, {"error", removed.error().message()}});
  }
}

std::string DeletedFlushTakes::text_of(const std::deque<Entry>& entries, size_t skip) const {
  std::string text(kHeader);
  text += '\n';
  for (size_t i = skip; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    text += fmt::format("{} {} {}\n", e.chunk.to_string(), e.checkpoint.to_simple(), to_text(e.take));
  }
  return text;
}

std::expected<void, std::string> DeletedFlushTakes::remember(const kovra::ChunkId& chunk,
                                                             const kovra::Uuid& checkpoint, const TakeId& take) {
  std::lock_guard lock(mu_);
  const Entry entry{chunk, checkpoint, take};
  if (index_.contains(entry)) return {};
  const auto path = store_dir_ / kDeletedFlushTakesFile;
  const bool full = entries_.size() >= kMaxTakes;  // the oldest gives way
  auto adopted = [&] {
    entries_.push_back(entry);
    index_.insert(entry);
    if (full) {
      const Entry forgotten = entries_.front();
      index_.erase(forgotten);
      entries_.pop_front();
      // A flush of it that arrives later still would keep its copy: said, a few times a minute.
      ++forgotten_;
      const auto now = std::chrono::steady_clock::now();
      if (!last_told_ || now - *last_told_ >= std::chrono::seconds(10)) {
        last_told_ = now;
        kovra::tracing::warn(kTarget,
                             "this node no longer remembers that a delete covers the oldest flush's take it kept; a "
                             "flush of it that arrives this late keeps its copy: list its checkpoint on this node and "
                             "delete it again where it is listed",
                             {{"chunk", forgotten.chunk.to_string()}, {"checkpoint", forgotten.checkpoint.to_simple()},
                              {"take", to_text(forgotten.take)}, {"forgotten", forgotten_},
                              {"max", static_cast<uint64_t>(kMaxTakes)}});
      }
    }
  };
  // One line appended and synced: what a delete of many chunks costs grows with its chunks, not
  // with the list. The file is written anew when it is not there yet, when it holds twice the
  // list, and when its end cannot be appended to (a line a crash cut short).
  const std::string line = fmt::format("{} {} {}\n", chunk.to_string(), checkpoint.to_simple(), to_text(take));
  if (!rewrite_ && lines_ < 2 * kMaxTakes) {
    kovra::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    bool appended = false;
    if (fd) {
      std::string_view rest = line;
      while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      appended = rest.empty() && ::fdatasync(fd.get()) == 0;
    }
    if (appended) {
      adopted();
      ++lines_;
      return {};
    }
    // A line that may be half there: the next save writes the file anew.
    rewrite_ = true;
  }
  std::string text = text_of(entries_, full ? 1 : 0);
  text += line;
  if (auto saved = kovra::atomic_replace(path, text, {.mode = 0600}); !saved) {
    rewrite_ = true;
    return std::unexpected(fmt::format("cannot save {}: {}", path.string(), saved.error().message()));
  }
  adopted();
  lines_ = entries_.size();
  rewrite_ = false;
  return {};
}

void DeletedFlushTakes::adopt(std::deque<Entry> entries) {
  entries_ = std::move(entries);
  index_ = std::set<Entry>(entries_.begin(), entries_.end());
}

std::vector<DeletedFlushTakes::Take> DeletedFlushTakes::all() const {
  std::lock_guard lock(mu_);
  std::vector<Take> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back({e.chunk, e.checkpoint, e.take});
  return out;
}

bool DeletedFlushTakes::covers(const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint, const TakeId& take) const {
  std::lock_guard lock(mu_);
  return index_.contains(Entry{chunk, checkpoint, take});
}

}  // namespace kovra::stor_node
