/*
 * Turns a TransferError into its display text: the kind picks the prefix, and the stored detail
 * follows it, or the address in hexadecimal for unregistered memory.
 */
#include "transfer/src/error/transfer_error.h"

namespace nimbra::transfer {

std::string TransferError::display_text() const {
  switch (kind_) {
    case Kind::kInvalidArgument:
      return fmt::format("invalid argument: {}", detail_);
    case Kind::kMemoryNotRegistered:
      return fmt::format("memory is not registered: ptr={:#x}", address_);
    case Kind::kDeviceNotFound:
      return fmt::format("rdma device not found: {}", detail_);
    case Kind::kAddressResolution:
      return fmt::format("address resolution failed: {}", detail_);
    case Kind::kBackend:
      return fmt::format("backend error: {}", detail_);
    case Kind::kUnimplemented:
      return fmt::format("unimplemented: {}", detail_);
  }
  // Reached only if kind_ holds none of the enumerators above, since each case returns.
  return fmt::format("unknown transfer error: {}", detail_);
}

}  // namespace nimbra::transfer
