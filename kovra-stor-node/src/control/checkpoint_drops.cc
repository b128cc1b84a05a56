#include "kovra/stor_node/control/checkpoint_drops.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "kovra/base/fs.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/base/text.h"
#include "kovra/stor_node/net/log_limit.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

using kovra::stor_wire::SocketAddr;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kovra_stor_node::control";
// The first line of the saved list; every further line is one drop: "<peer> <chunk> <checkpoint>
// - [takes=<take>,...] [seen=<take>]" (the takes it covers; the copy seen after the delete). The
// fourth field held the moment of the delete in earlier versions, which is passed over when read;
// it is written as "-", which those versions read as a delete they cannot place in time, so that
// they too remove only by identity. Lines of the earliest versions have three or four fields only.
constexpr std::string_view kHeader = "kovra-stor-noded checkpoint drops v3";
constexpr std::array<std::string_view, 2> kOlderHeaders = {"kovra-stor-noded checkpoint drops v1",
                                                           "kovra-stor-noded checkpoint drops v2"};
// Unreadable lines of the saved list shown in its warning, and how much of each.
constexpr size_t kBadLinesShown = 3;
constexpr size_t kBadLineChars = 100;
// How long a list that could not be saved waits before it is saved again.
constexpr std::chrono::seconds kSaveAgainAfter{2};

// The next line of `text` from `at` (without its newline); `at` moves past it.
std::string_view next_line(std::string_view text, size_t& at) {
  const size_t end = std::min(text.find('\n', at), text.size());
  std::string_view line = text.substr(at, end - at);
  at = end + 1;
  return line;
}

// The fields of a saved line, or none when it has more than `most`.
std::optional<std::vector<std::string_view>> fields_of(std::string_view line, size_t most) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    if (at == line.size()) break;
    const size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    if (out.size() == most) return std::nullopt;
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// One saved line, or none when it cannot be read.
std::optional<CheckpointDrops::Drop> parse_line(std::string_view line) {
  auto fields = fields_of(line, 6);
  if (!fields || fields->size() < 3) return std::nullopt;
  auto addr = SocketAddr::parse((*fields)[0]);
  auto id = kovra::ChunkId::parse((*fields)[1]);
  auto cp = kovra::Uuid::parse((*fields)[2]);
  if (!addr || !id || !cp) return std::nullopt;
  CheckpointDrops::Drop drop{*addr, *id, *cp, {}, std::nullopt};
  bool had_takes = false, had_seen = false;
  for (size_t i = 4; i < fields->size(); ++i) {
    const std::string_view f = (*fields)[i];
    if (f.starts_with("takes=") && !had_takes) {
      had_takes = true;
      std::string_view list = f.substr(6);
      while (!list.empty()) {
        const size_t comma = std::min(list.find(','), list.size());
        auto take = parse_take(list.substr(0, comma));
        if (!take) return std::nullopt;
        if (drop.takes.size() < CheckpointDrops::kMaxTakes) drop.takes.push_back(*take);
        list.remove_prefix(std::min(comma + 1, list.size()));
      }
    } else if (f.starts_with("seen=") && !had_seen) {
      had_seen = true;
      drop.seen = parse_take(f.substr(5));
      if (!drop.seen) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return drop;
}

}  // namespace

CheckpointDrops::CheckpointDrops(fs::path store_dir, std::optional<SocketAddr> source, RepairLimits limits, Retry retry,
                                 std::shared_ptr<ChunkRegistry> registry)
    : store_dir_(std::move(store_dir)),
      source_(std::move(source)),
      limits_(limits),
      retry_(retry),
      registry_(std::move(registry)) {}

CheckpointDrops::Key CheckpointDrops::key_of(const Drop& drop) {
  return {drop.chunk, drop.checkpoint, drop.peer.to_string()};
}

std::expected<void, std::string> CheckpointDrops::load() {
  const auto path = store_dir_ / kCheckpointDropsFile;
  auto data = kovra::read_small_file(path, kMaxFileBytes);
  if (!data && data.error().kind() != kovra::SmallFileError::Missing) {
    return std::unexpected(fmt::format(
        "checkpoint drops file {}: {}; this node keeps there the checkpoint copies its peers still have to drop. Move "
        "it away and start again (the drops it names are then not asked again: delete their checkpoints again)",
        path.string(), data.error().message()));
  }
  std::map<Key, Entry> loaded;
  uint64_t bad = 0, left_out = 0;
  std::string shown;  // the first unreadable lines
  if (data) {
    const std::string_view text = *data;
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
      const std::string_view line = next_line(text, at);
      if (first) {
        first = false;
        if (line == kHeader || std::ranges::find(kOlderHeaders, line) != kOlderHeaders.end()) continue;
      }
      if (blank(line)) continue;
      std::optional<Drop> drop = parse_line(line);
      if (!drop) {
        if (bad++ < kBadLinesShown) {
          if (!shown.empty()) shown += ", ";
          const std::string readable = kovra::text::utf8_lossy(line);
          shown += kovra::text::quoted(kovra::text::first_chars(readable, kBadLineChars));
        }
        continue;
      }
      if (loaded.size() >= kMaxDrops && !loaded.contains(key_of(*drop))) {
        ++left_out;  // the rest are still looked at, for the count
        continue;
      }
      loaded.emplace(key_of(*drop), Entry{.drop = *drop});
    }
  }
  if (bad > 0) {
    kovra::tracing::warn(kTarget, "skipped the unreadable lines of the saved checkpoint drops",
                         {{"file", path.string()}, {"skipped", bad}, {"first", shown}});
  }
  if (left_out > 0) {
    kovra::tracing::warn(kTarget,
                         "the saved checkpoint drops hold more than this node keeps; those past the limit are not "
                         "asked again: list the checkpoints on the peers and delete again those still listed",
                         {{"file", path.string()}, {"left_out", left_out}, {"max", static_cast<uint64_t>(kMaxDrops)}});
  }
  {
    std::lock_guard lock(mu_);
    entries_ = std::move(loaded);
    woken_ = true;
  }
  changed_.notify_all();
  return {};
}

