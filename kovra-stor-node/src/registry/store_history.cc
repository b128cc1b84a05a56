#include "kovra/stor_node/registry/store_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "kovra/base/crc32c.h"
#include "kovra/base/fs.h"
#include "kovra/base/unique_fd.h"
#include "kovra/stor/gc.h"
#include "kovra/stor/index.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kovra_stor_node::history";
constexpr std::string_view kHead = "kovra-stor-noded store history v1";
constexpr std::string_view kPushed = "pushed";
constexpr std::string_view kForget = "forget ";

std::string line_of(std::string_view record) {
  return fmt::format("{:08x} {}\n", kovra::crc32c(record.data(), record.size()), record);
}

// The record of a whole line, or none when its checksum does not hold.
std::optional<std::string_view> record_of(std::string_view line) {
  if (line.size() < 9 || line[8] != ' ') return std::nullopt;
  uint32_t crc = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + 8, crc, 16);
  if (ec != std::errc() || end != line.data() + 8) return std::nullopt;
  std::string_view record = line.substr(9);
  if (kovra::crc32c(record.data(), record.size()) != crc) return std::nullopt;
  return record;
}

std::string epoch_text(const std::optional<uint64_t>& e) { return e ? fmt::format("{}", *e) : std::string("-"); }

std::optional<std::optional<uint64_t>> parse_epoch(std::string_view text) {
  if (text == "-") return std::optional<uint64_t>();
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return std::optional<uint64_t>(v);
}

std::string entry_record(const kovra::ChunkId& chunk, const StoreHistory::Entry& e) {
  return fmt::format("{} held={} named={} member={} data={} shown={}", chunk.to_string(), e.held ? 1 : 0,
                     e.named ? 1 : 0, epoch_text(e.member_since), epoch_text(e.data_since), epoch_text(e.shown_since));
}

// "<chunk> held=<0|1> named=<0|1> member=<e|-> data=<e|-> shown=<e|->"
std::optional<std::pair<kovra::ChunkId, StoreHistory::Entry>> parse_entry(std::string_view record) {
  std::vector<std::string_view> words;
  while (!record.empty()) {
    size_t sp = std::min(record.find(' '), record.size());
    words.push_back(record.substr(0, sp));
    record.remove_prefix(std::min(sp + 1, record.size()));
  }
  if (words.size() != 6) return std::nullopt;
  auto chunk = kovra::ChunkId::parse(words[0]);
  if (!chunk) return std::nullopt;
  auto flag = [](std::string_view w, std::string_view key) -> std::optional<bool> {
    if (!w.starts_with(key)) return std::nullopt;
    w.remove_prefix(key.size());
    if (w == "0") return false;
    if (w == "1") return true;
    return std::nullopt;
  };
  auto epoch = [](std::string_view w, std::string_view key) -> std::optional<std::optional<uint64_t>> {
    if (!w.starts_with(key)) return std::nullopt;
    return parse_epoch(w.substr(key.size()));
  };
  auto held = flag(words[1], "held=");
  auto named = flag(words[2], "named=");
  auto member = epoch(words[3], "member=");
  auto data = epoch(words[4], "data=");
  auto shown = epoch(words[5], "shown=");
  if (!held || !named || !member || !data || !shown) return std::nullopt;
  return std::pair{*chunk, StoreHistory::Entry{*held, *named, *member, *data, *shown}};
}

std::string random_id() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

// Renames a damaged history out of the way, to the first free "<file>.damaged.<n>".
std::optional<fs::path> set_aside(const fs::path& path) {
  for (int n = 1; n < 1000; ++n) {
    fs::path to = path;
    to += fmt::format(".damaged.{}", n);
    std::error_code ec;
    if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) continue;
    fs::rename(path, to, ec);
    if (ec) return std::nullopt;
    return to;
  }
  return std::nullopt;
}

// Whether a chunk's directory may hold committed data: anything but its superblock, data files
// without their index (writes no flush committed) and a commit's index cut short. What cannot be
// listed, or is not known here, may.
bool holds_committed(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return true;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    names.push_back(it->path().filename().string());
  }
  for (const std::string& name : names) {
    if (name == kovra::stor::kSuperName) continue;
    std::string_view stem = name;
    if (stem.ends_with(".idx.tmp")) stem.remove_suffix(8);
    bool data_file = stem.starts_with("ext.") && stem.size() > 4 &&
                     std::all_of(stem.begin() + 4, stem.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!data_file) return true;
    if (name == stem && std::find(names.begin(), names.end(), name + ".idx") != names.end()) return true;
  }
  return false;
}

}  // namespace

