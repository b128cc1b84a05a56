#include "kovra/stor/backend.h"

#include <algorithm>
#include <cstring>

namespace kovra::stor {

IoError IoError::from_errno(int err) { return IoError{err, kovra::errno_text(err)}; }

IoResult<void> BackendFile::write_pieces_at(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) {
  std::vector<uint8_t> all;
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return write_at(offset, all);
}

void Backend::run_batch(std::span<DiskOp> ops) {
  // Chains as index lists, then step through them side by side.
  std::vector<std::vector<size_t>> chains;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i == 0 || !ops[i - 1].then) chains.emplace_back();
    chains.back().push_back(i);
  }
  std::vector<bool> broken(chains.size(), false);
  for (size_t step = 0;; ++step) {
    bool any = false;
    for (size_t c = 0; c < chains.size(); ++c) {
      if (step >= chains[c].size()) continue;
      any = true;
      DiskOp& op = ops[chains[c][step]];
      if (broken[c]) {
        op.result = io_fail(ECANCELED);
        continue;
      }
      op.result = op.kind == DiskOp::Kind::Write ? op.file->write_pieces_at(op.offset, op.pieces) : op.file->datasync();
      if (op.result && op.kind == DiskOp::Kind::Write && op.durable) op.result = op.file->datasync();
      if (!op.result) broken[c] = true;
    }
    if (!any) break;
  }
}

bool Backend::read_batch(std::span<ReadOp> ops) {
  for (ReadOp& op : ops) op.result = op.file->read_at(op.offset, op.buffer);
  return true;
}

namespace {

// A batch run to its end before it was handed back.
class FinishedBatch final : public DiskBatch {
 public:
  bool done() override { return true; }
  void finish() override {}
};

}  // namespace

std::unique_ptr<DiskBatch> Backend::submit_batch(std::span<DiskOp> ops) {
  run_batch(ops);
  return std::make_unique<FinishedBatch>();
}

IoResult<uint64_t> read_fully(std::span<uint8_t> buffer, uint64_t align,
                              const std::function<IoResult<uint64_t>(uint64_t, std::span<uint8_t>)>& read_piece) {
  const uint64_t total = buffer.size();
  if (align == 0) align = 1;
  uint64_t got = 0;  // bytes known to be read from the start of the buffer
  int transient = 0;
  while (got < total) {
    const uint64_t at = got / align * align;  // direct I/O restarts on an aligned offset
    auto r = read_piece(at, buffer.subspan(at));
    if (!r) {
      if ((r.error().code == EINTR || r.error().code == EAGAIN) && ++transient < 10000) continue;
      return std::unexpected(r.error());
    }
    transient = 0;
    const uint64_t end = at + std::min<uint64_t>(*r, total - at);
    if (*r == 0 || end <= got) break;  // end of file: the rest reads as zeros
    got = end;
  }
  if (got < total) std::memset(buffer.data() + got, 0, total - got);
  return got;
}

}  // namespace kovra::stor