void CheckpointDrops::remove_stale_saves() {
  std::lock_guard lock(mu_);  // no save of this process runs meanwhile
  const auto path = store_dir_ / kCheckpointDropsFile;
  auto removed = kovra::remove_replace_leftovers(path);
  if (!removed) {
    kovra::tracing::warn(kTarget, "cannot remove the temporary files of interrupted saves of the checkpoint drops",
                         {{"file", removed.error().path.string()}, {"error", removed.error().message()}});
  } else if (*removed > 0) {
    kovra::tracing::info(kTarget, "removed the temporary files of interrupted saves of the checkpoint drops",
                         {{"file", path.string()}, {"removed", static_cast<uint64_t>(*removed)}});
  }
}

std::expected<void, std::string> CheckpointDrops::save() {
  std::string text(kHeader);
  text += '\n';
  for (const auto& [key, entry] : entries_) {
    if (entry.finished) continue;
    const Drop& d = entry.drop;
    text += fmt::format("{} {} {} -", d.peer.to_string(), d.chunk.to_string(), d.checkpoint.to_simple());
    for (size_t i = 0; i < d.takes.size(); ++i) {
      text += i == 0 ? " takes=" : ",";
      text += to_text(d.takes[i]);
    }
    if (d.seen) text += " seen=" + to_text(*d.seen);
    text += '\n';
  }
  const auto path = store_dir_ / kCheckpointDropsFile;
  if (auto saved = kovra::atomic_replace(path, text, {.mode = 0600}); !saved) {
    static LogLimit limit;
    if (auto held = limit.admit()) {
      kovra::tracing::error(kTarget,
                            "cannot save the checkpoint drops still to be done; saving again shortly (a restart "
                            "meanwhile finds the list as it was last saved)",
                            {{"file", path.string()}, {"error", saved.error().message()}, {"suppressed", *held}});
    }
    save_again_ = Clock::now() + kSaveAgainAfter;
    woken_ = true;
    changed_.notify_all();
    return std::unexpected(saved.error().message());
  }
  if (save_again_) {
    kovra::tracing::info(kTarget, "saved the checkpoint drops still to be done again", {{"file", path.string()}});
    save_again_.reset();
  }
  return {};
}

void CheckpointDrops::set_peers(const Peers& peers) {
  std::vector<std::pair<Drop, std::string>> given_up;
  {
    std::lock_guard lock(mu_);
    peers_ = peers;
    bool changed = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Drop& drop = it->second.drop;
      auto named = peers.find(drop.chunk);
      std::optional<SocketAddr> now;
      if (named != peers.end()) {
        if (std::ranges::find(named->second, drop.peer) != named->second.end()) {
          now = drop.peer;
        } else {
          auto same_host = std::ranges::find_if(named->second,
                                                [&](const SocketAddr& a) { return a.host() == drop.peer.host(); });
          if (same_host != named->second.end()) now = *same_host;
        }
      }
      if ((now && *now == drop.peer) || it->second.finished) {
        ++it;
        continue;
      }
      changed = true;
      Entry entry = std::move(it->second);
      it = entries_.erase(it);
      if (!now) {
        given_up.emplace_back(entry.drop, named == peers.end() ? "the keep-set no longer names the chunk"
                                                              : "the keep-set no longer names the peer as a replica "
                                                                "of the chunk");
        continue;
      }
      // The same host on another port: asked there from now on. A try under way asks the old
      // port; its outcome no longer counts.
      entry.drop.peer = *now;
      entry.due = {};
      entry.trying = 0;
      entries_.insert_or_assign(key_of(entry.drop), std::move(entry));
    }
    if (changed) (void)save();
    woken_ = true;
  }
  changed_.notify_all();
  for (const auto& [drop, why] : given_up) {
    kovra::tracing::warn(kTarget, "no longer asking a peer to drop its copy of a checkpoint",
                         {{"peer", drop.peer.to_string()}, {"chunk", drop.chunk.to_string()},
                          {"checkpoint", drop.checkpoint.to_simple()}, {"reason", why}});
  }
}