std::string store_owner(std::string_view listen_addr) {
  std::string machine;
  if (auto id = kovra::read_small_file("/etc/machine-id", 4096)) machine = *id;
  while (!machine.empty() && std::isspace(static_cast<unsigned char>(machine.back()))) machine.pop_back();
  if (machine.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) machine = host;
  }
  std::string owner = fmt::format("{}/{}", machine.empty() ? "-" : machine, listen_addr);
  for (char& c : owner) {
    if (std::isspace(static_cast<unsigned char>(c)) || !std::isprint(static_cast<unsigned char>(c))) c = '_';
  }
  return owner;
}

std::string StoreHistory::head() const {
  if (owner_.empty()) return fmt::format("{} {} {}", kHead, adopted_ ? "adopted" : "new", id_);
  return fmt::format("{} {} {} owner={}", kHead, adopted_ ? "adopted" : "new", id_, owner_);
}

std::expected<std::shared_ptr<StoreHistory>, std::string> StoreHistory::open(const fs::path& store_dir,
                                                                            std::string_view owner) {
  const fs::path path = store_dir / kStoreHistoryFile;
  std::shared_ptr<StoreHistory> h(new StoreHistory(path));
  std::string recorded_owner;  // the node the history says it belongs to
  auto data = kovra::read_small_file(path, kMaxFileBytes);
  if (!data && data.error().kind() != kovra::SmallFileError::Missing) {
    return std::unexpected(fmt::format(
        "store history {}: {}; this node keeps there what its store can show of the chunks it lacks. Move it away and "
        "start again: the store then shows nothing of the chunks it lacks, which count for nothing until restored from "
        "their peers",
        path.string(), data.error().message()));
  }
  bool damaged = false;
  bool torn = false;
  if (data) {
    std::string_view text = *data;
    bool first = true;
    while (!text.empty() && !damaged) {
      const size_t eol = text.find('\n');
      if (eol == std::string_view::npos) {
        // A last line a crash cut short: never synced, so nothing relied on it.
        torn = true;
        break;
      }
      auto record = record_of(text.substr(0, eol));
      text.remove_prefix(eol + 1);
      if (!record) {
        damaged = true;
        break;
      }
      ++h->records_;
      if (first) {
        first = false;
        // "<head> <new|adopted> <id>"
        if (!record->starts_with(kHead) || record->size() < kHead.size() + 1) {
          damaged = true;
          break;
        }
        std::string_view rest = record->substr(kHead.size() + 1);
        if (rest.starts_with("new ")) {
          h->adopted_ = false;
          rest.remove_prefix(4);
        } else if (rest.starts_with("adopted ")) {
          h->adopted_ = true;
          rest.remove_prefix(8);
        } else {
          damaged = true;
          break;
        }
        // "<id>", or "<id> owner=<node>"
        const size_t sp = rest.find(' ');
        h->id_ = std::string(rest.substr(0, sp));
        if (sp != std::string_view::npos) {
          std::string_view more = rest.substr(sp + 1);
          if (!more.starts_with("owner=") || more.size() == 6) {
            damaged = true;
            break;
          }
          recorded_owner = std::string(more.substr(6));
        }
        continue;
      }
      if (*record == kPushed) {
        h->pushed_ = true;
      } else if (record->starts_with(kForget)) {
        auto chunk = kovra::ChunkId::parse(record->substr(kForget.size()));
        if (!chunk) {
          damaged = true;
          break;
        }
        h->entries_.erase(*chunk);
      } else if (auto e = parse_entry(*record)) {
        h->entries_[e->first] = e->second;
      } else {
        damaged = true;
      }
    }
    if (first) damaged = true;  // not even its first line
  }
  // A history another node wrote shows what that node's store saw, not this one's: a store copied
  // from another node, or a disk moved from another host, begins again as adopted.
  const bool foreign = data && !damaged && !owner.empty() && !recorded_owner.empty() && recorded_owner != owner;
  h->owner_ = std::string(owner);
  const bool begin = !data || damaged || foreign;
  if (begin) {
    std::optional<fs::path> aside;
    if (damaged) {
      aside = set_aside(path);
      if (!aside) {
        return std::unexpected(fmt::format(
            "store history {} is damaged and cannot be moved aside; move it away and start again: the store then shows "
            "nothing of the chunks it lacks, which count for nothing until restored from their peers",
            path.string()));
      }
    }
    auto listed = kovra::stor::gc::list_chunk_ids(store_dir);
    if (!listed) return std::unexpected(fmt::format("store history: cannot list the store: {}", listed.error().message()));
    h->entries_.clear();
    h->pushed_ = false;
    h->adopted_ = damaged || foreign || !listed->empty();
    h->id_ = random_id();
    for (const auto& id : *listed) h->entries_[id] = Entry{true, false, std::nullopt, std::nullopt};
    if (auto written = h->rewrite(); !written) return std::unexpected(written.error());
    if (damaged) {
      kovra::tracing::warn(kTarget,
                           "the store's history could not be read and was set aside; it begins again and shows "
                           "nothing of the chunks this store lacks: each counts for nothing until restored from its "
                           "peers",
                           {{"file", path.string()}, {"set_aside", aside->string()}});
    } else if (foreign) {
      kovra::tracing::warn(kTarget,
                           "the store's history was written by another node than this one (a store copied from "
                           "another node, a disk moved from another host, or this node's machine id or listen "
                           "address changed): it shows what that node's store saw, not this one's, so it begins again "
                           "as adopted and shows nothing of the chunks this store lacks: each counts for nothing until "
                           "restored from its peers or shown absent on them",
                           {{"file", path.string()}, {"written_by", recorded_owner}, {"this_node", h->owner_}});
    } else if (h->adopted_) {
      kovra::tracing::warn(kTarget,
                           "the store has no history (made by an earlier release, or copied): it can show nothing of "
                           "the chunks it lacks, which count for nothing until restored from their peers or shown "
                           "absent on them",
                           {{"file", path.string()}, {"chunks", static_cast<uint64_t>(listed->size())}});
    } else {
      kovra::tracing::info(kTarget,
                           "a new store: it shows what it holds from now on; the chunks the first keep-set names "
                           "count for nothing until restored from their peers or shown absent on them",
                           {{"file", path.string()}});
    }
    return h;
  }
  // A history of the release before names no node: this node's from now on.
  if (torn || (!owner.empty() && recorded_owner.empty())) {
    if (auto written = h->rewrite(); !written) return std::unexpected(written.error());
  }
  // Chunks on disk the history does not hold (made before it began, or put here by hand): held,
  // their data's epoch unknown.
  auto listed = kovra::stor::gc::list_chunk_ids(store_dir);
  if (!listed) return std::unexpected(fmt::format("store history: cannot list the store: {}", listed.error().message()));
  {
    std::lock_guard lock(h->mu_);
    for (const auto& id : *listed) {
      auto it = h->entries_.find(id);
      if (it != h->entries_.end() && it->second.held) continue;
      if (!holds_committed(store_dir / id.to_string())) continue;
      Entry e = it == h->entries_.end() ? Entry{} : it->second;
      e.held = true;
      e.data_since.reset();
      if (auto saved = h->save(id, e); !saved) return std::unexpected(saved.error());
    }
  }
  size_t lost = 0;
  for (const auto& [id, e] : h->entries_) {
    if (e.held && std::find(listed->begin(), listed->end(), id) == listed->end()) ++lost;
  }
  kovra::tracing::info(kTarget, "the store's history shows what it held",
                       {{"file", path.string()}, {"began", h->adopted_ ? "adopted" : "new"},
                        {"chunks", static_cast<uint64_t>(h->entries_.size())}, {"lost", static_cast<uint64_t>(lost)}});
  if (lost > 0) {
    kovra::tracing::warn(kTarget,
                         "chunks this store held are gone from it: each counts for nothing until restored from its "
                         "peers",
                         {{"lost", static_cast<uint64_t>(lost)}});
  }
  return h;
}

