// Block contexts between the chunk store and the replica wire, in both directions and for both
// ends of a connection (the storage agent's replicated store and the storage node's replica
// server and repair channel).
//
// The chunk store keeps a block's encryption context as 28 bytes (12-byte nonce, then the 16-byte
// tag), all zero meaning none; a block that was never written has no context at all. The wire
// carries the context as an optional `EncCtx`, present only when it is not all zero, beside a
// CRC-32C of the block (a write's `BlockCtx`, a read reply's `ReadCtx`).
//
// Pure functions; no checking of hashes (that is the receiving side's decision).
#pragma once

#include <cstdint>
#include <optional>

#include "kovra/stor/types.h"
#include "kovra/stor_wire/message.h"

namespace kovra::stor_wire {

// The store's context on the wire: absent when all 28 bytes are zero.
std::optional<EncCtx> enc_to_wire(const kovra::stor::EncCtx& enc);
// The wire's context in the store: all zero when absent.
kovra::stor::EncCtx enc_from_wire(const std::optional<EncCtx>& enc);

// What a write carries for a block: the CRC-32C of its bytes and its encryption context (absent
// for a block without one or with an all-zero one).
BlockCtx write_ctx(const kovra::stor::BlockWithCtx& block);

// What a read reply carries for a block a store returned: Empty for a never-written block,
// Encrypted for one with a non-zero encryption context, else Plain with the CRC-32C of its bytes.
ReadCtx read_ctx(const kovra::stor::BlockWithCtx& block);

// The block a read reply describes, from its context and the 4096 bytes at `data`: an Empty
// context gives a never-written block (zero bytes, no context, whatever `data` holds); Plain a
// written block with an all-zero context; Encrypted a written block with that context.
kovra::stor::BlockWithCtx block_from_read(const ReadCtx& ctx, const uint8_t* data);

}  // namespace kovra::stor_wire
