// LoadState: a client's shared-memory load-state record, attached by name.
//
// The client creates a POSIX shared-memory object of at least 32 bytes whose
// first 64-bit word is the byte offset (at least 8, a multiple of 8) of a
// 16-byte record: magic 0x4B56534D (u32), version 1 (u32), state (i64). The
// server attaches it, checks it, and stores 1 (load done) or -1 (load failed)
// into the state word. It never creates, resizes or unlinks the object and
// never reads the state word.
//
// attach() checks, in this order, the first failure winning: the name (a NUL
// byte, a '/' after the first character, an empty name, or a name past the
// system's limit of NAME_MAX bytes, 4,096 bytes or more included, are refused
// before any system call, as OpenShmem with EINVAL or ENAMETOOLONG); open,
// size and map (OpenShmem); length >= 32 (MappingTooSmall); offset >= 8
// (InvalidOffset); mapping start + offset does not overflow (Overflow);
// offset + 16 fits the length (MappingTooSmall); record address aligned to 8
// (Misaligned); not null (NullPointer); magic and version (InvalidHeader).
// Every failure releases what was opened or mapped.
//
// The client may shrink or remove its object at any time. The server
// therefore reaches the words through the descriptor (pread, pwrite), never by
// dereferencing the mapping, so a shrunk object can make a read or a store
// fail but never fault the server (SIGBUS); store() also re-checks the size
// first and refuses to write past the object's current end.
//
// Ownership: move-only. Dropping it unmaps the object, then closes the
// descriptor. Thread safety: one attachment is used by one thread; several
// attachments of one object may coexist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "common/src/error/result.h"
#include "common/src/fd/unique_fd.h"
#include "core/src/sync_state/load_state_error.h"

namespace nimbra::core::sync_state {

// The state word's meaning as the server writes it.
inline constexpr std::int64_t kLoadStateDone = 1;
inline constexpr std::int64_t kLoadStateFailed = -1;

// The smallest mapping attach() accepts.
inline constexpr std::uint64_t kLoadStateMinMapping = 32;

class LoadState {
 public:
  [[nodiscard]] static std::expected<LoadState, LoadStateError> attach(std::string_view name);

  LoadState(LoadState&& other) noexcept;
  LoadState& operator=(LoadState&& other) noexcept;
  ~LoadState();
  LoadState(const LoadState&) = delete;
  LoadState& operator=(const LoadState&) = delete;

  // Writes `value` into the state word with one aligned 8-byte write. Fails,
  // writing nothing, when the object no longer reaches past the state word
  // ("load-state record shrank to {} bytes, below its state word's end at
  // byte {}") or a system call fails.
  [[nodiscard]] common::TextStatus store(std::int64_t value) const;

  // Where the record starts, from the start of the object.
  std::uint64_t record_offset() const { return record_offset_; }
  std::uint64_t mapping_len() const { return mapping_len_; }

 private:
  LoadState(common::UniqueFd fd, void* mapping, std::uint64_t mapping_len,
            std::uint64_t record_offset)
      : fd_(std::move(fd)),
        mapping_(mapping),
        mapping_len_(mapping_len),
        record_offset_(record_offset) {}
  void release();

  common::UniqueFd fd_;
  void* mapping_ = nullptr;  // null once moved from
  std::uint64_t mapping_len_ = 0;
  std::uint64_t record_offset_ = 0;
};

}  // namespace nimbra::core::sync_state