std::expected<void, std::string> StoreHistory::append(std::string_view record) {
  return append_lines(line_of(record), 1, nullptr);
}

template <typename F>
std::expected<void, std::string> StoreHistory::again_if_begun(F&& change) {
  auto done = change();
  // The file was removed under the node: the history began again, and the change is made anew on
  // what it shows now.
  if (!done && began_again_.exchange(false)) done = change();
  return done;
}

std::expected<void, std::string> StoreHistory::begin_again() {
  // What it held in memory was this store's; but the file is gone (removed by hand while the node
  // ran, as for a store put back from an image): it begins again as adopted, which is safe, and
  // shows from now on only what the store shows.
  auto listed = kovra::stor::gc::list_chunk_ids(path_.parent_path());
  if (!listed) return std::unexpected(fmt::format("store history: cannot list the store: {}", listed.error().message()));
  entries_.clear();
  pushed_ = false;
  adopted_ = true;
  id_ = random_id();
  for (const auto& id : *listed) {
    if (holds_committed(path_.parent_path() / id.to_string())) entries_[id] = Entry{true, false, std::nullopt, std::nullopt};
  }
  if (auto written = rewrite(); !written) return written;
  if (!said_removed_) {
    said_removed_ = true;
    kovra::tracing::error(kTarget,
                          "the store's history file was removed while the node ran: it is written anew as adopted, and "
                          "shows nothing of the chunks this store lacks (each counts for nothing until restored from "
                          "its peers or shown absent on them); stop the node before removing it",
                          {{"file", path_.string()}, {"chunks", static_cast<uint64_t>(entries_.size())}});
  }
  began_again_ = true;
  return std::unexpected(fmt::format("{} was removed while the node ran and began again as adopted", path_.string()));
}

