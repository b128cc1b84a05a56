// Activation reconcile and the volume over the replicated store, end to end against model nodes.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <fmt/format.h>

#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/data/netstore.h"
#include "model_node.h"

namespace kovra::stor_agent {
namespace {

using namespace kovra::stor_wire;
using testing::ModelNode;

struct Trio {
  Trio() : volume(kovra::Uuid::v4()) {}
  std::vector<ChunkReplicas> placement(uint32_t chunks = 1) {
    std::vector<ChunkReplicas> p;
    for (uint32_t i = 0; i < chunks; ++i) p.push_back({{a.addr(), b.addr(), c.addr()}, 1});
    return p;
  }
  std::shared_ptr<NetworkChunkStore> build(uint32_t chunks = 1) {
    return NetworkChunkStore::from_placement(volume, 3, placement(chunks)).value();
  }
  AttachedVolume attach(uint64_t size_bytes) { return attach_volume({volume, size_bytes, 3, placement()}).value(); }
  static void versions(ModelNode& n, std::vector<uint64_t> gens, std::vector<uint64_t> flushes,
                       std::vector<uint64_t> fps) {
    n.with([&](auto& k) {
      k.gens = gens;
      k.flushes = flushes;
      k.fingerprints = fps;
    });
  }
  ModelNode a, b, c;
  kovra::Uuid volume;
};

TEST(Activation, LaggingExtentsAreRepairedFromTheMostAdvancedReplica) {
  Trio t;
  t.a.with([](auto& k) { k.repair_addr = SocketAddr::v4({10, 0, 0, 1}, 50057); });
  t.b.with([](auto& k) { k.repair_addr = SocketAddr::v4({10, 0, 0, 2}, 50057); });
  Trio::versions(t.a, {5, 5}, {9, 41}, {1, 2});
  Trio::versions(t.b, {5, 5}, {7, 41}, {3, 2});
  Trio::versions(t.c, {5, 5}, {9, 40}, {1, 4});
  // A repair levels the extent with its source.
  for (auto* n : {&t.b, &t.c}) {
    n->with([](auto& k) {
      k.on_repair = [](auto& kk, const ExtentRepair& r) {
        kk.flushes[r.extent] = r.extent == 0 ? 9 : 41;
      };
    });
  }
  auto store = t.build();
  ASSERT_TRUE(store->activate().has_value());
  EXPECT_EQ(store->flush_seed(), 41u);
  EXPECT_EQ(store->extents_with_data(), 2u);
  auto b_repairs = t.b.received_of<ExtentRepair>();
  ASSERT_EQ(b_repairs.size(), 1u);
  EXPECT_EQ(b_repairs[0].extent, 0u);
  EXPECT_EQ(b_repairs[0].recon.value, 1u);
  EXPECT_EQ(b_repairs[0].source_repair_addr, SocketAddr::v4({10, 0, 0, 1}, 50057));
  auto c_repairs = t.c.received_of<ExtentRepair>();
  ASSERT_EQ(c_repairs.size(), 1u);
  EXPECT_EQ(c_repairs[0].extent, 1u);
  EXPECT_EQ(c_repairs[0].recon.value, 2u);  // recon numbers run per chunk across replicas
  EXPECT_EQ(c_repairs[0].source_repair_addr, SocketAddr::v4({10, 0, 0, 1}, 50057));  // earliest of the tied best
  EXPECT_TRUE(t.a.received_of<ExtentRepair>().empty());
}

// Extents whose most advanced replica committed no block (fingerprint 0) hold no data.
TEST(Activation, ExtentsWithDataCountOnlyCommittedBlocks) {
  Trio t;
  for (auto* n : {&t.a, &t.b, &t.c}) Trio::versions(*n, {0, 3, 3}, {0, 2, 5}, {0, 0, 7});
  auto store = t.build();
  ASSERT_TRUE(store->activate().has_value());
  EXPECT_EQ(store->extents_with_data(), 1u);
  EXPECT_EQ(store->flush_seed(), 5u);
}

TEST(Activation, AWildcardRepairAddressIsReplacedByTheDialledOne) {
  Trio t;
  t.a.with([](auto& k) { k.repair_addr = SocketAddr::v4({0, 0, 0, 0}, 50157); });
  Trio::versions(t.a, {2}, {9}, {1});
  Trio::versions(t.b, {2}, {8}, {1});
  Trio::versions(t.c, {2}, {9}, {1});
  t.b.with([](auto& k) { k.on_repair = [](auto& kk, const ExtentRepair&) { kk.flushes[0] = 9; }; });
  auto store = t.build();
  ASSERT_TRUE(store->activate().has_value());
  auto repairs = t.b.received_of<ExtentRepair>();
  ASSERT_EQ(repairs.size(), 1u);
  SocketAddr expected = t.a.addr();
  expected.port = 50157;
  EXPECT_EQ(repairs[0].source_repair_addr, expected);
}

// Per replica: its versions of one extent and how it fails, if it does.
struct Replica {
  uint64_t gen = 5, flush = 9, fp = 1;
  size_t extents = 1;
  std::optional<WireError> versions_error, repair_error;
  bool repair_lands = true;
  bool refuses_pulls_from_a = false;
};

void script(ModelNode& n, const Replica& r, const SocketAddr& a_repair) {
  n.with([&](auto& k) {
    k.gens.assign(r.extents, r.gen);
    k.flushes.assign(r.extents, r.flush);
    k.fingerprints.assign(r.extents, r.fp);
    k.versions_error = r.versions_error;
    k.repair_error = r.repair_error;
    if (r.refuses_pulls_from_a) k.refuse_repair_from = a_repair;
    if (r.repair_lands) k.on_repair = [](auto& kk, const ExtentRepair& rep) { kk.flushes[rep.extent] = 9; };
  });
}

// Each node announces a repair address of its own, so that repairs show their source.
void distinct_repair_addrs(Trio& t) {
  t.a.with([](auto& k) { k.repair_addr = SocketAddr::v4({10, 0, 0, 1}, 50057); });
  t.b.with([](auto& k) { k.repair_addr = SocketAddr::v4({10, 0, 0, 2}, 50057); });
  t.c.with([](auto& k) { k.repair_addr = SocketAddr::v4({10, 0, 0, 3}, 50057); });
}

// One replica that cannot take part, whatever it holds: activation leaves it out, marks it and
// serves from the two that agree.
TEST(Activation, OneBadReplicaIsLeftOutAndMarked) {
  const auto a_repair = SocketAddr::v4({10, 0, 0, 1}, 50057);
  struct Case {
    std::string name;
    Replica b;
    Replica c;
  };
  const std::vector<Case> cases = {
      {"other contents at the same version", {.fp = 2}, {}},
      {"another extent count", {.extents = 2}, {}},
      {"versions unreadable", {.versions_error = WireError::bad_request("bad super magic")}, {}},
      {"lagging, and its repair cannot be written",
       {.flush = 7, .repair_error = WireError::io("io error: No space left on device")}, {}},
      {"still behind after its repair", {.flush = 7, .repair_lands = false}, {}},
  };
  for (const auto& c : cases) {
    Trio t;
    distinct_repair_addrs(t);
    script(t.a, {}, a_repair);
    script(t.b, c.b, a_repair);
    script(t.c, c.c, a_repair);
    auto store = t.build();
    auto r = store->activate();
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    auto chunk = kovra::ChunkId::of(t.volume, 0);
    EXPECT_TRUE(store->is_marked(chunk, t.b.addr())) << c.name;
    EXPECT_FALSE(store->is_marked(chunk, t.a.addr())) << c.name;
    EXPECT_FALSE(store->is_marked(chunk, t.c.addr())) << c.name;
    EXPECT_EQ(store->needs_repair_count(), 1u) << c.name;
    EXPECT_TRUE(store->has_write_quorum()) << c.name;
    EXPECT_EQ(store->flush_seed(), 9u) << c.name;
  }
  // The failed pull: C asked A first, then B.
  Trio t;
  distinct_repair_addrs(t);
  script(t.a, {}, a_repair);
  script(t.b, {}, a_repair);
  script(t.c, {.flush = 7, .refuses_pulls_from_a = true}, a_repair);
  auto store = t.build();
  ASSERT_TRUE(store->activate().has_value());
  auto repairs = t.c.received_of<ExtentRepair>();
  ASSERT_EQ(repairs.size(), 2u);
  EXPECT_EQ(repairs[0].source_repair_addr, a_repair);
  EXPECT_EQ(repairs[1].source_repair_addr, SocketAddr::v4({10, 0, 0, 2}, 50057));
  EXPECT_EQ(store->needs_repair_count(), 0u);
}

// The most advanced replica cannot serve an extent (a block of it fails its checksum). When the
// two behind are a quorum, its version was never committed by a quorum: it is the one left out,
// and the volume is served from the two. With one behind, that one is left out as before.
TEST(Activation, AMostAdvancedReplicaThatCannotServeAVersionNoQuorumCommittedIsLeftOut) {
  const auto a_repair = SocketAddr::v4({10, 0, 0, 1}, 50057);
  {
    Trio t;
    distinct_repair_addrs(t);
    script(t.a, {}, a_repair);
    script(t.b, {.flush = 7, .refuses_pulls_from_a = true}, a_repair);
    script(t.c, {.flush = 7, .refuses_pulls_from_a = true}, a_repair);
    auto store = t.build();
    auto r = store->activate();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto chunk = kovra::ChunkId::of(t.volume, 0);
    EXPECT_TRUE(store->is_marked(chunk, t.a.addr()));
    EXPECT_FALSE(store->is_marked(chunk, t.b.addr()));
    EXPECT_FALSE(store->is_marked(chunk, t.c.addr()));
    EXPECT_TRUE(store->has_write_quorum());
    EXPECT_EQ(store->flush_seed(), 9u) << "later flushes pass the version left behind";
    for (auto* n : {&t.b, &t.c}) EXPECT_EQ(n->received_of<ExtentRepair>().size(), 1u);
  }
  {
    Trio t;
    distinct_repair_addrs(t);
    script(t.a, {}, a_repair);
    script(t.b, {.flush = 7, .refuses_pulls_from_a = true}, a_repair);
    script(t.c, {.flush = 7}, a_repair);  // C can pull: A serves the extent
    auto store = t.build();
    ASSERT_TRUE(store->activate().has_value());
    auto chunk = kovra::ChunkId::of(t.volume, 0);
    EXPECT_TRUE(store->is_marked(chunk, t.b.addr()));
    EXPECT_FALSE(store->is_marked(chunk, t.a.addr()));
  }
  {
    Trio t;
    distinct_repair_addrs(t);
    script(t.a, {}, a_repair);
    script(t.b, {.flush = 7, .refuses_pulls_from_a = true}, a_repair);
    t.c.with([](auto& k) { k.refuse_open = true; });  // only one behind: A may hold a committed flush
    auto store = t.build();
    auto r = store->activate();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(
        "io error: activation reconcile chunk 0: 1/3 replicas usable, need quorum 2 — cannot serve ("))
        << r.error().message();
  }
}

// Activation fails when no majority opens and agrees, and then repairs nothing.
TEST(Activation, NoAgreeingMajorityRefuses) {
  struct Case {
    std::string name;
    Replica a, b, c;
    std::string text;  // the activation error starts with it
  };
  const auto bad_super = WireError::bad_request("bad super magic");
  const std::vector<Case> cases = {
      {"three contents at one version", {.fp = 1}, {.fp = 2}, {.fp = 3},
       "io error: activation reconcile chunk 0: extent 0: divergent replicas at gen=5 flush=9 (fingerprints differ) — data loss"},
      {"two contents, the third behind", {.fp = 1}, {.fp = 2}, {.flush = 7},
       "io error: activation reconcile chunk 0: extent 0: divergent replicas at gen=5 flush=9 (fingerprints differ) — data loss"},
      {"three extent counts", {.extents = 2}, {.extents = 1}, {.extents = 3},
       "io error: activation reconcile chunk 0: replicas report different extent counts: [2, 1, 3]"},
      {"two unreadable", {}, {.versions_error = bad_super}, {.flush = 7, .versions_error = bad_super},
       "io error: activation reconcile chunk 0: 1/3 replicas usable, need quorum 2 — cannot serve ("},
      {"one unreadable, one unrepairable", {}, {.versions_error = bad_super},
       {.flush = 7, .repair_error = WireError::io("io error: No space left on device")},
       "io error: activation reconcile chunk 0: 1/3 replicas usable, need quorum 2 — cannot serve ("},
  };
  for (const auto& c : cases) {
    Trio t;
    script(t.a, c.a, {});
    script(t.b, c.b, {});
    script(t.c, c.c, {});
    auto store = t.build();
    auto r = store->activate();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.text)) << c.name << ": " << r.error().message();
    if (c.name == "two unreadable") {
      for (const auto* n : {&t.b, &t.c}) EXPECT_NE(r.error().message().find(n->addr().to_string() + ": extent versions: "), std::string::npos) << r.error().message();
      EXPECT_NE(r.error().message().find("bad super magic"), std::string::npos);
      for (auto* n : {&t.a, &t.b, &t.c}) EXPECT_TRUE(n->received_of<ExtentRepair>().empty()) << c.name;
    }
    if (c.name.starts_with("three") || c.name.starts_with("two contents")) {
      for (auto* n : {&t.a, &t.b, &t.c}) EXPECT_TRUE(n->received_of<ExtentRepair>().empty()) << c.name;
    }
  }
}

