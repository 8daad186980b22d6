/*
 * Renders a LoadStateError as text in two forms: a sentence for people and a compact form that
 * names the variant and its fields. Both switch on kind_, because the kind alone decides what a_
 * and b_ mean. The two shared-memory kinds ignore those numbers and embed the matching text of the
 * ShmemError they hold.
 */
#include "core/src/sync_state/load_state_error.h"

#include <fmt/format.h>

namespace nimbra::core::sync_state {

std::string ShmemError::display_text() const {
  return fmt::format("Opening the shared memory failed, os error {}", os_error);
}

std::string ShmemError::debug_text() const { return fmt::format("OpenFailed({})", os_error); }

std::string_view kind_name(LoadStateError::Kind kind) {
  using Kind = LoadStateError::Kind;
  switch (kind) {
    case Kind::kCreateShmem: return "CreateShmem";
    case Kind::kOpenShmem: return "OpenShmem";
    case Kind::kMappingTooSmall: return "MappingTooSmall";
    case Kind::kOverflow: return "Overflow";
    case Kind::kInvalidOffset: return "InvalidOffset";
    case Kind::kMisaligned: return "Misaligned";
    case Kind::kNullPointer: return "NullPointer";
    case Kind::kInvalidHeader: return "InvalidHeader";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. With no default
  // label, a compiler that checks enum switches can report a new kind that has no case.
  return "Unknown";
}

std::string LoadStateError::display_text() const {
  switch (kind_) {
    case Kind::kCreateShmem:
      return fmt::format("failed to create shared memory: {}", shmem_.display_text());
    case Kind::kOpenShmem:
      return fmt::format("failed to open shared memory: {}", shmem_.display_text());
    case Kind::kMappingTooSmall:
      return fmt::format("shared memory too small (actual={} bytes, required={} bytes)", a_, b_);
    case Kind::kOverflow:
      return "address calculation overflowed when aligning LoadState mapping";
    case Kind::kInvalidOffset:
      return fmt::format("invalid LoadState offset (offset={}, len={}) recorded in shared memory",
                         a_, b_);
    case Kind::kMisaligned:
      // The # makes fmt write the 0x prefix itself.
      return fmt::format("aligned pointer {:#x} is not {}-byte aligned", a_, b_);
    case Kind::kNullPointer:
      return "aligned LoadState pointer resolved to null";
    case Kind::kInvalidHeader:
      // The found values come from the error, the expected ones from the header's constants, so a
      // new version number changes this text too.
      return fmt::format(
          "invalid LoadState header (magic={:#x}, version={}, expected magic={:#x}, version={})",
          a_, b_, kLoadStateMagic, kLoadStateVersion);
  }
  return "unknown LoadState error";
}

std::string LoadStateError::debug_text() const {
  switch (kind_) {
    case Kind::kCreateShmem:
    case Kind::kOpenShmem:
      return fmt::format("{}({})", kind_name(kind_), shmem_.debug_text());
    case Kind::kMappingTooSmall:
      // Doubled braces are fmt's escape for literal ones.
      return fmt::format("MappingTooSmall {{ actual: {}, required: {} }}", a_, b_);
    case Kind::kInvalidOffset:
      return fmt::format("InvalidOffset {{ offset: {}, len: {} }}", a_, b_);
    case Kind::kMisaligned:
      // Prints the pointer in decimal, unlike display_text(): 0x1004 appears here as 4100.
      return fmt::format("Misaligned {{ ptr: {}, align: {} }}", a_, b_);
    case Kind::kInvalidHeader:
      return fmt::format("InvalidHeader {{ magic: {}, version: {} }}", a_, b_);
    case Kind::kOverflow:
    case Kind::kNullPointer:
      // These kinds carry no fields, so the bare name is the whole form.
      return std::string(kind_name(kind_));
  }
  return "Unknown";
}

}  // namespace nimbra::core::sync_state