std::vector<CheckpointDrops::NotDone> CheckpointDrops::add(const std::vector<Drop>& drops) {
  std::vector<NotDone> refused;
  size_t full = 0;
  {
    std::lock_guard lock(mu_);
    std::vector<Key> added;
    // Its caller asks for it at once (try_now): the retry loop leaves it until that try is due.
    const auto due = Clock::now() + retry_.first;
    bool updated = false;
    for (const Drop& drop : drops) {
      const Key key = key_of(drop);
      auto it = entries_.find(key);
      if (it != entries_.end()) {
        // A later delete of the same copy: what it knows joins what the earlier ones knew (every
        // take they cover comes before it too), and the copy has not been seen since it.
        Entry& e = it->second;
        for (const TakeId& t : drop.takes) learn(e.drop.takes, t);
        e.drop.seen.reset();
        e.finished.reset();
        ++e.version;
        e.due = due;
        e.failures = 0;
        updated = true;
        continue;
      }
      if (entries_.size() >= kMaxDrops) {
        ++full;
        refused.push_back({drop,
                           fmt::format("this node already has {} checkpoint drops to do, so it does not keep this one",
                                       kMaxDrops),
                           false});
        continue;
      }
      Entry entry{.drop = drop, .due = due};
      entry.drop.seen.reset();
      if (entry.drop.takes.size() > kMaxTakes) entry.drop.takes.resize(kMaxTakes);
      entries_.emplace(key, std::move(entry));
      added.push_back(key);
    }
    if (added.empty() && updated) (void)save();
    if (!added.empty()) {
      if (auto saved = save(); !saved) {
        // Not saved, not promised: a restart would forget them.
        for (const auto& key : added) {
          auto it = entries_.find(key);
          refused.push_back({it->second.drop,
                             fmt::format("this node cannot save its list of checkpoint drops to ask again ({}), so it "
                                         "does not keep this one",
                                         saved.error()),
                             false});
          entries_.erase(it);
        }
      }
    }
  }
  if (full > 0) {
    kovra::tracing::error(kTarget, "the list of checkpoint drops still to be done is full; copies stay on their peers",
                          {{"not_kept", static_cast<uint64_t>(full)}, {"max", static_cast<uint64_t>(kMaxDrops)}});
  }
  return refused;
}

bool CheckpointDrops::learn(std::vector<TakeId>& takes, const TakeId& take, const Drop* of) {
  if (std::ranges::find(takes, take) != takes.end()) return false;
  // Full: one from the middle gives way (the oldest and the newest are the likeliest copies).
  if (takes.size() >= kMaxTakes) {
    const TakeId forgotten = takes[kMaxTakes / 2];
    takes.erase(takes.begin() + kMaxTakes / 2);
    static LogLimit limit;
    if (auto held = limit.admit()) {
      kovra::tracing::warn(kTarget,
                           "a checkpoint drop knows too many takes and forgets one its delete covers; a copy of that "
                           "take stays where it is found: delete the checkpoint again",
                           {{"peer", of ? of->peer.to_string() : std::string("-")},
                            {"chunk", of ? of->chunk.to_string() : std::string("-")},
                            {"checkpoint", of ? of->checkpoint.to_simple() : std::string("-")},
                            {"take", to_text(forgotten)}, {"max", static_cast<uint64_t>(kMaxTakes)},
                            {"suppressed", *held}});
    }
  }
  takes.push_back(take);
  return true;
}

std::optional<CheckpointDrops::Outcome> CheckpointDrops::name_flush_takes(RepairConn& conn, const Drop& drop) {
  using Kind = Outcome::Kind;
  for (const TakeId& take : drop.takes) {
    if (take.kind != TakeId::Kind::Flush) continue;
    auto answer = conn.ask_copy(drop.chunk, drop.checkpoint, take);
    if (!answer) {
      return Outcome{Kind::Failed, fmt::format("the exchange failed: {}", answer.error().message()), true};
    }
    if (answer->refused) return Outcome{Kind::Failed, fmt::format("it refused: {}", *answer->refused)};
    if (answer->copy) {
      // A copy appeared meanwhile (a late flush of another take, or a take made after the
      // delete): asked again, when what it is is looked at afresh.
      return Outcome{Kind::Failed,
                     fmt::format("a copy (take {}) appeared while it was told which takes the delete covers; asking "
                                 "again later",
                                 to_text(*answer->copy))};
    }
  }
  return std::nullopt;
}

