// A storage node modelled in memory behind the scripted fake: sessions, writes, dependency-gated
// flushes and reads, CRC-carrying read replies and extent versions, with knobs to corrupt,
// fail, fence, stall and gate it. Good enough to drive the replicated store end to end.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "fake_downstairs.h"
#include "kovra/base/chunk_id.h"
#include "kovra/base/crc32c.h"

namespace kovra::stor_agent::testing {

class ModelNode {
 public:
  using Message = kovra::stor_wire::Message;

  ModelNode() : fake_([this](const Message& m) { return handle(m); }) {}
  ~ModelNode() { release(); }

  kovra::stor_wire::SocketAddr addr() const { return fake_.addr(); }
  std::vector<Message> received() { return fake_.received(); }
  template <typename T>
  std::vector<T> received_of() {
    std::vector<T> out;
    for (const auto& m : fake_.received()) {
      if (auto* x = m.get_if<T>()) out.push_back(*x);
    }
    return out;
  }

  // Knobs (take the lock through `with`).
  struct Knobs {
    kovra::stor_wire::SocketAddr repair_addr = kovra::stor_wire::SocketAddr::v4({127, 0, 0, 1}, 50057);
    std::optional<kovra::stor_wire::WireError> fence_open;   // OpenChunk answered ChunkFenced
    bool refuse_open = false;                                // OpenChunk answered with an ErrorReport
    std::optional<kovra::stor_wire::WireError> write_error;  // every write answered with it
    std::optional<kovra::stor_wire::WireError> flush_error;
    std::optional<kovra::stor_wire::WireError> read_error;
    bool corrupt_reads = false;  // flips a byte of every returned block, keeping its CRC
    bool gate_everything = false;
    std::optional<uint64_t> gate_reads_on;  // every read answered DepGated on this job
    bool short_payload = false;  // read replies carry one block less data than they describe  // writes applied but flushes/reads with deps always DepGated
    std::vector<uint64_t> gens, flushes, fingerprints;  // extent versions (64 zeros by default)
    // What the scripted versions stand for: a block never written through this node reads as
    // written, every byte taken from its extent's entry here, or else from its fingerprint
    // (none, or 0: unwritten). Replicas scripted with one fingerprint thus hold the same contents.
    std::vector<uint64_t> contents;
    std::optional<kovra::stor_wire::WireError> versions_error;  // ExtentVersionsPlease answered with it
    std::optional<std::string> lacks;  // ExtentVersions say the node holds no copy, and why
    std::optional<kovra::stor_wire::WireError> repair_error;    // ExtentRepair answered with it
    // An ExtentRepair naming this source is answered as a failed pull.
    std::optional<kovra::stor_wire::SocketAddr> refuse_repair_from;
    // Runs on ExtentRepair; may change this node's versions (the knobs are locked).
    std::function<void(Knobs&, const kovra::stor_wire::ExtentRepair&)> on_repair;
    // A flush with an extent limit raises every extent below it to its numbers, as a storage
    // node does; off, it is taken as a node from before extent limits takes it (nothing changes).
    bool takes_stamps = true;
  };
  template <typename F>
  void with(F f) {
    std::lock_guard lock(mu_);
    f(knobs_);
  }

  // Closes the connections the node has (the replicas' clients see their connection die).
  void hang_up() { fake_.hang_up(); }

