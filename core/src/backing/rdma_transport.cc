/*
 * Unregisters the transport's memory regions when it is destroyed, and formats NIC lists as text.
 */
#include "core/src/backing/rdma_transport.h"

#include <string_view>

#include "common/src/block/block_key.h"
#include "common/src/logging/logging.h"

namespace nimbra::core {
namespace {
constexpr std::string_view kLogTarget = "nimbra_core::backing::rdma";
}  // namespace

RdmaTransport::~RdmaTransport() {
  if (!engine_ || region_bases_.empty()) return;
  // A destructor can't return the failure, so it is logged and teardown goes on.
  if (auto done = engine_->unregister_memory(region_bases_); !done) {
    NIMBRA_ERROR("Failed to unregister RDMA memory regions: {}", done.error());
  }
}

std::string nic_list_debug(std::span<const std::string> nics) {
  std::string out = "[";
  for (std::size_t i = 0; i < nics.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::quoted_escaped(nics[i]);
  }
  out += "]";
  return out;
}

}  // namespace nimbra::core