bool CheckpointDrops::known_covered(const Drop& drop, const TakeId& take) const {
  {
    std::lock_guard lock(mu_);
    if (auto e = entries_.find(key_of(drop));
        e != entries_.end() && std::ranges::find(e->second.drop.takes, take) != e->second.drop.takes.end()) {
      return true;
    }
  }
  if (take.kind != TakeId::Kind::Flush || !registry_) return false;
  auto deleted = registry_->deleted_takes();
  return deleted && deleted->covers(drop.chunk, drop.checkpoint, take);
}

CheckpointDrops::Outcome CheckpointDrops::ask_one(RepairConn& conn, const Asked& asked) {
  using Kind = Outcome::Kind;
  const Drop& drop = asked.drop;
  auto exchange_failed = [](const NetError& e) {
    std::string why = fmt::format("the exchange failed: {}", e.message());
    if (why.find("closed without a reply") != std::string::npos) {
      why += " (a node of an older version does so: update it)";
    }
    return Outcome{Kind::Failed, std::move(why), true};
  };
  auto answer = conn.ask_copy(drop.chunk, drop.checkpoint, std::nullopt);
  if (!answer) return exchange_failed(answer.error());
  if (answer->refused) return {Kind::Failed, fmt::format("it refused: {}", *answer->refused)};
  if (!answer->copy) {
    // No copy: the peer still learns which flushes' takes the delete covers, should one arrive.
    if (auto told = name_flush_takes(conn, drop)) return *told;
    return {Kind::Dropped, {}};
  }
  const TakeId take = *answer->copy;
  Outcome out;
  out.seen = take;
  // Whether the delete covers this take (see Takes in the header): by identity alone.
  if (take.kind == TakeId::Kind::Unfinished || asked.at_delete ||
      std::ranges::find(drop.takes, take) != drop.takes.end() || known_covered(drop, take)) {
    out.covered = true;
  } else if (drop.seen && *drop.seen != take) {
    out.kind = Kind::LaterTake;
    out.why = fmt::format("its copy is take {}, made after take {} that it held when asked after the delete, and stays",
                          to_text(take), to_text(*drop.seen));
    return out;
  } else {
    out.kind = Kind::Kept;
    out.why = fmt::format(
        "its copy is take {}, which no take this delete knows of names (a take made after the delete, or one this "
        "node never saw), so it stays",
        to_text(take));
    return out;
  }
  // Covered. A flush's take the drop did not name is that take on every replica: this node's and
  // the other peers' part of it is recorded before this copy goes.
  if (take.kind == TakeId::Kind::Flush && std::ranges::find(drop.takes, take) == drop.takes.end()) {
    if (auto not_recorded = cover(drop, take)) {
      out.kind = Kind::Failed;
      out.why = fmt::format("this node cannot record that the delete covers take {} on every replica ({}); asking "
                            "again later",
                            to_text(take), *not_recorded);
      return out;
    }
  }
  // Dropped only if it is still that take.
  auto dropped = conn.ask_copy(drop.chunk, drop.checkpoint, take);
  if (!dropped) {
    Outcome failed = exchange_failed(dropped.error());
    failed.seen = out.seen;
    failed.covered = true;
    return failed;
  }
  if (dropped->refused) {
    out.kind = Kind::Failed;
    out.why = fmt::format("it refused: {}", *dropped->refused);
    return out;
  }
  if (!dropped->copy) {
    // Gone; the peer also learns the other flushes' takes the delete covers.
    if (auto told = name_flush_takes(conn, drop)) {
      Outcome failed = *told;
      failed.seen = out.seen;
      failed.covered = true;
      return failed;
    }
    out.kind = Kind::Dropped;
    return out;
  }
  out.kind = Kind::LaterTake;
  out.why = fmt::format("its copy was taken again (take {}, after take {}) while it was asked to drop it, and stays",
                        to_text(*dropped->copy), to_text(take));
  return out;
}

