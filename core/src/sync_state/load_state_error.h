// LoadStateError: why a client's shared-memory load-state record could not be
// attached.
//
// display_text() gives the fixed texts:
//   CreateShmem    "failed to create shared memory: {}"
//   OpenShmem      "failed to open shared memory: {}"
//   MappingTooSmall "shared memory too small (actual={} bytes, required={} bytes)"
//   Overflow       "address calculation overflowed when aligning LoadState mapping"
//   InvalidOffset  "invalid LoadState offset (offset={}, len={}) recorded in shared memory"
//   Misaligned     "aligned pointer {:#x} is not {}-byte aligned"
//   NullPointer    "aligned LoadState pointer resolved to null"
//   InvalidHeader  "invalid LoadState header (magic={:#x}, version={}, expected
//                   magic={:#x}, version={})"
// The shared-memory failures wrap a ShmemError, which displays as "Opening the
// shared memory failed, os error {}". debug_text() is the variant name with
// its fields in braces (MappingTooSmall { actual: 16, required: 32 }), the
// shared-memory error in parentheses, or the bare name.
//
// A value type. CreateShmem exists for a creating side; attaching never
// produces it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbra::core::sync_state {

inline constexpr std::uint32_t kLoadStateMagic = 0x4B56534D;
inline constexpr std::uint32_t kLoadStateVersion = 1;

// The error of the shared-memory mapper: the failing system call's errno.
struct ShmemError {
  int os_error = 0;

  // "Opening the shared memory failed, os error 2"
  std::string display_text() const;
  // "OpenFailed(2)"
  std::string debug_text() const;

  friend bool operator==(const ShmemError&, const ShmemError&) = default;
};

class LoadStateError {
 public:
  enum class Kind : std::uint8_t {
    kCreateShmem,
    kOpenShmem,
    kMappingTooSmall,
    kOverflow,
    kInvalidOffset,
    kMisaligned,
    kNullPointer,
    kInvalidHeader,
  };

  static LoadStateError create_shmem(ShmemError e) { return {Kind::kCreateShmem, e, 0, 0}; }
  static LoadStateError open_shmem(ShmemError e) { return {Kind::kOpenShmem, e, 0, 0}; }
  static LoadStateError mapping_too_small(std::uint64_t actual, std::uint64_t required) {
    return {Kind::kMappingTooSmall, {}, actual, required};
  }
  static LoadStateError overflow() { return {Kind::kOverflow, {}, 0, 0}; }
  static LoadStateError invalid_offset(std::uint64_t offset, std::uint64_t len) {
    return {Kind::kInvalidOffset, {}, offset, len};
  }
  static LoadStateError misaligned(std::uint64_t ptr, std::uint64_t align) {
    return {Kind::kMisaligned, {}, ptr, align};
  }
  static LoadStateError null_pointer() { return {Kind::kNullPointer, {}, 0, 0}; }
  static LoadStateError invalid_header(std::uint32_t magic, std::uint32_t version) {
    return {Kind::kInvalidHeader, {}, magic, version};
  }

  Kind kind() const { return kind_; }
  // The mapper's error (kCreateShmem, kOpenShmem).
  const ShmemError& shmem() const { return shmem_; }
  // The two numbers of the variant, in the order of its fields: actual and
  // required, offset and len, ptr and align, magic and version.
  std::uint64_t first() const { return a_; }
  std::uint64_t second() const { return b_; }

  std::string display_text() const;
  std::string debug_text() const;

  friend bool operator==(const LoadStateError&, const LoadStateError&) = default;

 private:
  LoadStateError(Kind kind, ShmemError shmem, std::uint64_t a, std::uint64_t b)
      : kind_(kind), shmem_(shmem), a_(a), b_(b) {}

  Kind kind_;
  ShmemError shmem_;
  std::uint64_t a_;
  std::uint64_t b_;
};

std::string_view kind_name(LoadStateError::Kind kind);  // "MappingTooSmall", ...

}  // namespace nimbra::core::sync_state
