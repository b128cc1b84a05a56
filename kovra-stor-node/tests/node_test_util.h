// Shared fixtures of the storage node tests: a store directory, sample blocks and writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "kovra/base/crc32c.h"
#include "kovra/base/uuid.h"
#include "kovra/stor/direct.h"
#include "kovra/stor/uring.h"
#include "kovra/stor_node/transport/downstairs.h"
#include "kovra/stor_wire/message.h"

namespace kovra::stor_wire {
// Test failures show messages and errors readably.
inline void PrintTo(const Message& m, std::ostream* os) { *os << m.debug_string(); }
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to stay in
// kovra::stor_wire, the namespace of the types they print.
inline void PrintTo(const WireError& e, std::ostream* os) { *os << e.to_string(); }
// Prints only the size, so a failed comparison of block data doesn't flood the output with
// thousands of bytes.
inline void PrintTo(const Bytes& b, std::ostream* os) { *os << "<" << b.size() << " bytes>"; }
}  // namespace kovra::stor_wire

namespace kovra::stor_node::testing {

using namespace kovra::stor_wire;

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  // The random UUID gives each instance its own directory, so tests running at the same time on
  // one machine don't share a store.
  TempDir() : path_(std::filesystem::temp_directory_path() / ("kovra-node-" + kovra::Uuid::v4().to_simple())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing; an exception leaving a
    // destructor would end the test process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// node_data_util.h defines a function with this same name, signature and namespace that goes
// through xfs_store_opener(), so one source file cannot include both headers.
inline std::shared_ptr<kovra::stor::ChunkStore> open_store(const std::filesystem::path& dir) {
  auto backend = kovra::stor::UringBackend::open(dir);
  EXPECT_TRUE(backend.has_value());
  return std::make_shared<kovra::stor::DirectChunkStore>(std::move(*backend));
}

// `n` blocks, each filled with its own byte pattern derived from `seed`.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n * kBlockSize);
  // The sum is cut to its low 8 bits. As 251 does not divide the block size, the i % 251 run
  // starts at a different point in the next block. With seed 1 and 4096-byte blocks, byte 0 is 31
  // and byte 4096 is 31 + 7 + 80 = 118.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed * 31 + i / kBlockSize * 7 + i % 251);
  return v;
}

// A Write of the bytes with a correct CRC-32C per block.
inline Write make_write(SessionId session, uint64_t job, uint64_t start, const std::vector<uint8_t>& bytes,
                        std::vector<JobId> deps = {}) {
  Write w;
  w.session = session;
  w.job = JobId{job};
  w.deps = std::move(deps);
  w.start_block = start;
  // Counts whole blocks only: 8192 bytes give two contexts, while a trailing partial block would
  // be sent in the data without one. Pass a multiple of kBlockSize.
  for (size_t i = 0; i < bytes.size() / kBlockSize; ++i)
    w.ctxs.push_back(BlockCtx{kovra::crc32c(bytes.data() + i * kBlockSize, kBlockSize), std::nullopt});
  w.data = Bytes::copy_of(bytes);
  return w;
}

// A chunk store that hands every operation to another one; tests override what they watch.
class ForwardingStore : public kovra::stor::ChunkStore {
 public:
  // Shares ownership of the inner store, which must not be null: the forwarding methods
  // dereference it unchecked.
  explicit ForwardingStore(std::shared_ptr<kovra::stor::ChunkStore> inner) : inner_(std::move(inner)) {}
  using R = kovra::stor::Result<void>;
  using Handle = kovra::stor::ChunkHandle;
  using SnapId = kovra::stor::SnapId;
  R create(const ChunkId& c, uint64_t s) override { return inner_->create(c, s); }
  // The inner store's handle is passed on unchanged, so handles work both through the wrapper and
  // on the inner store directly.
  kovra::stor::Result<Handle> open(const ChunkId& c) override { return inner_->open(c); }
  R close(const Handle& h) override { return inner_->close(h); }
  R delete_chunk(const ChunkId& c) override { return inner_->delete_chunk(c); }
  kovra::stor::Result<std::vector<kovra::stor::BlockWithCtx>> read(const Handle& h, uint64_t s, uint32_t n) override {
    return inner_->read(h, s, n);
  }
  R write(const Handle& h, uint64_t s, const std::vector<kovra::stor::BlockWithCtx>& b) override {
    return inner_->write(h, s, b);
  }
  R write_unwritten(const Handle& h, uint64_t s, const std::vector<kovra::stor::BlockWithCtx>& b) override {
    return inner_->write_unwritten(h, s, b);
  }
  R flush(const Handle& h, uint64_t f, uint64_t g) override { return inner_->flush(h, f, g); }
  R discard(const Handle& h, uint64_t s, uint32_t n) override { return inner_->discard(h, s, n); }
  kovra::stor::Result<std::vector<kovra::stor::ExtentVersion>> extent_versions(const Handle& h) override {
    return inner_->extent_versions(h);
  }
  kovra::stor::Result<kovra::stor::ExtentImage> read_for_repair(const Handle& h, uint32_t e) override {
    return inner_->read_for_repair(h, e);
  }
  R write_repair(const Handle& h, uint32_t e, kovra::stor::ExtentImage i) override {
    // The image arrives by value and is moved on, which spares a second copy of its contents.
    return inner_->write_repair(h, e, std::move(i));
  }
  R snapshot(const Handle& h, const SnapId& s, uint64_t f) override { return inner_->snapshot(h, s, f); }
  // The snapshot id comes last here but before the flush number in snapshot(); f and g share a
  // type, so swapping them still compiles.
  R checkpoint(const Handle& h, uint64_t f, uint64_t g, const SnapId& s) override {
    return inner_->checkpoint(h, f, g, s);
  }
  kovra::stor::Result<Handle> open_snapshot(const ChunkId& c, const SnapId& s) override {
    return inner_->open_snapshot(c, s);
  }
  R delete_snapshot(const ChunkId& c, const SnapId& s) override { return inner_->delete_snapshot(c, s); }
  R restore_snapshot(const ChunkId& c, const SnapId& s) override { return inner_->restore_snapshot(c, s); }
  R clone(const ChunkId& src, const SnapId& s, const ChunkId& dst) override { return inner_->clone(src, s, dst); }
  kovra::stor::Result<std::vector<uint64_t>> extent_commit_seqs(const Handle& h) override {
    return inner_->extent_commit_seqs(h);
  }
  kovra::stor::Result<kovra::stor::Usage> usage(const Handle& h) override { return inner_->usage(h); }
  kovra::stor::Result<kovra::stor::ScrubReport> scrub(const Handle& h) override { return inner_->scrub(h); }
  // Goes straight to the inner store's batch call, not through this object's write(). A test that
  // must see every write also overrides write_unwritten() and both batch methods.
  void write_batch(std::span<kovra::stor::BatchWrite> w) override { inner_->write_batch(w); }
  std::unique_ptr<kovra::stor::WriteBatchInFlight> begin_write_batch(std::span<kovra::stor::BatchWrite> w) override {
    return inner_->begin_write_batch(w);
  }

 protected:
  // Protected so that an override can still run the real operation after watching or altering the
  // call.
  std::shared_ptr<kovra::stor::ChunkStore> inner_;
};

// Fields are filled by position, and req moves from fifth parameter to first field. For example,
// open_req(v, 0, 2, 5) asks for chunk 0 at generation 2, epoch 5, with request number 1 and
// read_only false.
inline OpenChunk open_req(const kovra::Uuid& volume, uint32_t idx, uint64_t gen, uint64_t epoch, uint64_t req = 1,
                          bool read_only = false) {
  return OpenChunk{req, volume, idx, gen, epoch, false, read_only};
}

}  // namespace kovra::stor_node::testing