std::expected<void, std::string> StoreHistory::append_lines(const std::string& line, size_t records, bool* missing) {
  kovra::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!fd && errno == ENOENT && missing) *missing = true;
  if (!fd) return std::unexpected(fmt::format("cannot append to {}: {}", path_.string(), kovra::errno_text(errno)));
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The lines may be half there: the caller writes the whole file anew.
      const int err = n < 0 ? errno : EIO;
      return std::unexpected(fmt::format("cannot append to {}: {}", path_.string(), kovra::errno_text(err)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fdatasync(fd.get()) != 0)
    return std::unexpected(fmt::format("cannot sync {}: {}", path_.string(), kovra::errno_text(errno)));
  records_ += records;
  return {};
}

std::expected<void, std::string> StoreHistory::rewrite() {
  std::string text = line_of(head());
  size_t records = 1;
  if (pushed_) {
    text += line_of(kPushed);
    ++records;
  }
  for (const auto& [chunk, e] : entries_) {
    text += line_of(entry_record(chunk, e));
    ++records;
  }
  if (auto saved = kovra::atomic_replace(path_, text, {.mode = 0600}); !saved)
    return std::unexpected(fmt::format("cannot save {}: {}", path_.string(), saved.error().message()));
  records_ = records;
  return {};
}

std::expected<void, std::string> StoreHistory::save(const kovra::ChunkId& chunk, const std::optional<Entry>& now) {
  return save_all({{chunk, now}}, false);
}

std::expected<void, std::string> StoreHistory::save_all(const std::vector<Change>& changes, bool pushed) {
  // Applied in memory first; one append (or one rewrite) and one sync for them all; undone in
  // memory, the last first, when that fails.
  std::vector<Change> before;
  std::string lines;
  size_t records = 0;
  for (const auto& [chunk, now] : changes) {
    auto it = entries_.find(chunk);
    std::optional<Entry> was;
    if (it != entries_.end()) was = it->second;
    if (was == now) continue;
    before.emplace_back(chunk, was);
    if (now) {
      entries_[chunk] = *now;
    } else {
      entries_.erase(chunk);
    }
    lines += line_of(now ? entry_record(chunk, *now) : fmt::format("{}{}", kForget, chunk.to_string()));
    ++records;
  }
  const bool was_pushed = pushed_;
  if (pushed && !pushed_) {
    pushed_ = true;
    lines += line_of(kPushed);
    ++records;
  }
  if (records == 0) return {};
  auto undo = [&] {
    pushed_ = was_pushed;
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      if (it->second) {
        entries_[it->first] = *it->second;
      } else {
        entries_.erase(it->first);
      }
    }
  };
  if (records_ + records > 2 * (entries_.size() + 2) + 64) {
    auto written = rewrite();
    if (!written) undo();
    return written;
  }
  bool missing = false;
  auto appended = append_lines(lines, records, &missing);
  if (!appended && missing) {
    undo();
    return begin_again();
  }
  if (!appended) {
    // What was appended may be half there, or there whole and not synced: the file is written
    // anew as memory holds it again, which leaves it whole.
    undo();
    (void)rewrite();
  }
  return appended;
}