std::optional<std::string> CheckpointDrops::cover(const Drop& drop, const TakeId& take) {
  // This node first: a kill after the list is saved would leave this node's part undone, while one
  // before it leaves the peer's copy to show the take again.
  if (registry_) {
    auto deleted = registry_->deleted_takes();
    if (!deleted) return std::string("this node has not started serving its store yet");
    if (auto remembered = deleted->remember(drop.chunk, drop.checkpoint, take); !remembered) return remembered.error();
    (void)drop_own_copy(drop.chunk, drop.checkpoint, take);
  }
  std::lock_guard lock(mu_);
  bool changed = false;
  std::vector<SocketAddr> listed;
  for (auto& [key, entry] : entries_) {
    if (entry.drop.chunk != drop.chunk || entry.drop.checkpoint != drop.checkpoint || entry.finished) continue;
    listed.push_back(entry.drop.peer);
    changed |= learn(entry.drop.takes, take, &entry.drop);
  }
  // The chunk's other peers whose drops are done, listed again for this take alone.
  std::vector<SocketAddr> peers;
  if (auto named = peers_.find(drop.chunk); named != peers_.end()) peers = named->second;
  if (std::ranges::find(peers, drop.peer) == peers.end()) peers.push_back(drop.peer);
  for (const SocketAddr& peer : peers) {
    if (std::ranges::find(listed, peer) != listed.end()) continue;
    Drop again{peer, drop.chunk, drop.checkpoint, {take}, std::nullopt};
    auto it = entries_.find(key_of(again));
    if (it != entries_.end()) {
      // Done, and kept only until its tries end: it starts again.
      it->second = Entry{.drop = again, .version = it->second.version + 1, .trying = it->second.trying};
    } else if (entries_.size() < kMaxDrops) {
      entries_.emplace(key_of(again), Entry{.drop = again});
    } else {
      return fmt::format("the list of checkpoint drops is full ({}), so peer {} could not be listed to drop it",
                         kMaxDrops, peer.to_string());
    }
    changed = true;
  }
  if (changed) {
    if (auto saved = save(); !saved) return fmt::format("cannot save the list of checkpoint drops: {}", saved.error());
    woken_ = true;
    changed_.notify_all();
  }
  return std::nullopt;
}

bool CheckpointDrops::drop_own_copy(const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint, const TakeId& take) {
  if (!registry_) return true;
  auto left = drop_own_copy_if_take(store_dir_, *registry_, chunk, checkpoint, take);
  std::lock_guard lock(mu_);
  auto pending = std::ranges::find_if(own_, [&](const OwnCopy& o) {
    return o.chunk == chunk && o.checkpoint == checkpoint && o.take == take;
  });
  if (left) {
    if (pending != own_.end()) own_.erase(pending);
    return true;
  }
  if (pending == own_.end()) {
    if (own_.size() >= kMaxDrops) {
      kovra::tracing::warn(kTarget,
                           "this node cannot keep asking itself to drop its copy of a checkpoint that a delete "
                           "covers; it stays: delete the checkpoint again",
                           {{"chunk", chunk.to_string()}, {"checkpoint", checkpoint.to_simple()},
                            {"take", to_text(take)}, {"error", left.error()}});
      return false;
    }
    pending = own_.insert(own_.end(), OwnCopy{chunk, checkpoint, take});
  }
  ++pending->failures;
  const auto shift = std::min<uint32_t>(pending->failures - 1, 20);
  pending->due = Clock::now() + std::min<std::chrono::milliseconds>(retry_.first * (int64_t{1} << shift), retry_.max);
  static LogLimit limit;
  if (auto held = limit.admit()) {
    kovra::tracing::warn(kTarget,
                         "this node's copy of a checkpoint is a take a delete covers, and stays for now; trying again "
                         "later",
                         {{"chunk", chunk.to_string()}, {"checkpoint", checkpoint.to_simple()}, {"take", to_text(take)},
                          {"error", left.error()}, {"suppressed", *held}});
  }
  woken_ = true;
  changed_.notify_all();
  return false;
}

void CheckpointDrops::drop_own_copies(bool sweep) {
  if (!registry_) return;
  std::vector<OwnCopy> due;
  if (sweep) {
    // A kill after a take was remembered and before this node's copy of it went.
    if (auto deleted = registry_->deleted_takes()) {
      for (const auto& t : deleted->all()) due.push_back({t.chunk, t.checkpoint, t.take});
    }
  } else {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (const OwnCopy& o : own_) {
      if (o.due <= now) due.push_back(o);
    }
  }
  for (const OwnCopy& o : due) {
    if (sweep) {
      // Only what is there: most remembered takes left no copy here.
      const CheckpointState state = checkpoint_on_disk(find_checkpoint_dir(store_dir_, o.chunk, o.checkpoint));
      if (!state.take || state.take->id != o.take) continue;
    }
    (void)drop_own_copy(o.chunk, o.checkpoint, o.take);
  }
}

CheckpointDrops::Outcomes CheckpointDrops::ask(const SocketAddr& peer, const std::vector<Asked>& asked,
                                               std::stop_token stop, const Wanted& wanted) {
  Outcomes out(asked.size());
  auto conn = RepairConn::connect(peer, limits_, source_, stop);
  if (!conn) {
    std::string why = fmt::format("cannot reach it: {}", conn.error().message());
    for (auto& o : out) o = {Outcome::Kind::Failed, why};
    return out;
  }
  std::stop_callback interrupt(stop, [&conn] { conn->interrupt(); });
  for (size_t i = 0; i < asked.size(); ++i) {
    if (!wanted(asked[i])) {
      out[i] = {Outcome::Kind::Failed, "not asked: another try finished it meanwhile"};
      continue;
    }
    out[i] = ask_one(*conn, asked[i]);
    if (out[i].broken) {
      // The connection is of no further use: the rest are not asked this time.
      for (size_t j = i + 1; j < asked.size(); ++j) out[j] = {Outcome::Kind::Failed, out[i].why, true};
      break;
    }
  }
  return out;
}

