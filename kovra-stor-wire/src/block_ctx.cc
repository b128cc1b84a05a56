/*
 * Converts block contexts between the form the store keeps and the form the protocol carries.
 * write_ctx and read_ctx build contexts from a stored block on the way out, and block_from_read
 * rebuilds a stored block from a received context and its data. They meet in enc_to_wire and
 * enc_from_wire, which map an all-zero stored context to an absent one on the wire and back.
 */
#include "kovra/stor_wire/block_ctx.h"

#include <algorithm>
#include <cstring>

#include "kovra/base/crc32c.h"

namespace kovra::stor_wire {

namespace {

bool all_zero(const kovra::stor::EncCtx& enc) {
  return std::all_of(enc.begin(), enc.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<EncCtx> enc_to_wire(const kovra::stor::EncCtx& enc) {
  if (all_zero(enc)) return std::nullopt;
  EncCtx out;
  std::memcpy(out.nonce.data(), enc.data(), out.nonce.size());
  std::memcpy(out.tag.data(), enc.data() + out.nonce.size(), out.tag.size());
  return out;
}

kovra::stor::EncCtx enc_from_wire(const std::optional<EncCtx>& enc) {
  kovra::stor::EncCtx out{};
  if (enc) {
    std::memcpy(out.data(), enc->nonce.data(), enc->nonce.size());
    std::memcpy(out.data() + enc->nonce.size(), enc->tag.data(), enc->tag.size());
  }
  return out;
}

BlockCtx write_ctx(const kovra::stor::BlockWithCtx& block) {
  BlockCtx ctx;
  ctx.hash = kovra::crc32c(block.data.data(), block.data.size());
  if (block.enc) ctx.enc = enc_to_wire(*block.enc);
  return ctx;
}

ReadCtx read_ctx(const kovra::stor::BlockWithCtx& block) {
  // Must come first: an unwritten block may hold no context, and the next line dereferences enc.
  if (!block.written()) return ReadCtx::empty();
  if (auto enc = enc_to_wire(*block.enc)) return ReadCtx::encrypted(*enc);
  return ReadCtx::plain(kovra::crc32c(block.data.data(), block.data.size()));
}

// Copies kBlockSize bytes from data for Plain and Encrypted, so the caller must supply that many;
// Empty does not touch data.
kovra::stor::BlockWithCtx block_from_read(const ReadCtx& ctx, const uint8_t* data) {
  switch (ctx.kind) {
    case ReadCtx::Kind::Plain:
      return kovra::stor::BlockWithCtx{std::vector<uint8_t>(data, data + kBlockSize), kovra::stor::EncCtx{}};
    case ReadCtx::Kind::Encrypted:
      return kovra::stor::BlockWithCtx{std::vector<uint8_t>(data, data + kBlockSize), enc_from_wire(ctx.enc)};
    case ReadCtx::Kind::Empty: break;
  }
  return kovra::stor::BlockWithCtx::unwritten();
}

}  // namespace kovra::stor_wire
