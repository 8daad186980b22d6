// How many bytes a QueryBlocksForTransfer reply can take on the wire, so that
// both sides of a remote fetch agree on what one reply can carry:
//  - the serving peer locks no block whose description would not fit in the
//    reply (it stops at the first that does not);
//  - the fetching server asks for at most as many blocks per request as a
//    reply of its own layout can describe, and splits a longer prefix;
//  - the fetching server accepts no reply longer than the answer to what it
//    asked can be (transfer_reply_receive_limit).
//
// The figures are upper bounds of the protobuf encoding (every varint at its
// widest), never estimates: a reply built within them always encodes within
// kTransferReplyByteLimit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbra::core {

// The largest message either side of the nimbra.Engine service accepts; the
// server's and the peer client's gRPC limits are this value.
inline constexpr std::size_t kEngineMessageLimit = 64u * 1024 * 1024;

// Room kept for the reply's status, session id and lock time.
inline constexpr std::size_t kTransferReplyOverhead = 4096;

// The blocks of one reply may take this many bytes.
inline constexpr std::size_t kTransferReplyByteLimit = kEngineMessageLimit - kTransferReplyOverhead;

// One TransferSlotInfo inside its block: field tag and length (2 bytes), four
// 64-bit varints (11 bytes each with their tags) and the 32-bit node (6).
inline constexpr std::size_t kTransferSlotRecordBound = 2 + 4 * 11 + 6;

// One TransferBlockInfo inside the reply: tag and length of the block (1 + 5),
// tag and length of its hash (1 + 5), the hash bytes and the slot records.
constexpr std::size_t transfer_block_record_bound(std::size_t hash_len, std::size_t slots) {
  return 12 + hash_len + slots * kTransferSlotRecordBound;
}

// How many blocks of `hash_len`-byte hashes and `slots` slots one reply can
// describe; at least 1.
constexpr std::size_t transfer_blocks_per_reply(std::size_t hash_len, std::size_t slots) {
  const std::size_t per_block = transfer_block_record_bound(hash_len, slots);
  const std::size_t n = kTransferReplyByteLimit / per_block;
  return n == 0 ? 1 : n;
}

// The longest reply an honest peer gives to a request for `blocks` blocks
// of `slots` slots each, whose hashes take `hash_bytes` bytes together: every
// block's record at its bound and the overhead, never more than a server may
// send (kEngineMessageLimit). The fetching server accepts no longer reply.
constexpr std::size_t transfer_reply_receive_limit(std::size_t blocks, std::size_t hash_bytes, std::size_t slots) {
  constexpr std::size_t cap = kEngineMessageLimit;
  if (slots > cap / kTransferSlotRecordBound) return cap;
  const std::size_t per_block = transfer_block_record_bound(0, slots);
  if (blocks > cap / per_block) return cap;
  const std::size_t records = blocks * per_block;
  if (hash_bytes > cap - records || kTransferReplyOverhead > cap - records - hash_bytes) return cap;
  return records + hash_bytes + kTransferReplyOverhead;
}

}  // namespace nimbra::core
