// Random write/discard/flush scenarios over a three-extent chunk with a model of the chunk's
// content after every flush, and the check that every extent of a reopened chunk equals the
// model at its previous or its new commit.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kovra/stor/crc.h"
#include "kovra/stor/engine.h"
#include "test_util.h"

namespace kovra::stor::testing {

constexpr uint64_t kSize = (uint64_t{2} * kExtentBlocks + 8) * kBlockSize;  // 3 extents, the last short

struct Op {
  enum Kind { Write, Discard, Flush, Open } kind;
  uint64_t start = 0;
  uint32_t count = 0;
  uint64_t seed = 0;
};

using Model = std::map<uint64_t, uint64_t>;  // block -> seed of its data (absent = unwritten)

struct Scenario {
  std::vector<Op> ops;
  std::vector<Model> versions;  // versions[i] = content after the i-th flush; versions[0] empty
  std::vector<uint64_t> blocks;  // every block the scenario touches
};

// What a scenario generator works on while it builds one.
struct ScenarioDraft {
  explicit ScenarioDraft(uint64_t seed) : rng(seed) { s.versions.push_back(cur); }
  void flush() {
    s.ops.push_back(Op{Op::Flush});
    s.versions.push_back(cur);
  }
  Scenario done() {
    s.blocks.assign(touched.begin(), touched.end());
    return std::move(s);
  }
  std::mt19937_64 rng;
  Scenario s;
  Model cur;
  std::set<uint64_t> touched;
  uint64_t next_seed = 1;
};

inline Scenario make_scenario(uint64_t seed, size_t n_ops) {
  ScenarioDraft d(seed);
  auto& [rng, s, cur, touched, next_seed] = d;
  auto pick_start = [&](uint32_t count) {
    uint32_t e = rng() % 3;
    uint64_t span = e == 2 ? 8 : 24;
    uint64_t off = rng() % (span - count + 1);
    if (e == 0 && rng() % 4 == 0) return uint64_t{kExtentBlocks} - count / 2 - 1;  // straddles extents 0 and 1
    return uint64_t{e} * kExtentBlocks + off;
  };
  for (size_t i = 0; i < n_ops; ++i) {
    int r = rng() % 10;
    if (r < 6) {
      uint32_t count = 1 + rng() % 4;
      Op op{Op::Write, pick_start(count), count, next_seed};
      next_seed += count;
      for (uint32_t j = 0; j < count; ++j) {
        cur[op.start + j] = op.seed + j;
        touched.insert(op.start + j);
      }
      s.ops.push_back(op);
    } else if (r < 8) {
      uint32_t count = 1 + rng() % 3;
      Op op{Op::Discard, pick_start(count), count, 0};
      for (uint32_t j = 0; j < count; ++j) {
        cur.erase(op.start + j);
        touched.insert(op.start + j);
      }
      s.ops.push_back(op);
    } else {
      d.flush();
    }
  }
  d.flush();
  return d.done();
}

// Rounds that each change every extent, at blocks spread over many pages of the extents' index
// regions, before a flush: every flush commits several extents together.
inline Scenario make_wide_scenario(uint64_t seed, size_t rounds) {
  static constexpr uint64_t kOffsets[] = {0, 1, 255, 256, 511, 600, 4000, 9000, 16383};
  ScenarioDraft d(seed);
  auto& [rng, s, cur, touched, next_seed] = d;
  for (size_t r = 0; r < rounds; ++r) {
    for (uint64_t e = 0; e < 3; ++e) {
      const uint64_t blocks_in = e == 2 ? 8 : kExtentBlocks;
      for (int k = 0; k < 2; ++k) {
        const uint64_t off = kOffsets[rng() % std::size(kOffsets)];
        if (off >= blocks_in) continue;
        const uint64_t b = e * kExtentBlocks + off;
        if (rng() % 5 == 0) {
          s.ops.push_back(Op{Op::Discard, b, 1, 0});
          cur.erase(b);
        } else {
          s.ops.push_back(Op{Op::Write, b, 1, next_seed});
          cur[b] = next_seed++;
        }
        touched.insert(b);
      }
    }
    d.flush();
  }
  return d.done();
}

// Runs the scenario until the first failure; returns flushes acknowledged and whether the
// chunk's creation was acknowledged.
struct RunResult {
  bool created = false;
  size_t acked = 0;
  bool failed = false;
  std::optional<StorError> error;
  Op::Kind failed_kind = Op::Write;
};

inline RunResult run(Engine& engine, const Scenario& s, const ChunkId& c = chunk_id(0),
                     const std::function<void(size_t)>& on_flush = {}) {
  RunResult out;
  
  if (auto r = engine.create(c, kSize); !r) {
    out.failed = true;
    out.error = r.error();
    return out;
  }
  out.created = true;
  auto h = engine.open(c);
  if (!h) {
    out.failed = true;
    out.error = h.error();
    out.failed_kind = Op::Open;
    return out;
  }
  uint64_t flush_no = 0;
  for (const Op& op : s.ops) {
    Result<void> r;
    switch (op.kind) {
      case Op::Write: r = engine.write(*h, op.start, blocks(op.seed, op.count)); break;
      case Op::Discard: r = engine.discard(*h, op.start, op.count); break;
      case Op::Flush:
        ++flush_no;
        r = engine.flush(*h, flush_no, flush_no);
        break;
      case Op::Open: break;
    }
    if (!r) {
      out.failed = true;
      out.error = r.error();
      out.failed_kind = op.kind;
      return out;
    }
    if (op.kind == Op::Flush) {
      ++out.acked;
      if (on_flush) on_flush(out.acked);
    }
  }
  return out;
}

// The seed whose pattern `data` is; 0 when none.
inline uint64_t seed_of(const std::vector<uint8_t>& data) {
  static const std::map<uint32_t, uint64_t> by_crc = [] {
    std::map<uint32_t, uint64_t> m;
    for (uint64_t seed = 1; seed < 5000; ++seed) m[crc::raw_crc(pattern(seed))] = seed;
    return m;
  }();
  auto it = by_crc.find(crc::raw_crc(data));
  if (it == by_crc.end() || pattern(it->second) != data) return 0;
  return it->second;
}

// Checks every extent against versions[acked] or versions[acked + 1]; `found`, when given,
// gets the content read (block -> seed).
inline void check(Engine& engine, const Scenario& s, const RunResult& rr, const std::string& where,
                  const ChunkId& c = chunk_id(0), Model* found = nullptr) {

  auto h = engine.open(c);
  if (!h) {
    ASSERT_EQ(h.error().kind(), StorErrorKind::ChunkNotFound) << where << ": " << h.error();
    ASSERT_FALSE(rr.created) << where << ": an acknowledged create was lost";
    return;
  }
  ASSERT_TRUE(engine.read(*h, 0, 1)) << where;
  for (uint32_t e = 0; e < 3; ++e) {
    Model actual;
    for (uint64_t b : s.blocks) {
      if (b / kExtentBlocks != e) continue;
      auto r = engine.read(*h, b, 1);
      ASSERT_TRUE(r) << where << " extent " << e << " block " << b << ": " << r.error();
      if (!(*r)[0].written()) continue;
      const uint64_t found = seed_of((*r)[0].data);
      ASSERT_NE(found, 0u) << where << " block " << b << " holds data the model never wrote";
      actual[b] = found;
    }
    auto in_extent = [&](const Model& m) {
      Model out;
      for (auto [b, seed] : m)
        if (b / kExtentBlocks == e) out[b] = seed;
      return out;
    };
    if (found) found->insert(actual.begin(), actual.end());
    bool ok = actual == in_extent(s.versions[rr.acked]);
    if (!ok && rr.acked + 1 < s.versions.size()) ok = actual == in_extent(s.versions[rr.acked + 1]);
    ASSERT_TRUE(ok) << where << ": extent " << e << " is at neither commit " << rr.acked << " nor the next";
  }
}

}  // namespace kovra::stor::testing