std::vector<CheckpointDrops::Outcomes> CheckpointDrops::ask_all(const ByPeer& by_peer, std::stop_token stop,
                                                                const Wanted& wanted) {
  std::vector<Outcomes> out;
  out.reserve(by_peer.size());
  const auto limit = limits_.connect + limits_.io;
  for (const auto& [peer, asked] : by_peer) {
    out.emplace_back(asked.size(),
                     Outcome{Outcome::Kind::Failed, fmt::format("not asked within this try's {} ms (other peers were "
                                                                "slow to answer)",
                                                                limit.count())});
  }
  if (by_peer.empty()) return out;
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0, done = 0;
  // Each asker takes the next peer not yet taken, until none is left or the try is stopped.
  auto asker = [&](std::stop_token token) {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu);
        if (next == by_peer.size() || token.stop_requested()) return;
        i = next++;
      }
      Outcomes outcomes = ask(by_peer[i].first, by_peer[i].second, token, wanted);
      {
        std::lock_guard lock(mu);
        out[i] = std::move(outcomes);
        ++done;
      }
      cv.notify_all();
    }
  };
  kovra::sync::TaskGroup askers;  // joined before return
  std::stop_callback forward(stop, [&] {
    askers.request_stop();
    { std::lock_guard lock(mu); }  // the waiter below is waiting, or has not looked yet
    cv.notify_all();
  });
  size_t started = 0;
  for (size_t i = 0; i < std::min(by_peer.size(), kMaxAskers); ++i) {
    if (!askers.spawn("kovra-stor-drop", asker)) break;
    ++started;
  }
  if (started == 0) {
    asker(askers.stop_token());  // no thread to be had: the peers one after another
  } else {
    std::unique_lock lock(mu);
    cv.wait_until(lock, std::chrono::steady_clock::now() + limit,
                  [&] { return done == by_peer.size() || askers.stop_requested(); });
  }
  askers.stop_and_join();  // what is still under way ends now
  // A peer whose asker ended before it was done reports the bound (above); one that had begun
  // reports what it has.
  return out;
}