  // While stalled the node answers nothing (its connection thread blocks).
  void stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      stalled_ = false;
    }
    cv_.notify_all();
  }

  // Committed flushes: (flush number, snapshot?) in arrival order.
  std::vector<kovra::stor_wire::Flush> flushes() { return received_of<kovra::stor_wire::Flush>(); }
  // The block's bytes as last written, if any.
  std::optional<std::vector<uint8_t>> block(const kovra::ChunkId& chunk, uint64_t block) {
    std::lock_guard lock(mu_);
    auto c = blocks_.find(chunk);
    if (c == blocks_.end()) return std::nullopt;
    auto b = c->second.find(block);
    if (b == c->second.end()) return std::nullopt;
    return b->second;
  }

 private:
  Message handle(const Message& m) {
    using namespace kovra::stor_wire;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !stalled_; });
    if (auto* h = m.get_if<Hello>()) {
      (void)h;
      return HelloAck{kProtocolVersion, knobs_.repair_addr};
    }
    if (auto* open = m.get_if<OpenChunk>()) {
      if (knobs_.fence_open) return ChunkFenced{open->req, *knobs_.fence_open};
      if (knobs_.refuse_open) return ErrorReport{SessionId{}, JobId{}, WireError::io("no space for the chunk")};
      SessionId s{next_session_++};
      sessions_[s.value] = kovra::ChunkId::of(open->volume_id, open->chunk_idx);
      return ChunkOpened{open->req, s, ChunkGeom::standard()};
    }
    if (auto* c = m.get_if<CloseChunk>()) {
      sessions_.erase(c->session.value);
      return CloseChunkAck{c->session};
    }
    if (auto* w = m.get_if<Write>()) return write(w->session, w->job, w->start_block, w->data, false);
    if (auto* w = m.get_if<WriteUnwritten>()) return write(w->session, w->job, w->start_block, w->data, true);
    if (auto* f = m.get_if<Flush>()) {
      if (knobs_.flush_error) return FlushAck{f->session, f->job, std::unexpected(*knobs_.flush_error)};
      if (auto gated = missing(f->deps)) return FlushAck{f->session, f->job, std::unexpected(WireError::dep_gated(*gated))};
      if (f->extent_limit && knobs_.takes_stamps) {
        if (knobs_.gens.empty()) knobs_.gens.assign(64, 0);
        knobs_.flushes.resize(knobs_.gens.size());
        for (size_t e = 0; e < knobs_.gens.size() && e < *f->extent_limit; ++e) {
          if (std::pair(knobs_.gens[e], knobs_.flushes[e]) < std::pair(f->generation, f->flush_number)) {
            knobs_.gens[e] = f->generation;
            knobs_.flushes[e] = f->flush_number;
          }
        }
      }
      return FlushAck{f->session, f->job, {}};
    }
    if (auto* r = m.get_if<Read>()) {
      if (knobs_.read_error) return ReadAck{r->session, r->job, std::unexpected(*knobs_.read_error), {}};
      if (knobs_.gate_reads_on) {
        return ReadAck{r->session, r->job, std::unexpected(WireError::dep_gated(JobId{*knobs_.gate_reads_on})), {}};
      }
      if (auto gated = missing(r->deps)) return ReadAck{r->session, r->job, std::unexpected(WireError::dep_gated(*gated)), {}};
      auto& chunk = blocks_[sessions_[r->session.value]];
      std::vector<ReadCtx> ctxs;
      std::vector<uint8_t> data;
      for (uint64_t b = r->start_block; b < r->start_block + r->count; ++b) {
        auto it = chunk.find(b);
        if (uint64_t scripted = scripted_contents(b); it == chunk.end() && scripted != 0) {
          std::vector<uint8_t> bytes(4096, static_cast<uint8_t>(scripted));
          ctxs.push_back(ReadCtx::plain(kovra::crc32c(bytes.data(), bytes.size())));
          data.insert(data.end(), bytes.begin(), bytes.end());
          continue;
        }
        if (it == chunk.end()) {
          ctxs.push_back(ReadCtx::empty());
          data.insert(data.end(), 4096, 0xEE);  // garbage: an empty block's bytes mean nothing
          continue;
        }
        ctxs.push_back(ReadCtx::plain(kovra::crc32c(it->second.data(), it->second.size())));
        size_t at = data.size();
        data.insert(data.end(), it->second.begin(), it->second.end());
        if (knobs_.corrupt_reads) data[at + 100] ^= 0xFF;
      }
      if (knobs_.short_payload) data.resize(data.size() - 4096);
      ReadAck ack{r->session, r->job, std::move(ctxs), {}};
      ack.data = Bytes::from_vector(std::move(data));
      return ack;
    }
    if (auto* v = m.get_if<ExtentVersionsPlease>()) {
      if (knobs_.versions_error) return ErrorReport{v->session, JobId{0}, *knobs_.versions_error};
      ExtentVersions out{v->session, knobs_.gens, knobs_.flushes, knobs_.fingerprints};
      out.lacks.value = knobs_.lacks;
      if (out.gens.empty() && out.flushes.empty()) {
        out.gens.assign(64, 0);
        out.flushes.assign(64, 0);
        out.fingerprints.assign(64, 0);
      }
      return out;
    }
    if (auto* rep = m.get_if<ExtentRepair>()) {
      if (knobs_.repair_error) return ReconAck{rep->session, rep->recon, std::unexpected(*knobs_.repair_error)};
      if (knobs_.refuse_repair_from == rep->source_repair_addr) {
        return ReconAck{rep->session, rep->recon,
                        std::unexpected(WireError::bad_request("repair pull: connect repair: connection refused"))};
      }
      if (knobs_.on_repair) knobs_.on_repair(knobs_, *rep);
      return ReconAck{rep->session, rep->recon, {}};
    }
    return ErrorReport{SessionId{}, JobId{}, WireError::bad_request("unexpected")};
  }

  Message write(kovra::stor_wire::SessionId session, kovra::stor_wire::JobId job, uint64_t start,
                const kovra::stor_wire::Bytes& data, bool unwritten) {
    using namespace kovra::stor_wire;
    if (knobs_.write_error) return WriteAck{session, job, std::unexpected(*knobs_.write_error)};
    auto& chunk = blocks_[sessions_[session.value]];
    for (size_t off = 0; off < data.size(); off += 4096) {
      std::vector<uint8_t> b(data.data() + off, data.data() + off + 4096);
      uint64_t n = start + off / 4096;
      if (unwritten) {
        chunk.try_emplace(n, std::move(b));
      } else {
        chunk[n] = std::move(b);
      }
    }
    applied_.insert(job.value);
    return WriteAck{session, job, {}};
  }

  // The contents the scripted versions give block `b` of a chunk (0: none).
  uint64_t scripted_contents(uint64_t b) const {
    const size_t e = b / kovra::stor_wire::kExtentSizeBlocks;
    if (e < knobs_.contents.size()) return knobs_.contents[e];
    return e < knobs_.fingerprints.size() ? knobs_.fingerprints[e] : 0;
  }

  std::optional<kovra::stor_wire::JobId> missing(const std::vector<kovra::stor_wire::JobId>& deps) {
    for (const auto& d : deps) {
      if (knobs_.gate_everything || !applied_.contains(d.value)) return d;
    }
    return std::nullopt;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  Knobs knobs_;
  uint32_t next_session_ = 1;
  std::map<uint32_t, kovra::ChunkId> sessions_;
  std::map<kovra::ChunkId, std::map<uint64_t, std::vector<uint8_t>>> blocks_;
  std::set<uint64_t> applied_;
  FakeDownstairs fake_;  // last: its thread stops before the state above goes away
};

}  // namespace kovra::stor_agent::testing
