// The in-flight record against a model of one queue: a guest that makes chains available and
// reuses heads as they come back, and a back end that takes chains and puts them on the used ring
// in the order they finish, making the record's stores and the ring's own in the order the queue
// makes them. The back end is killed after each store in turn; a back end started afterwards takes
// the record up and must go on exactly: every chain taken and not on the used ring served again
// (once, in taking order), none on it served again, taking resumed at the first chain never taken.
// Then that back end finishes the work and is killed at every store of its own, and a third one
// checks the same. Besides: records that must not be taken up (other rings, fresh rings, a guest
// that reset its device, a file of another layout).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kovra/stor_agent/vhost_user/inflight.h"

namespace vu = kovra::stor_agent::vhost_user;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kSize = 8;
const vu::RingIdentity kRing{kSize, 0x10000, 0x20000, 0x30000};

class TempFile {
 public:
  TempFile() {
    std::string tmpl = (fs::temp_directory_path() / "kovra-inflight-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~TempFile() { fs::remove_all(dir_); }
  fs::path path() const { return dir_ / "v.inflight"; }

 private:
  fs::path dir_;
};

// The guest's side of the rings: its available ring, and the used ring the back end writes.
struct Rings {
  uint16_t avail_idx = 0;
  uint16_t avail[kSize] = {};
  uint16_t used_idx = 0;
  uint16_t used[kSize] = {};

  vu::RingView view() const {
    return vu::RingView{used_idx, avail_idx, [this](uint16_t entry) -> std::optional<uint16_t> { return avail[entry]; }};
  }
};

// What really happened, as the guest would tell: the head made available at each position, and
// which positions came back on the used ring.
struct Truth {
  uint64_t first = 0;                   // the position the record started at
  std::map<uint64_t, uint16_t> posted;  // position -> head
  std::set<uint64_t> completed;         // positions whose chain reached the used ring
};

// One back end process: takes and publishes as the queue does, every store of the record and of
// the used ring counted against the stores it has left before its kill.
class BackEnd {
 public:
  BackEnd(vu::QueueRecord& rec, Rings& rings, Truth& truth, int64_t* stores_left)
      : rec_(rec), rings_(rings), truth_(truth), left_(stores_left) {
    rec_.kill_after(left_);
  }
  bool alive() const { return left_ == nullptr || *left_ >= 0; }

  void start(uint16_t next_avail) {
    rec_.start(kRing, next_avail);
    last_avail_ = next_avail;
    pos_ = next_avail;
  }
  void resume(const vu::QueueRecord::Resumed& r, uint64_t pos) {
    last_avail_ = r.next_avail;
    pos_ = pos;
    for (uint16_t h : r.heads) retake_.push_back(h);
  }
  // The next chain, as Vring::pop: chains to serve again first. Its head, or nullopt.
  std::optional<uint16_t> take() {
    if (!alive()) return std::nullopt;
    if (!retake_.empty()) {
      const uint16_t h = retake_.front();
      retake_.pop_front();
      outstanding_[h] = position_of(h);
      return h;
    }
    if (rings_.avail_idx == last_avail_) return std::nullopt;
    const uint16_t h = rings_.avail[last_avail_ % kSize];
    rec_.take(h);
    if (!alive()) return std::nullopt;
    ++last_avail_;
    outstanding_[h] = pos_++;
    return h;
  }
  // Puts `head` on the used ring, as Vring::add_used.
  void publish(uint16_t head) {
    if (!alive()) return;
    rec_.publishing(head, rings_.used_idx);
    if (!counted()) return;
    rings_.used[rings_.used_idx % kSize] = head;
    if (!counted()) return;
    ++rings_.used_idx;
    truth_.completed.insert(outstanding_.at(head));
    outstanding_.erase(head);
    rec_.published(head);
  }
  size_t outstanding() const { return outstanding_.size() + retake_.size(); }
  std::vector<uint16_t> outstanding_heads() const {
    std::vector<uint16_t> out(retake_.begin(), retake_.end());
    for (const auto& [h, p] : outstanding_) out.push_back(h);
    return out;
  }

 private:
  // A store of the ring: one of the stores before the kill, or none.
  bool counted() { return left_ == nullptr || (*left_)-- > 0; }
  uint64_t position_of(uint16_t head) const {
    // The latest position that posted it and has not come back.
    for (auto it = truth_.posted.rbegin(); it != truth_.posted.rend(); ++it)
      if (it->second == head && !truth_.completed.contains(it->first)) return it->first;
    ADD_FAILURE() << "head " << head << " served again but never outstanding";
    return 0;
  }

  vu::QueueRecord& rec_;
  Rings& rings_;
  Truth& truth_;
  int64_t* left_;
  uint16_t last_avail_ = 0;
  uint64_t pos_ = 0;  // the position of the next chain taken from the ring
  std::deque<uint16_t> retake_;
  std::map<uint16_t, uint64_t> outstanding_;  // head -> position
};

void post(Rings& rings, Truth& truth, uint64_t& next_pos, uint16_t head) {
  rings.avail[rings.avail_idx % kSize] = head;
  ++rings.avail_idx;
  truth.posted[next_pos++] = head;
}

// A back end started after a kill takes the record up; checks that it goes on exactly and returns
// the position it resumes taking at.
uint64_t resume_and_check(vu::QueueRecord& rec, const Rings& rings, const Truth& truth, BackEnd& next,
                          const std::string& where) {
  auto r = rec.resume(kRing, rings.view());
  EXPECT_TRUE(r.has_value()) << where << ": " << (r ? "" : r.error());
  if (!r) return 0;
  // The positions the record resumes at and serves again, against what happened.
  const uint64_t last_posted = truth.posted.empty() ? truth.first : truth.posted.rbegin()->first + 1;
  uint64_t resume_pos = 0;
  bool found = false;
  for (uint64_t p = truth.first; p <= last_posted; ++p) {
    if (static_cast<uint16_t>(p) == r->next_avail) {
      resume_pos = p;
      found = true;
      break;
    }
  }
  EXPECT_TRUE(found) << where << ": resumes at " << r->next_avail;
  std::vector<uint16_t> expected;
  for (uint64_t p = truth.first; p < resume_pos; ++p)
    if (!truth.completed.contains(p)) expected.push_back(truth.posted.at(p));
  EXPECT_EQ(r->heads, expected) << where << ": served again (resuming at position " << resume_pos << ")";
  for (uint64_t p : truth.completed) EXPECT_LT(p, resume_pos) << where << ": a completed chain taken again";
  // Taken up twice (a kill right after the first), the record says the same.
  auto again = rec.resume(kRing, rings.view());
  EXPECT_TRUE(again && again->heads == r->heads && again->next_avail == r->next_avail) << where;
  next.resume(*r, resume_pos);
  return resume_pos;
}

// The first back end's work: heads taken and finished out of order, a head outside the ring
// (rejected, finished at once), heads reused as they come back, an available entry overwritten
// while the chain it held is still outstanding, all across the 16-bit wrap of the indexes.
void first_run(BackEnd& be, Rings& rings, Truth& truth, uint64_t& pos) {
  for (uint16_t h : {0, 1, 2, 3, 4, 5}) post(rings, truth, pos, h);
  for (int i = 0; i < 4; ++i) be.take();  // 0 1 2 3
  be.publish(2);
  post(rings, truth, pos, 200);
  be.take();  // 4
  be.publish(0);
  be.take();  // 5
  if (be.alive()) post(rings, truth, pos, 2);
  if (be.alive()) post(rings, truth, pos, 0);
  be.take();  // 200: rejected
  be.publish(200);
  be.take();  // 2
  be.publish(3);
  be.publish(5);
  // Position first+8 takes the entry of position first (done), first+9 that of first+1 (head 1,
  // still outstanding).
  if (be.alive()) post(rings, truth, pos, 3);
  if (be.alive()) post(rings, truth, pos, 5);
  be.take();  // 0
  be.publish(2);
  be.take();  // 3
  be.publish(1);
  be.take();  // 5
  be.publish(0);
}

// A later back end's work: everything outstanding and available is taken and finished, the most
// recently taken first.
void finish_all(BackEnd& be) {
  while (be.alive() && be.take()) {
  }
  auto heads = be.outstanding_heads();
  for (auto it = heads.rbegin(); it != heads.rend() && be.alive(); ++it) be.publish(*it);
}

// How many stores `run` makes, unkilled.
int64_t stores_of(const std::function<void(int64_t*)>& run) {
  int64_t left = INT64_MAX / 2;
  run(&left);
  return INT64_MAX / 2 - left;
}

}  // namespace

TEST(InflightRecord, EveryKillPointOfTakeAndPublishResumesExactly) {
  constexpr uint16_t kStart = 65531;  // the indexes wrap during the first run
  struct State {
    Rings rings{kStart, {}, kStart, {}};
    Truth truth{kStart, {}, {}};
    uint64_t pos = kStart;
  };
  // The first back end, killed after `kill` stores (beginning the record is not counted: a kill
  // inside it leaves nothing to take up, which the next test covers).
  auto first = [&](const fs::path& file, int64_t* left, State& st) {
    auto rec = vu::InflightRecord::open(file, 1);
    ASSERT_TRUE(rec && *rec);
    (*rec)->queue(0).start(kRing, kStart);
    BackEnd be((*rec)->queue(0), st.rings, st.truth, left);
    be.resume(vu::QueueRecord::Resumed{kStart, {}}, kStart);
    first_run(be, st.rings, st.truth, st.pos);
  };
  // A later back end: takes the record up (its own stores counted too) and finishes everything.
  auto later = [&](const fs::path& file, int64_t* left, State& st, const std::string& who) {
    auto rec = vu::InflightRecord::open(file, 1);
    ASSERT_TRUE(rec && *rec);
    BackEnd be((*rec)->queue(0), st.rings, st.truth, left);
    resume_and_check((*rec)->queue(0), st.rings, st.truth, be, who);
    finish_all(be);
  };

  TempFile dir;
  int64_t first_stores = 0;
  {
    State st;
    first_stores = stores_of([&](int64_t* left) { first(dir.path().string() + ".count", left, st); });
  }
  ASSERT_GT(first_stores, 60);

  const fs::path left_by_first = dir.path().string() + ".first";
  const fs::path work = dir.path().string() + ".work";
  size_t served_again = 0;
  for (int64_t kill = 0; kill <= first_stores; ++kill) {
    SCOPED_TRACE(fmt::format("first back end killed after store {} of {}", kill, first_stores));
    fs::remove(left_by_first);
    State after_first;
    int64_t left = kill;
    first(left_by_first, &left, after_first);

    // Unkilled, the second back end leaves every chain completed.
    int64_t second_stores = 0;
    {
      fs::copy_file(left_by_first, work, fs::copy_options::overwrite_existing);
      State st = after_first;
      second_stores = stores_of([&](int64_t* l) { later(work, l, st, "second back end"); });
      EXPECT_EQ(st.rings.used_idx, st.rings.avail_idx) << "every chain is on the used ring";
      EXPECT_EQ(st.truth.completed.size(), st.truth.posted.size()) << "a chain never completed";
    }
    {
      fs::copy_file(left_by_first, work, fs::copy_options::overwrite_existing);
      auto rec = vu::InflightRecord::open(work, 1);
      ASSERT_TRUE(rec && *rec);
      auto r = (*rec)->queue(0).resume(kRing, after_first.rings.view());
      if (r) served_again += r->heads.size();
    }
    // Killed after each of its stores, the third back end finishes.
    for (int64_t kill2 = 0; kill2 <= second_stores; ++kill2) {
      SCOPED_TRACE(fmt::format("second back end killed after store {} of {}", kill2, second_stores));
      fs::copy_file(left_by_first, work, fs::copy_options::overwrite_existing);
      State st = after_first;
      int64_t left2 = kill2;
      later(work, &left2, st, "second back end");
      later(work, nullptr, st, "third back end");
      EXPECT_EQ(st.rings.used_idx, st.rings.avail_idx) << "every chain is on the used ring";
      EXPECT_EQ(st.truth.completed.size(), st.truth.posted.size()) << "a chain never completed";
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(served_again, 0u) << "no kill left a chain to serve again";
}

// Records a back end must not take up, and what it does then.
TEST(InflightRecord, ARecordThatDoesNotMatchTheRingsIsNotTakenUp) {
  struct Case {
    const char* name;
    std::function<void(vu::RingIdentity&, Rings&)> change;  // applied after a run left chains outstanding
  };
  const Case cases[] = {
      {"rings at other addresses", [](vu::RingIdentity& id, Rings&) { id.used += 0x1000; }},
      {"a ring of another size", [](vu::RingIdentity& id, Rings&) { id.size = 16; }},
      {"fresh rings", [](vu::RingIdentity&, Rings& r) { r = Rings{}; }},
      {"a guest that reset its device and made other chains available",
       [](vu::RingIdentity&, Rings& r) {
         r = Rings{};
         for (uint16_t h : {7, 6, 5, 4, 3}) r.avail[r.avail_idx++ % kSize] = h;
       }},
      {"a used ring another back end moved on", [](vu::RingIdentity&, Rings& r) { r.used_idx += 1; }},
      {"an available index more than a ring ahead", [](vu::RingIdentity&, Rings& r) { r.avail_idx += kSize + 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f;
    Rings rings{100, {}, 100, {}};
    Truth truth{100, {}, {}};
    uint64_t pos = 100;
    {
      auto rec = vu::InflightRecord::open(f.path(), 1);
      ASSERT_TRUE(rec && *rec);
      BackEnd be((*rec)->queue(0), rings, truth, nullptr);
      be.start(100);
      for (uint16_t h : {0, 1, 2, 3, 4}) post(rings, truth, pos, h);
      for (int i = 0; i < 5; ++i) be.take();
      be.publish(3);
      be.publish(1);
    }
    vu::RingIdentity id = kRing;
    c.change(id, rings);
    auto rec = vu::InflightRecord::open(f.path(), 1);
    ASSERT_TRUE(rec && *rec);
    auto r = (*rec)->queue(0).resume(id, rings.view());
    EXPECT_FALSE(r.has_value()) << "taken up, resuming at " << (r ? r->next_avail : 0);
    // Begun afresh, it resumes with nothing outstanding.
    (*rec)->queue(0).start(id, rings.used_idx);
    auto fresh = (*rec)->queue(0).resume(id, rings.view());
    if (rings.avail_idx - rings.used_idx <= kSize || id.size != kSize) {
      ASSERT_TRUE(fresh.has_value()) << fresh.error();
      EXPECT_TRUE(fresh->heads.empty());
      EXPECT_EQ(fresh->next_avail, rings.used_idx);
    }
  }

  // A file that is not a record of this layout, and one a kill cut short while it began afresh.
  TempFile f;
  std::ofstream(f.path()) << "not a record";
  auto rec = vu::InflightRecord::open(f.path(), 1);
  ASSERT_TRUE(rec && *rec);
  EXPECT_FALSE((*rec)->queue(0).resume(kRing, Rings{}.view()).has_value());
  int64_t left = 3;
  (*rec)->queue(0).kill_after(&left);
  (*rec)->queue(0).start(kRing, 0);
  (*rec)->queue(0).kill_after(nullptr);
  EXPECT_FALSE((*rec)->queue(0).resume(kRing, Rings{}.view()).has_value());
  // Held, it is not opened a second time; let go, it is.
  auto second = vu::InflightRecord::open(f.path(), 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, nullptr);
  rec->reset();
  auto third = vu::InflightRecord::open(f.path(), 1);
  ASSERT_TRUE(third && *third);
  struct stat st {};
  ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