// A node numbers its block writes itself, and one that stored more writes than its peers before
// it was repaired from one of them numbers its later writes differently: replicas at one version
// can report different fingerprints for the same contents. Those are compared block by block and
// count as agreeing; only replicas whose blocks differ are left out, or refuse the chunk.
TEST(Activation, ReplicasAtOneVersionWithDifferentFingerprintsAreComparedByContents) {
  struct Case {
    const char* name;
    std::vector<uint64_t> fps, contents;  // per replica
    bool third_away;
    std::vector<bool> marked;  // after a successful activation
    bool divergent;
  };
  const std::vector<Case> cases = {
      {"two, same contents", {1, 2, 0}, {7, 7, 0}, true, {false, false, true}, false},
      {"three, same contents", {1, 2, 3}, {7, 7, 7}, false, {false, false, false}, false},
      {"three, one with other contents", {1, 2, 3}, {7, 7, 9}, false, {false, false, true}, false},
      {"two, other contents", {1, 2, 0}, {7, 9, 0}, true, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trio t;
    ModelNode* nodes[] = {&t.a, &t.b, &t.c};
    for (size_t i = 0; i < 3; ++i) {
      Trio::versions(*nodes[i], {5}, {9}, {c.fps[i]});
      nodes[i]->with([&](auto& k) { k.contents = {c.contents[i]}; });
    }
    if (c.third_away) t.c.with([](auto& k) { k.refuse_open = true; });
    auto store = t.build();
    auto r = store->activate();
    if (c.divergent) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(),
                "io error: activation reconcile chunk 0: extent 0: divergent replicas at gen=5 flush=9 (fingerprints "
                "differ) — data loss");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(store->is_marked(kovra::ChunkId::of(t.volume, 0), nodes[i]->addr()), c.marked[i]) << "replica " << i;
      EXPECT_TRUE(nodes[i]->received_of<ExtentRepair>().empty()) << "nothing to level at one version";
    }
    // Compared by what they hold: the extent read whole (16 reads of 4 MiB) from the first.
    EXPECT_GE(t.a.received_of<Read>().size(), 16u);
  }
}

