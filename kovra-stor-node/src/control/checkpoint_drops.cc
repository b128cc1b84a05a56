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
// <decided>" (the moment its delete was decided, registry/checkpoint.h). A line of the first
// version has no moment.
constexpr std::string_view kHeader = "kovra-stor-noded checkpoint drops v2";
constexpr std::string_view kHeaderV1 = "kovra-stor-noded checkpoint drops v1";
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

// The fields of a saved line (three or four), or none when it has another number of fields.
std::optional<std::vector<std::string_view>> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    if (at == line.size()) break;
    const size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    if (out.size() == 4) return std::nullopt;
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  if (out.size() < 3) return std::nullopt;
  return out;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

CheckpointDrops::CheckpointDrops(fs::path store_dir, std::optional<SocketAddr> source, RepairLimits limits, Retry retry)
    : store_dir_(std::move(store_dir)), source_(std::move(source)), limits_(limits), retry_(retry) {}

std::string CheckpointDrops::key_of(const Drop& drop) {
  return fmt::format("{} {} {}", drop.peer.to_string(), drop.chunk.to_string(), drop.checkpoint.to_simple());
}

bool CheckpointDrops::taken_before(std::chrono::microseconds taken_ago,
                                   std::optional<std::chrono::microseconds> decided_ago) {
  if (!decided_ago) return false;
  return taken_ago > *decided_ago + *decided_ago / kRateSlack;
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
  std::map<std::string, Entry> loaded;
  uint64_t bad = 0;
  std::string shown;  // the first unreadable lines
  if (data) {
    const std::string_view text = *data;
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
      const std::string_view line = next_line(text, at);
      if (first) {
        first = false;
        if (line == kHeader || line == kHeaderV1) continue;
      }
      if (blank(line)) continue;
      std::optional<Drop> drop;
      if (auto fields = fields_of(line)) {
        auto addr = SocketAddr::parse((*fields)[0]);
        auto id = kovra::ChunkId::parse((*fields)[1]);
        auto cp = kovra::Uuid::parse((*fields)[2]);
        std::optional<HostInstant> decided;
        const bool dated = fields->size() == 4;
        if (dated) decided = parse_instant((*fields)[3]);
        if (addr && id && cp && (!dated || decided)) drop = Drop{*addr, *id, *cp, decided};
      }
      if (!drop) {
        if (bad++ < kBadLinesShown) {
          if (!shown.empty()) shown += ", ";
          const std::string readable = kovra::text::utf8_lossy(line);
          shown += kovra::text::quoted(kovra::text::first_chars(readable, kBadLineChars));
        }
        continue;
      }
      if (loaded.size() >= kMaxDrops) continue;  // the rest are still looked at, for the count
      loaded.emplace(key_of(*drop), Entry{.drop = *drop});
    }
  }
  if (bad > 0) {
    kovra::tracing::warn(kTarget, "skipped the unreadable lines of the saved checkpoint drops",
                         {{"file", path.string()}, {"skipped", bad}, {"first", shown}});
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
    text += key;
    if (entry.drop.decided) {
      text += ' ';
      text += to_text(*entry.drop.decided);
    }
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
      if (now && *now == drop.peer) {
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
      // The same host on another port: asked there from now on.
      entry.drop.peer = *now;
      entry.due = {};
      entry.trying = 0;  // a try under way asks the old port; its outcome no longer counts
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
    std::vector<std::string> added;
    // Its caller asks for it at once (try_now): the retry loop leaves it until that try is due.
    const auto due = Clock::now() + retry_.first;
    bool updated = false;
    for (const Drop& drop : drops) {
      auto [it, inserted] = entries_.try_emplace(key_of(drop), Entry{.drop = drop, .due = due});
      if (!inserted) {
        // A later delete of the same copy: takes answered before it go too. (Saved with the
        // others; if that fails, a restart finds the earlier moment, which removes less.)
        if (drop.decided && it->second.drop.decided != drop.decided) {
          it->second.drop.decided = drop.decided;
          updated = true;
        }
        continue;
      }
      if (entries_.size() > kMaxDrops) {
        entries_.erase(it);
        ++full;
        refused.push_back({drop,
                           fmt::format("this node already has {} checkpoint drops to do, so it does not keep this one",
                                       kMaxDrops),
                           false});
        continue;
      }
      added.push_back(it->first);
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

CheckpointDrops::Outcome CheckpointDrops::ask_one(RepairConn& conn, const Drop& drop) {
  using Kind = Outcome::Kind;
  // First which take the copy is; then, if it is older than the delete, drop it if it is still
  // that take. A take answered in between changes the copy's take: it is looked at again.
  uint64_t take = 0;
  for (int step = 0; step < 4; ++step) {
    auto answer = conn.drop_checkpoint_if(drop.chunk, drop.checkpoint, take);
    if (!answer) return {Kind::Failed, fmt::format("the exchange failed: {}", answer.error().message()), true};
    if (answer->refused) return {Kind::Failed, fmt::format("it refused: {}", *answer->refused)};
    if (answer->take == 0) return {Kind::Dropped, {}};
    // Measured now that the answer is here: its transit only makes the copy look newer.
    std::optional<std::chrono::microseconds> decided_ago;
    if (drop.decided) decided_ago = host_age(*drop.decided);
    if (!taken_before(answer->taken_ago, decided_ago)) {
      using std::chrono::duration_cast;
      using std::chrono::milliseconds;
      return {Kind::LaterTake,
              decided_ago ? fmt::format("its copy was answered \"taken\" {} ms ago, after the delete ({} ms ago), and "
                                        "stays",
                                        duration_cast<milliseconds>(answer->taken_ago).count(),
                                        duration_cast<milliseconds>(*decided_ago).count())
                          : std::string("its copy was answered \"taken\", and this drop was saved without the moment "
                                        "of its delete, so the copy stays: delete the checkpoint again")};
    }
    take = answer->take;
  }
  return {Kind::Failed, "its copy was taken again each time it was asked"};
}

CheckpointDrops::Outcomes CheckpointDrops::ask(const SocketAddr& peer, const std::vector<Drop>& drops,
                                               std::stop_token stop, const Wanted& wanted) const {
  Outcomes out(drops.size());
  auto conn = RepairConn::connect(peer, limits_, source_, stop);
  if (!conn) {
    std::string why = fmt::format("cannot reach it: {}", conn.error().message());
    for (auto& o : out) o = {Outcome::Kind::Failed, why};
    return out;
  }
  std::stop_callback interrupt(stop, [&conn] { conn->interrupt(); });
  for (size_t i = 0; i < drops.size(); ++i) {
    if (!wanted(drops[i])) {
      out[i] = {Outcome::Kind::Dropped, {}};  // done by another try meanwhile
      continue;
    }
    out[i] = ask_one(*conn, drops[i]);
    if (out[i].broken) {
      // The connection is of no further use: the rest are not asked this time.
      for (size_t j = i + 1; j < drops.size(); ++j) out[j] = out[i];
      break;
    }
  }
  return out;
}

std::vector<CheckpointDrops::Outcomes> CheckpointDrops::ask_all(const ByPeer& by_peer, std::stop_token stop,
                                                                const Wanted& wanted) const {
  std::vector<Outcomes> out;
  out.reserve(by_peer.size());
  const auto limit = limits_.connect + limits_.io;
  for (const auto& [peer, drops] : by_peer) {
    out.emplace_back(drops.size(),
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
  return out;
}

bool CheckpointDrops::record(const Drop& drop, const Outcome& outcome, bool by_run) {
  auto it = entries_.find(key_of(drop));
  if (it == entries_.end()) return false;
  Entry& entry = it->second;
  if (entry.trying > 0) --entry.trying;
  switch (outcome.kind) {
    case Outcome::Kind::Dropped:
      if (by_run) {
        kovra::tracing::info(kTarget, "a peer replica dropped its copy of the checkpoint when asked again",
                             {{"peer", drop.peer.to_string()}, {"chunk", drop.chunk.to_string()},
                              {"checkpoint", drop.checkpoint.to_simple()}, {"tries", uint64_t{entry.failures} + 1}});
      }
      entries_.erase(it);
      return true;
    case Outcome::Kind::LaterTake:
      kovra::tracing::info(kTarget,
                           "no longer asking a peer to drop its copy of a checkpoint: it is a take answered after the "
                           "delete",
                           {{"peer", drop.peer.to_string()}, {"chunk", drop.chunk.to_string()},
                            {"checkpoint", drop.checkpoint.to_simple()}, {"reason", outcome.why}});
      entries_.erase(it);
      return true;
    case Outcome::Kind::Failed: break;
  }
  ++entry.failures;
  const auto shift = std::min<uint32_t>(entry.failures - 1, 20);
  const auto wait = std::min<std::chrono::milliseconds>(retry_.first * (int64_t{1} << shift), retry_.max);
  entry.due = Clock::now() + wait;
  if (by_run) {
    static LogLimit limit;
    if (auto held = limit.admit()) {
      kovra::tracing::warn(kTarget, "a peer replica still keeps its copy of the checkpoint; asking again later",
                           {{"peer", drop.peer.to_string()}, {"chunk", drop.chunk.to_string()},
                            {"checkpoint", drop.checkpoint.to_simple()}, {"error", outcome.why},
                            {"tries", uint64_t{entry.failures}}, {"next_in_ms", static_cast<uint64_t>(wait.count())},
                            {"suppressed", *held}});
    }
  }
  return false;
}

std::vector<CheckpointDrops::NotDone> CheckpointDrops::try_now(const std::vector<Drop>& drops, std::stop_token stop) {
  // Each drop once, grouped by peer, in the order the peers first appear.
  ByPeer by_peer;
  std::vector<Drop> unique;
  for (const Drop& drop : drops) {
    auto it = std::ranges::find_if(by_peer, [&](const auto& p) { return p.first == drop.peer; });
    if (it == by_peer.end()) it = by_peer.insert(by_peer.end(), {drop.peer, {}});
    if (std::ranges::find(it->second, drop) != it->second.end()) continue;
    it->second.push_back(drop);
    unique.push_back(drop);
  }
  std::set<std::string> listed;  // the drops on the list when the try began
  {
    std::lock_guard lock(mu_);
    for (const Drop& drop : unique) {
      if (auto it = entries_.find(key_of(drop)); it != entries_.end()) {
        ++it->second.trying;
        listed.insert(it->first);
      }
    }
  }
  // A listed drop that left the list meanwhile (done by another try) is not sent; one the list
  // could not keep is asked this once.
  const std::vector<Outcomes> outcomes = ask_all(by_peer, std::move(stop), [&](const Drop& drop) {
    const std::string key = key_of(drop);
    std::lock_guard lock(mu_);
    return !listed.contains(key) || entries_.contains(key);
  });
  std::vector<NotDone> out;
  {
    std::lock_guard lock(mu_);
    bool changed = false;
    for (size_t p = 0; p < by_peer.size(); ++p) {
      const std::vector<Drop>& peer_drops = by_peer[p].second;
      for (size_t i = 0; i < peer_drops.size(); ++i) {
        const Drop& drop = peer_drops[i];
        const Outcome& outcome = outcomes[p][i];
        const std::string key = key_of(drop);
        const bool still_listed = entries_.contains(key);
        changed |= record(drop, outcome, false);
        if (outcome.kind == Outcome::Kind::Dropped) continue;
        if (outcome.kind == Outcome::Kind::LaterTake) {
          out.push_back({drop, outcome.why, false, true});
          continue;
        }
        // A listed drop that left the list meanwhile was done by another try.
        if (listed.contains(key) && !still_listed) continue;
        out.push_back({drop, outcome.why, still_listed});
      }
    }
    if (changed) (void)save();
    woken_ = true;  // the back-off of those not done starts now
  }
  changed_.notify_all();
  return out;
}

void CheckpointDrops::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    // A list that could not be saved is saved again, until that succeeds.
    if (save_again_ && *save_again_ <= now) (void)save();
    auto next = save_again_.value_or(Clock::time_point::max());
    ByPeer due;
    for (auto& [key, entry] : entries_) {
      if (entry.trying > 0) continue;
      if (entry.due > now) {
        next = std::min(next, entry.due);
        continue;
      }
      auto it = std::ranges::find_if(due, [&](const auto& p) { return p.first == entry.drop.peer; });
      if (it == due.end()) it = due.insert(due.end(), {entry.drop.peer, {}});
      it->second.push_back(entry.drop);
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
    const std::vector<Outcomes> outcomes = ask_all(due, stop, [this](const Drop& drop) {
      std::lock_guard guard(mu_);
      return entries_.contains(key_of(drop));
    });
    lock.lock();
    bool changed = false;
    for (size_t p = 0; p < due.size(); ++p) {
      for (size_t i = 0; i < due[p].second.size(); ++i) changed |= record(due[p].second[i], outcomes[p][i], true);
    }
    if (changed) (void)save();
  }
}

std::vector<CheckpointDrops::Drop> CheckpointDrops::pending() const {
  std::lock_guard lock(mu_);
  std::vector<Drop> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(entry.drop);
  return out;
}

}  // namespace kovra::stor_node
