// TransferError: the RDMA transfer engine's error value.
//
// Each kind has a fixed display text; callers embed display_text() in their
// own messages:
//   kInvalidArgument     "invalid argument: {}"
//   kMemoryNotRegistered "memory is not registered: ptr={:#x}"
//   kDeviceNotFound      "rdma device not found: {}"
//   kAddressResolution   "address resolution failed: {}"
//   kBackend             "backend error: {}"
//   kUnimplemented       "unimplemented: {}"
//
// Thread safety: a value type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nimbra::transfer {

class TransferError {
 public:
  enum class Kind : std::uint8_t {
    kInvalidArgument,
    kMemoryNotRegistered,
    kDeviceNotFound,
    kAddressResolution,
    kBackend,
    kUnimplemented,
  };

  static TransferError invalid_argument(std::string detail) { return {Kind::kInvalidArgument, std::move(detail), 0}; }
  static TransferError memory_not_registered(std::uint64_t ptr) { return {Kind::kMemoryNotRegistered, {}, ptr}; }
  static TransferError device_not_found(std::string name) { return {Kind::kDeviceNotFound, std::move(name), 0}; }
  static TransferError address_resolution(std::string detail) { return {Kind::kAddressResolution, std::move(detail), 0}; }
  static TransferError backend(std::string detail) { return {Kind::kBackend, std::move(detail), 0}; }
  static TransferError unimplemented(std::string detail) { return {Kind::kUnimplemented, std::move(detail), 0}; }

  Kind kind() const { return kind_; }
  // The text inside the template (empty for kMemoryNotRegistered).
  const std::string& detail() const { return detail_; }
  // The address of kMemoryNotRegistered (0 otherwise).
  std::uint64_t address() const { return address_; }

  std::string display_text() const;

  friend bool operator==(const TransferError&, const TransferError&) = default;

 private:
  TransferError(Kind kind, std::string detail, std::uint64_t address)
      : kind_(kind), detail_(std::move(detail)), address_(address) {}

  Kind kind_;
  std::string detail_;
  std::uint64_t address_;
};

template <class T>
using TransferResult = std::expected<T, TransferError>;
using TransferStatus = std::expected<void, TransferError>;

}  // namespace nimbra::transfer

template <>
struct fmt::formatter<nimbra::transfer::TransferError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const nimbra::transfer::TransferError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display_text(), ctx);
  }
};