std::expected<void, std::string> StoreHistory::note_held(const kovra::ChunkId& chunk,
                                                         std::optional<uint64_t> data_since) {
  return again_if_begun([&] { return note_held_once(chunk, data_since); });
}

std::expected<void, std::string> StoreHistory::note_held_once(const kovra::ChunkId& chunk,
                                                         std::optional<uint64_t> data_since) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(chunk);
  Entry e = it == entries_.end() ? Entry{} : it->second;
  if (!e.held) {
    e.held = true;
    e.data_since = data_since;
    e.shown_since.reset();
  } else if (!data_since) {
    e.data_since.reset();
  } else if (e.data_since) {
    e.data_since = std::min(*e.data_since, *data_since);
  }
  return save(chunk, e);
}

std::expected<void, std::string> StoreHistory::note_data_from(const kovra::ChunkId& chunk,
                                                              std::optional<uint64_t> source_since) {
  return again_if_begun([&] { return note_data_from_once(chunk, source_since); });
}

std::expected<void, std::string> StoreHistory::note_data_from_once(const kovra::ChunkId& chunk,
                                                              std::optional<uint64_t> source_since) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(chunk);
  Entry e = it == entries_.end() ? Entry{} : it->second;
  e.held = true;
  if (!source_since) {
    e.data_since.reset();
  } else if (e.data_since) {
    e.data_since = std::min(*e.data_since, *source_since);
  }
  return save(chunk, e);
}

std::expected<void, std::string> StoreHistory::note_keep_set(
    const std::vector<std::pair<kovra::ChunkId, uint64_t>>& named,
    const std::function<bool(const kovra::ChunkId&)>& on_disk) {
  return again_if_begun([&] { return note_keep_set_once(named, on_disk); });
}

std::expected<void, std::string> StoreHistory::note_keep_set_once(
    const std::vector<std::pair<kovra::ChunkId, uint64_t>>& named,
    const std::function<bool(const kovra::ChunkId&)>& on_disk) {
  if (named.empty()) return {};  // says nothing of membership (nothing is reclaimed on it either)
  // Every change the push makes goes to the file as one append and one sync. A session's first
  // write never waits for it (a chunk is recorded only at its first commit).
  std::vector<Change> changes;
  std::vector<kovra::ChunkId> unnamed;
  std::unordered_map<kovra::ChunkId, uint64_t> now(named.begin(), named.end());
  std::lock_guard lock(mu_);
  const bool first = !pushed_;
  for (const auto& [chunk, epoch] : now) {
    auto it = entries_.find(chunk);
    Entry e = it == entries_.end() ? Entry{} : it->second;
    if (e.named) continue;
    e.named = true;
    // Named from now on. A store that never held it is an empty replica for writes of this epoch
    // on, unless this is the history's first push: the chunk may then have been placed here before
    // the store began. One an activation showed empty at S before the keep-set named it (before
    // any keep-set reached the store, or while it did not name the chunk yet: the serving came
    // before the push) takes that record up when the push's epoch is no later than S: nothing was
    // flushed anywhere before S, and the store never held it since. A push of a later placement
    // drops the record: the store may have left the placement and come back meanwhile.
    if (!e.held) {
      if (e.shown_since && epoch <= *e.shown_since) {
        if (!e.member_since) e.member_since = epoch;
      } else {
        e.shown_since.reset();
        e.member_since.reset();
        if (!first) e.member_since = epoch;
      }
    }
    changes.emplace_back(chunk, e);
  }
  for (const auto& [chunk, e] : entries_) {
    if (e.named && !now.contains(chunk)) unnamed.push_back(chunk);
  }
  for (const auto& chunk : unnamed) {
    Entry e = entries_.at(chunk);
    e.named = false;
    e.member_since.reset();
    e.shown_since.reset();
    std::optional<Entry> keep;
    if (e.held && on_disk(chunk)) keep = e;
    changes.emplace_back(chunk, keep);
  }
  return save_all(changes, first);
}