CheckpointDrops::Outcome CheckpointDrops::record(const Asked& asked, Outcome outcome, bool by_run, bool& changed) {
  using Kind = Outcome::Kind;
  auto it = entries_.find(key_of(asked.drop));
  if (it == entries_.end() || asked.version == 0) return outcome;  // not on the list
  Entry& entry = it->second;
  const Drop& drop = entry.drop;
  if (entry.trying > 0) --entry.trying;
  // A take found covered stays covered, whatever delete came since: it came before that too.
  if (outcome.covered && outcome.seen) changed |= learn(entry.drop.takes, *outcome.seen);
  auto finish_if_idle = [&] {
    if (entry.trying == 0) entries_.erase(it);
  };
  if (entry.finished) {
    // Another try ended the drop meanwhile: one that began after the delete this try belongs to
    // (its version was at least this try's), so what it found holds for this try's delete too.
    Outcome verdict = outcome.kind == Kind::Failed ? *entry.finished : outcome;
    finish_if_idle();
    return verdict;
  }
  if (asked.version != entry.version) {
    // A later delete listed the copy while this try was under way: what this try saw may come
    // before that delete, whose own try answers for it.
    return outcome;
  }
  if ((outcome.kind == Kind::Kept || outcome.kind == Kind::LaterTake) && outcome.seen &&
      (std::ranges::find(entry.drop.takes, *outcome.seen) != entry.drop.takes.end() ||
       (outcome.seen->kind == TakeId::Kind::Flush && registry_ && [&] {
         auto deleted = registry_->deleted_takes();
         return deleted && deleted->covers(drop.chunk, drop.checkpoint, *outcome.seen);
       }()))) {
    // The copy's take was learned covered while this try was under way (another peer answered
    // it): asked again at once, when it goes.
    entry.due = Clock::now();
    woken_ = true;
    return Outcome{Kind::Failed, fmt::format("asked again: its copy (take {}) was found meanwhile to be a take the "
                                             "delete covers",
                                             to_text(*outcome.seen))};
  }
  if (outcome.seen && entry.drop.seen != outcome.seen) {
    entry.drop.seen = outcome.seen;
    changed = true;
  }
  if (outcome.kind == Kind::Dropped) {
    // A flush's take learned while this try was under way, which it did not name: asked again at
    // once, to name it.
    const bool unnamed = std::ranges::any_of(entry.drop.takes, [&](const TakeId& t) {
      return t.kind == TakeId::Kind::Flush && std::ranges::find(asked.drop.takes, t) == asked.drop.takes.end();
    });
    if (unnamed) {
      entry.due = Clock::now();
      woken_ = true;
      return Outcome{Kind::Failed, "asked again to name a flush's take the delete was found to cover meanwhile"};
    }
  }
  switch (outcome.kind) {
    case Kind::Dropped:
      if (by_run) {
        kovra::tracing::info(kTarget, "a peer replica dropped its copy of the checkpoint when asked again",
                             {{"peer", drop.peer.to_string()}, {"chunk", drop.chunk.to_string()},
                              {"checkpoint", drop.checkpoint.to_simple()},
                              {"take", outcome.seen ? to_text(*outcome.seen) : std::string("-")},
                              {"tries", uint64_t{entry.failures} + 1}});
      }
      break;
    case Kind::LaterTake:
      kovra::tracing::info(kTarget,
                           "no longer asking a peer to drop its copy of a checkpoint: it is a take made after the "
                           "delete",
                           {{"peer", drop.peer.to_string()}, {"chunk", drop.chunk.to_string()},
                            {"checkpoint", drop.checkpoint.to_simple()}, {"reason", outcome.why}});
      break;
    case Kind::Kept:
      // Said once: the drop ends here, and nothing asks about this copy again.
      kovra::tracing::warn(
          kTarget,
          "a peer's copy of a deleted checkpoint is a take this node cannot show the delete covers, and stays; no "
          "longer asking about it: if nobody took the checkpoint again, delete it again on this node, which removes "
          "the copy the peer then holds",
          {{"peer", drop.peer.to_string()}, {"chunk", drop.chunk.to_string()},
           {"checkpoint", drop.checkpoint.to_simple()},
           {"take", outcome.seen ? to_text(*outcome.seen) : std::string("-")}, {"reason", outcome.why}});
      break;
    case Kind::Failed: {
      ++entry.failures;
      const auto shift = std::min<uint32_t>(entry.failures - 1, 20);
      const auto wait = std::min<std::chrono::milliseconds>(retry_.first * (int64_t{1} << shift), retry_.max);
      entry.due = Clock::now() + wait;
      if (by_run) {
        static LogLimit failed_limit;
        if (auto held = failed_limit.admit()) {
          kovra::tracing::warn(kTarget, "a peer replica still keeps its copy of the checkpoint; asking again later",
                               {{"peer", drop.peer.to_string()}, {"chunk", drop.chunk.to_string()},
                                {"checkpoint", drop.checkpoint.to_simple()}, {"error", outcome.why},
                                {"tries", uint64_t{entry.failures}},
                                {"next_in_ms", static_cast<uint64_t>(wait.count())}, {"suppressed", *held}});
        }
      }
      return outcome;
    }
  }
  entry.finished = outcome;
  changed = true;
  finish_if_idle();
  return outcome;
}

