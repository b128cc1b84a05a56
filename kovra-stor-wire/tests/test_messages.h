// Sample messages of every variant with non-default field values, shared by the tests.
#pragma once

#include <vector>

#include "kovra/stor_wire/message.h"

namespace kovra::stor_wire::testing {

// Builds fixed sample values from small seeds and gathers them into one list of messages that
// comes out the same on every call. The helpers fill ids, encryption contexts and block payloads
// with patterns whose neighbouring bytes differ, so a shifted or reordered byte shows up in a
// comparison. every_variant combines them with literal values; no state is kept between calls.
inline kovra::Uuid uuid_of(uint8_t seed) {
  kovra::Uuid::Bytes b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i);
  return kovra::Uuid(b);
}

// The offset of 100 keeps nonce and tag from sharing any byte value: seed 3 gives nonce bytes 3 to
// 14 and tag bytes 103 to 118.
inline EncCtx enc_of(uint8_t seed) {
  EncCtx e;
  for (size_t i = 0; i < 12; ++i) e.nonce[i] = static_cast<uint8_t>(seed + i);
  for (size_t i = 0; i < 16; ++i) e.tag[i] = static_cast<uint8_t>(seed + 100 + i);
  return e;
}

inline Bytes block_bytes(size_t blocks, uint8_t seed) {
  std::vector<uint8_t> v(blocks * kBlockSize);
  // The cast wraps at 256, so seed 1 gives 1, 8, 15 and so on, and the pattern repeats after 256
  // bytes.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return Bytes::from_vector(std::move(v));
}

// One message per variant, index i at position i.
inline std::vector<Message> every_variant() {
  SocketAddr v4 = SocketAddr::v4({10, 1, 2, 3}, 50057);
  std::array<uint8_t, 16> six{};
  six[15] = 1;
  SocketAddr v6 = SocketAddr::v6(six, 4242);
  std::vector<JobId> deps{JobId{3}, JobId{5}};
  WireError fenced = WireError::fenced(FenceReason::StaleEpoch, 5, 2);

  // Order matters: a new message type goes in at its own variant index, not simply at the end, or
  // the entries after it no longer match their positions.
  std::vector<Message> m;
  m.push_back(Hello{2, uuid_of(1), uuid_of(50)});
  m.push_back(HelloAck{2, v6});
  m.push_back(VersionMismatch{2});
  m.push_back(Ping{});
  m.push_back(Pong{});
  m.push_back(OpenChunk{7, uuid_of(9), 3, 11, 12, true, false});
  m.push_back(ChunkOpened{7, SessionId{4}, ChunkGeom::standard()});
  m.push_back(ChunkFenced{7, fenced});
  m.push_back(CloseChunk{SessionId{4}});
  m.push_back(CloseChunkAck{SessionId{4}});
  m.push_back(ExtentVersionsPlease{SessionId{4}, {true}});
  m.push_back(ExtentVersions{SessionId{4}, {1, 2}, {3, 4}, {5, 6}, {}, {}, {uint64_t{3}}});
  // One context without encryption and one with it, so both states of the optional occur; the
  // payload has one block per context.
  m.push_back(Write{SessionId{1}, JobId{9}, deps, 100, {BlockCtx{0xabc, std::nullopt}, BlockCtx{7, enc_of(3)}},
                    block_bytes(2, 1)});
  m.push_back(WriteUnwritten{SessionId{1}, JobId{10}, {}, 200, {BlockCtx{1, std::nullopt}}, block_bytes(1, 2)});
  m.push_back(WriteAck{SessionId{1}, JobId{9}, std::unexpected(WireError::corruption("block 2 bad"))});
  m.push_back(Flush{SessionId{1}, JobId{11}, deps, 5, 6, 7, uuid_of(77), 64});
  // The empty initializer stands for success here, while BarrierAck below carries an error.
  m.push_back(FlushAck{SessionId{1}, JobId{11}, {}});
  m.push_back(Barrier{SessionId{1}, JobId{12}, deps});
  m.push_back(BarrierAck{SessionId{1}, JobId{12}, std::unexpected(WireError::dep_gated(JobId{3}))});
  m.push_back(Read{SessionId{1}, JobId{13}, deps, 300, 3});
  // One context of each kind, and three blocks to match the count of 3 asked for by the Read of
  // the same job.
  m.push_back(ReadAck{SessionId{1}, JobId{13},
                      std::vector<ReadCtx>{ReadCtx::empty(), ReadCtx::plain(0x1234), ReadCtx::encrypted(enc_of(9))},
                      block_bytes(3, 5)});
  m.push_back(ExtentClose{SessionId{2}, ReconId{1}, 3});
  m.push_back(ExtentFlush{SessionId{2}, ReconId{2}, 3, 8, 9});
  m.push_back(ExtentRepair{SessionId{2}, ReconId{3}, 4, v4});
  m.push_back(ExtentReopen{SessionId{2}, ReconId{4}, 5});
  m.push_back(ReconAck{SessionId{2}, ReconId{4}, std::unexpected(WireError::bad_request("repair pull: x"))});
  m.push_back(RepairReadRequest{uuid_of(33), 63});
  // The two-element lists, the two contexts and the two payload blocks must keep the same length.
  m.push_back(RepairReadResponse{{}, 7, 8, 9, {1, 2}, {10, 20}, {BlockCtx{0, std::nullopt}, BlockCtx{0, enc_of(1)}},
                                 block_bytes(2, 9), {uint64_t{2}}});
  m.push_back(ExtentLiveClose{SessionId{3}, JobId{1}, deps, 2});
  m.push_back(ExtentLiveFlushClose{SessionId{3}, JobId{2}, deps, 2, 3, 4});
  m.push_back(ExtentLiveRepair{SessionId{3}, JobId{3}, deps, 2, v6});
  m.push_back(ExtentLiveReopen{SessionId{3}, JobId{4}, {}, 2});
  m.push_back(ExtentLiveNoOp{SessionId{3}, JobId{5}, deps});
  m.push_back(ExtentLiveAck{SessionId{3}, JobId{5}, std::unexpected(WireError::io("disk"))});
  m.push_back(ErrorReport{SessionId{3}, JobId{0}, WireError::not_open()});
  m.push_back(CheckpointDrop{uuid_of(34), uuid_of(35)});
  m.push_back(CheckpointDropAck{std::unexpected(WireError::bad_request("rolling back"))});
  m.push_back(CheckpointDropIf{uuid_of(36), uuid_of(37), 0x0123456789abcdefULL});
  // The top bit is set, so a detour through a signed 64-bit type would turn this value negative.
  m.push_back(CheckpointDropIfAck{{}, 0xfedcba9876543210ULL, 1500000});
  m.push_back(CheckpointDropIfTake{uuid_of(38), uuid_of(39), TakeId::flush(3, 1700000000000001ULL)});
  // Uses the node form of TakeId, where the request above uses the flush form, so both are
  // covered.
  m.push_back(CheckpointDropIfTakeAck{{}, TakeId::node(0x0123456789abcdefULL), 1500000, std::nullopt});
  m.push_back(RepairVersionsRequest{uuid_of(40), uuid_of(41)});
  m.push_back(RepairVersionsResponse{{}, {1, 1}, {1700000000000001ULL, 0}, 1700000000000001ULL});
  return m;
}

}  // namespace kovra::stor_wire::testing