TEST(Activation, MarkedReplicasTakeNoPart) {
  Trio t;
  Trio::versions(t.a, {1}, {5}, {1});
  Trio::versions(t.b, {1}, {5}, {1});
  Trio::versions(t.c, {1}, {9}, {1});
  t.c.with([](auto& k) { k.refuse_open = true; });  // C fails its open: marked
  auto store = t.build();
  ASSERT_TRUE(store->activate().has_value());
  EXPECT_TRUE(store->is_marked(kovra::ChunkId::of(t.volume, 0), t.c.addr()));
  // C is neither a source nor repaired, and its flush number does not seed the volume.
  for (auto* n : {&t.a, &t.b, &t.c}) EXPECT_TRUE(n->received_of<ExtentRepair>().empty());
  EXPECT_TRUE(t.c.received_of<ExtentVersionsPlease>().empty());
  EXPECT_EQ(store->flush_seed(), 5u);
}

// A replica without a copy (a replaced disk) counts only where no replica reached holds the
// chunk. A copy that a write made and no flush followed holds nothing committed: beside two
// replicas without one, all three reached, it is a chunk never flushed and served as such; with
// a replica unreached, which may hold what a quorum flushed, it is a holder and the activation
// refuses.
TEST(Activation, ReplicasWithoutACopyCountOnlyWhereNoReplicaHoldsCommittedState) {
  struct Case {
    const char* name;
    std::vector<uint64_t> a_flushes;  // the one holder's committed versions (zeros: nothing committed)
    bool b_lacks;
    bool c_unreached;
    bool serves;
  };
  const Case cases[] = {
      {"one holder of a flushed write, two without a copy", {5}, true, false, false},
      {"a copy with nothing committed, two without a copy", {0}, true, false, true},
      {"a copy with nothing committed, one without a copy, one unreached", {0}, true, true, false},
      {"two holders, one without a copy", {5}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trio t;
    Trio::versions(t.a, {c.a_flushes[0] == 0 ? 0u : 1u}, c.a_flushes, {c.a_flushes[0] == 0 ? 0u : 1u});
    if (c.b_lacks) {
      t.b.with([](auto& k) { k.lacks = "holds no copy of the chunk"; });
    } else {
      Trio::versions(t.b, {1}, c.a_flushes, {1});
    }
    if (c.c_unreached) {
      t.c.with([](auto& k) { k.versions_error = WireError::io("disk"); });
    } else {
      t.c.with([](auto& k) { k.lacks = "holds no copy of the chunk"; });
    }
    auto store = t.build();
    auto activated = store->activate();
    EXPECT_EQ(activated.has_value(), c.serves) << (activated ? "" : activated.error().message());
    if (!activated && !c.serves && !c.c_unreached) {
      EXPECT_NE(activated.error().message().find("1/3 replicas hold the chunk"), std::string::npos)
          << activated.error().message();
      EXPECT_NE(activated.error().message().find(t.c.addr().to_string() + " holds no copy"), std::string::npos)
          << activated.error().message();
    }
  }
}

// Stamps numbered 100 above what the activation asks for, for a volume of `extents` extents.
NetworkChunkStore::Stamping stamps_above(uint64_t extents) {
  constexpr uint64_t kExtentBytes = uint64_t{kExtentSizeBlocks} * 4096;
  return {[](uint64_t above) -> kovra::stor::Result<uint64_t> { return above + 100; }, extents * kExtentBytes};
}

// The flushes `n` received that carry an extent limit (stamps).
std::vector<Flush> stamps_of(ModelNode& n) {
  std::vector<Flush> out;
  for (const auto& f : n.flushes()) {
    if (f.extent_limit) out.push_back(f);
  }
  return out;
}

// An activation that does not level every replica of a chunk commits the volume's extents in it,
// as levelled, on the replicas it levelled, at one number above every number a replica reported
// (a flush with an extent limit), and a quorum of the placement must take it. One that levels
// every replica stamps nothing, and so does one without a stamp source.
TEST(Activation, WhatAnActivationThatLeftAReplicaOutLevelledIsStamped) {
  struct Case {
    std::string name;
    Replica c;
    bool with_source;
    bool b_refuses;
  };
  const std::vector<Case> cases = {
      {"a replica left out", {.gen = 3, .versions_error = WireError::io("io error: disk")}, true, false},
      {"every replica levelled", {.gen = 3}, true, false},
      {"no stamp source", {.gen = 3, .versions_error = WireError::io("io error: disk")}, false, false},
      {"a replica left out, a second refuses the stamp", {.gen = 3, .versions_error = WireError::io("io error: disk")},
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trio t;
    distinct_repair_addrs(t);
    const auto a_repair = SocketAddr::v4({10, 0, 0, 1}, 50057);
    script(t.a, {.gen = 3}, a_repair);
    script(t.b, {.gen = 3}, a_repair);
    script(t.c, c.c, a_repair);
    if (c.b_refuses) t.b.with([](auto& k) { k.flush_error = WireError::io("io error: No space left on device"); });
    auto store = t.build();
    auto r = c.with_source ? store->activate(stamps_above(4)) : store->activate();
    const bool stamp = c.with_source && c.c.versions_error;
    if (c.b_refuses) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "io error: activation stamp chunk 0: 1/3 replicas took it at flush 109, need quorum 2");
      EXPECT_TRUE(store->is_marked(kovra::ChunkId::of(t.volume, 0), t.b.addr()));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(store->chunks_stamped(), stamp ? 1u : 0u);
    EXPECT_EQ(store->flush_seed(), stamp ? 109u : 9u);
    for (auto* n : {&t.a, &t.b}) {
      auto stamps = stamps_of(*n);
      ASSERT_EQ(stamps.size(), stamp ? 1u : 0u);
      if (!stamp) continue;
      EXPECT_EQ(stamps[0].extent_limit, 4u);
      EXPECT_EQ(stamps[0].flush_number, 109u);
      EXPECT_EQ(stamps[0].generation, 3u);
      EXPECT_TRUE(stamps[0].deps.empty());
    }
    EXPECT_TRUE(stamps_of(t.c).empty());
  }
}

// A and B hold the extent at generation 3, flush 9; C holds the same blocks (an equal
// fingerprint) at flush 7: behind only in its version.
void c_behind_in_version_only(Trio& t) {
  distinct_repair_addrs(t);
  const auto a_repair = SocketAddr::v4({10, 0, 0, 1}, 50057);
  script(t.a, {.gen = 3}, a_repair);
  script(t.b, {.gen = 3}, a_repair);
  script(t.c, {.gen = 3, .flush = 7}, a_repair);
}

// A replica behind the most advanced version of an extent with the same blocks (an equal
// fingerprint: that version came from a stamp) is not repaired, which would move the extent's
// data: the chunk is stamped on every replica instead, which levels it. A storage node that takes
// no stamps is repaired afterwards, as before.
TEST(Activation, AReplicaBehindOnlyInItsVersionIsLevelledByAStampNotByARepair) {
  for (const bool takes_stamps : {true, false}) {
    SCOPED_TRACE(takes_stamps ? "a node that takes stamps" : "a node from before stamps");
    Trio t;
    c_behind_in_version_only(t);
    t.c.with([&](auto& k) {
      k.takes_stamps = takes_stamps;
      k.on_repair = [](auto& kk, const ExtentRepair& rep) { kk.flushes[rep.extent] = 109; };
    });
    auto store = t.build();
    ASSERT_TRUE(store->activate(stamps_above(1)));
    EXPECT_EQ(store->chunks_stamped(), 1u);
    for (auto* n : {&t.a, &t.b, &t.c}) EXPECT_EQ(stamps_of(*n).size(), 1u);
    EXPECT_EQ(t.c.received_of<ExtentRepair>().size(), takes_stamps ? 0u : 1u);
    EXPECT_EQ(store->needs_repair_count(), 0u);
    EXPECT_EQ(store->flush_seed(), 109u);
  }
  {
    // A stamp that only levels versions and that two replicas refuse fails nothing: the one that
    // took it is now the most advanced, the other two are repaired from it, and nobody is marked.
    Trio t;
    c_behind_in_version_only(t);
    for (auto* n : {&t.a, &t.b}) {
      n->with([](auto& k) {
        k.flush_error = WireError::io("io error: No space left on device");
        k.on_repair = [](auto& kk, const ExtentRepair& rep) { kk.flushes[rep.extent] = 109; };
      });
    }
    auto store = t.build();
    ASSERT_TRUE(store->activate(stamps_above(1)));
    EXPECT_TRUE(t.c.received_of<ExtentRepair>().empty());
    EXPECT_EQ(t.a.received_of<ExtentRepair>().size(), 1u);
    EXPECT_EQ(t.b.received_of<ExtentRepair>().size(), 1u);
    EXPECT_EQ(store->needs_repair_count(), 0u);
  }
  // Without a stamp source it is repaired.
  Trio t;
  c_behind_in_version_only(t);
  auto store = t.build();
  ASSERT_TRUE(store->activate());
  EXPECT_EQ(t.c.received_of<ExtentRepair>().size(), 1u);
  EXPECT_TRUE(stamps_of(t.c).empty());
}

// The volume served from three replicas: writes and flushes race from many threads, and no
// flush ever fails because it named a write some node had not received.
TEST(ReplicatedVolume, ConcurrentWritesAndFlushesNeverTripOverDependencies) {
  Trio t;
  auto [store, volume] = t.attach(64 * 4096);
  BlockDev dev(volume);
  constexpr int kThreads = 8, kOps = 1250;  // 10k operations
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      std::mt19937 rng(th);
      for (int i = 0; i < kOps; ++i) {
        bool ok;
        if (rng() % 4 == 0) {
          ok = dev.flush().has_value();
        } else {
          uint64_t off = (rng() % 64) * 4096 + (rng() % 2) * 512;
          ok = dev.write_bytes(off, std::vector<uint8_t>(512, static_cast<uint8_t>(i))).has_value();
        }
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  store->quiesce_background();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store->needs_repair_count(), 0u);
}

TEST(ReplicatedVolume, BytesWrittenReadBackAndTheLastReplicaIsStillFed) {
  Trio t;
  auto [store, volume] = t.attach(16 * 4096);
  BlockDev dev(volume);
  std::vector<uint8_t> data(3 * 4096 + 100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  ASSERT_TRUE(dev.write_bytes(1000, data).has_value());
  ASSERT_TRUE(dev.flush().has_value());
  store->quiesce_background();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dev.read_bytes(1000, data.size()).value(), data);
  auto chunk = kovra::ChunkId::of(t.volume, 0);
  for (auto* n : {&t.a, &t.b, &t.c}) EXPECT_TRUE(n->block(chunk, 3).has_value());
  auto flushes = t.c.received_of<Flush>();
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].flush_number, 1u);
  EXPECT_EQ(flushes[0].generation, 3u);  // the placement's
}

}  // namespace
}  // namespace kovra::stor_agent