std::vector<CheckpointDrops::NotDone> CheckpointDrops::try_now(const std::vector<Drop>& drops, std::stop_token stop) {
  using Kind = Outcome::Kind;
  // Rounds of one delete: the first asks its drops; a later one asks again, at once, the drops of
  // the same copies that a take learned meanwhile left to be asked (see the header).
  constexpr int kRounds = 3;
  // Each drop once, grouped by peer, in the order the peers first appear; each as the list has it
  // now (one the list could not keep is asked this once, as given).
  ByPeer by_peer;
  std::set<std::pair<kovra::ChunkId, kovra::Uuid>> copies;
  {
    std::lock_guard lock(mu_);
    for (const Drop& drop : drops) {
      copies.insert({drop.chunk, drop.checkpoint});
      auto it = std::ranges::find_if(by_peer, [&](const auto& p) { return p.first == drop.peer; });
      if (it == by_peer.end()) it = by_peer.insert(by_peer.end(), {drop.peer, {}});
      if (std::ranges::find_if(it->second, [&](const Asked& a) { return a.drop == drop; }) != it->second.end()) {
        continue;
      }
      Asked asked{drop, 0, true};
      if (auto e = entries_.find(key_of(drop)); e != entries_.end()) {
        ++e->second.trying;
        asked.drop = e->second.drop;
        asked.version = e->second.version;
      }
      it->second.push_back(std::move(asked));
    }
  }
  // The latest finding of each drop asked: those not done, answered in the order they were first
  // asked.
  std::map<Key, NotDone> not_done;
  std::vector<Key> order_asked;
  std::set<Key> seen_keys;
  auto note_asked = [&](const Key& key) {
    if (seen_keys.insert(key).second) order_asked.push_back(key);
  };
  for (const auto& [peer, asked] : by_peer) {
    for (const Asked& a : asked) note_asked(key_of(a.drop));
  }
  for (int round = 0; round < kRounds && !by_peer.empty(); ++round) {
    const std::vector<Outcomes> outcomes = ask_all(by_peer, stop, [](const Asked&) { return true; });
    {
      std::lock_guard lock(mu_);
      bool changed = false;
      for (size_t p = 0; p < by_peer.size(); ++p) {
        for (size_t i = 0; i < by_peer[p].second.size(); ++i) {
          const Asked& asked = by_peer[p].second[i];
          const Outcome verdict = record(asked, outcomes[p][i], false, changed);
          const Key key = key_of(asked.drop);
          if (verdict.kind == Kind::Dropped) {
            not_done.erase(key);
            continue;
          }
          note_asked(key);
          const bool listed = [&] {
            auto e = entries_.find(key);
            return e != entries_.end() && !e->second.finished;
          }();
          not_done.insert_or_assign(
              key, verdict.kind == Kind::LaterTake ? NotDone{asked.drop, verdict.why, false, true}
                                                   : NotDone{asked.drop, verdict.why,
                                                             listed && verdict.kind == Kind::Failed});
        }
      }
      if (changed) (void)save();
      woken_ = true;  // the back-off of those not done starts now
      by_peer.clear();
      if (round + 1 < kRounds) {
        const auto now = Clock::now();
        for (auto& [key, entry] : entries_) {
          if (entry.finished || entry.trying > 0 || entry.due > now ||
              !copies.contains({entry.drop.chunk, entry.drop.checkpoint})) {
            continue;
          }
          auto it = std::ranges::find_if(by_peer, [&](const auto& p) { return p.first == entry.drop.peer; });
          if (it == by_peer.end()) it = by_peer.insert(by_peer.end(), {entry.drop.peer, {}});
          it->second.push_back(Asked{entry.drop, entry.version, true});
          ++entry.trying;
        }
      }
    }
    changed_.notify_all();
  }
  {
    // Drops of these copies that a learned take listed, or left to be asked again, after the last
    // round: not done yet.
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : entries_) {
      if (entry.finished || not_done.contains(key) || !copies.contains({entry.drop.chunk, entry.drop.checkpoint})) {
        continue;
      }
      not_done.emplace(key, NotDone{entry.drop, "asked again to name a flush's take the delete was found to cover"});
      note_asked(key);
    }
  }
  std::vector<NotDone> out;
  out.reserve(not_done.size());
  for (const Key& key : order_asked) {
    if (auto it = not_done.find(key); it != not_done.end()) {
      out.push_back(std::move(it->second));
      not_done.erase(it);
    }
  }
  return out;
}

void CheckpointDrops::run(std::stop_token stop) {
  // This node's copies of takes it remembered as deleted that a kill kept it from dropping.
  drop_own_copies(true);
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    // A list that could not be saved is saved again, until that succeeds.
    if (save_again_ && *save_again_ <= now) (void)save();
    auto next = save_again_.value_or(Clock::time_point::max());
    if (std::ranges::any_of(own_, [&](const OwnCopy& o) { return o.due <= now; })) {
      lock.unlock();
      drop_own_copies(false);
      lock.lock();
      continue;
    }
    for (const OwnCopy& o : own_) next = std::min(next, o.due);
    ByPeer due;
    for (auto& [key, entry] : entries_) {
      if (entry.trying > 0 || entry.finished) continue;
      if (entry.due > now) {
        next = std::min(next, entry.due);
        continue;
      }
      auto it = std::ranges::find_if(due, [&](const auto& p) { return p.first == entry.drop.peer; });
      if (it == due.end()) it = due.insert(due.end(), {entry.drop.peer, {}});
      it->second.push_back(Asked{entry.drop, entry.version, false});
      ++entry.trying;
    }
    if (due.empty()) {
      woken_ = false;
      if (next == Clock::time_point::max()) {
        changed_.wait(lock, stop, [&] { return woken_; });
      } else {
        changed_.wait_until(lock, stop, next, [&] { return woken_; });
      }
      continue;
    }
    lock.unlock();
    const std::vector<Outcomes> outcomes = ask_all(due, stop, [this](const Asked& asked) {
      std::lock_guard guard(mu_);
      auto e = entries_.find(key_of(asked.drop));
      return e != entries_.end() && !e->second.finished;
    });
    lock.lock();
    bool changed = false;
    for (size_t p = 0; p < due.size(); ++p) {
      for (size_t i = 0; i < due[p].second.size(); ++i) (void)record(due[p].second[i], outcomes[p][i], true, changed);
    }
    if (changed) (void)save();
  }
}

std::vector<CheckpointDrops::Drop> CheckpointDrops::pending_locked() const {
  std::vector<Drop> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    if (!entry.finished) out.push_back(entry.drop);
  }
  return out;
}

std::vector<CheckpointDrops::Drop> CheckpointDrops::pending() const {
  std::lock_guard lock(mu_);
  return pending_locked();
}

}  // namespace kovra::stor_node