std::expected<void, std::string> StoreHistory::note_shown_absent(const kovra::ChunkId& chunk, uint64_t epoch) {
  return again_if_begun([&] { return note_shown_absent_once(chunk, epoch); });
}

std::expected<void, std::string> StoreHistory::note_shown_absent_once(const kovra::ChunkId& chunk, uint64_t epoch) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(chunk);
  Entry e = it == entries_.end() ? Entry{} : it->second;
  // A copy this store held and lost is evidence that the chunk held data: it stays lost, whatever
  // the others say, until restored (or an operator accepts a restore).
  if (e.held) return {};
  if (e.shown_since && (e.member_since || (pushed_ && !e.named))) return {};  // shown already
  if (pushed_ && !e.named) {
    // Once a keep-set has reached the store, membership is the keep-set's to show: the record is
    // kept and taken up when a push names the chunk at an epoch no later than this one.
    e.shown_since = epoch;
    return save(chunk, e);
  }
  if (!e.member_since) e.member_since = epoch;
  e.shown_since = epoch;
  return save(chunk, e);
}

std::expected<void, std::string> StoreHistory::note_given_up(const kovra::ChunkId& chunk, uint64_t epoch) {
  return again_if_begun([&] { return note_given_up_once(chunk, epoch); });
}

std::expected<void, std::string> StoreHistory::note_given_up_once(const kovra::ChunkId& chunk, uint64_t epoch) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(chunk);
  Entry e = it == entries_.end() ? Entry{} : it->second;
  e.held = false;
  e.data_since.reset();
  e.member_since = epoch;
  e.shown_since = epoch;
  return save(chunk, e);
}

Absence StoreHistory::absence(const kovra::ChunkId& chunk) const {
  std::lock_guard lock(mu_);
  const std::string id = chunk.to_string();
  auto it = entries_.find(chunk);
  const Entry e = it == entries_.end() ? Entry{} : it->second;
  if (e.held) {
    return {Absence::Kind::Lost, 0, std::nullopt,
            fmt::format("holds no copy of chunk {}, which this store held (a lost copy: a replaced disk, a removed chunk "
                        "directory); it counts for nothing until restored from its peers",
                        id)};
  }
  if (e.member_since && (e.named || !pushed_)) {
    return {Absence::Kind::NeverHeld, *e.member_since, e.shown_since,
            fmt::format("holds no copy of chunk {} and never has since its keep-set named it at epoch {}{}", id,
                        *e.member_since,
                        e.shown_since ? fmt::format(" (no flush of it anywhere as of epoch {})", *e.shown_since)
                                      : std::string())};
  }
  if (e.named) {
    return {Absence::Kind::Unknown, 0, std::nullopt,
            fmt::format("holds no copy of chunk {}, which its keep-set named from the start of its store's history "
                        "({} store): a store here before it may have held the chunk; a restore from its peers makes "
                        "it a full replica",
                        id, adopted_ ? "an adopted" : "a new")};
  }
  if (pushed_) {
    return {Absence::Kind::NotNamed, 0, std::nullopt,
            fmt::format("holds no copy of chunk {}, and its keep-set does not name the chunk (a placement that names "
                        "this node, which it has not been told of yet)",
                        id)};
  }
  return {Absence::Kind::NoKeepSet, 0, std::nullopt,
          fmt::format("holds no copy of chunk {}, and no keep-set has reached it, so its store cannot show it was a "
                      "member of the chunk's placement",
                      id)};
}

std::optional<uint64_t> StoreHistory::data_since(const kovra::ChunkId& chunk) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(chunk);
  if (it == entries_.end() || !it->second.held) return kNothingCommitted;
  return it->second.data_since;
}

bool StoreHistory::pushed() const {
  std::lock_guard lock(mu_);
  return pushed_;
}

std::optional<StoreHistory::Entry> StoreHistory::entry(const kovra::ChunkId& chunk) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(chunk);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kovra::stor_node
