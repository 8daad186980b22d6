// RcRuntime: one opened RDMA NIC, ready for reliable-connected queue pairs.
//
// open(name) finds the device by exact name, opens it, allocates a
// protection domain and picks the first active port with its link layer,
// LID, MTU and GID. GID preference among the port's non-zero entries, in
// table order: the first RoCE v2 entry that is not link-local (fe80::/10),
// else the first IB entry, else the first entry that is not link-local, else
// the port's GID at index 0. The NIC's NUMA node comes from sysfs (-1 when
// unknown).
//
// Thread safety: immutable after open(); shared by the engine, its queue
// pairs and its memory regions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transfer/src/engine/handshake_metadata.h"
#include "transfer/src/error/transfer_error.h"
#include "transfer/src/rc_backend/verbs_handles.h"

namespace nimbra::transfer {

// "Unspecified", "InfiniBand", "Ethernet" (verbs' IBV_LINK_LAYER_* values).
std::string_view link_layer_name(std::uint8_t link_layer);
// "Mtu256" .. "Mtu4096".
std::string_view mtu_name(ibv_mtu mtu);

// One GID table entry as the device reports it.
struct GidEntry {
  Gid gid{};
  std::uint32_t index = 0;
  std::uint32_t port = 0;
  std::uint32_t type = 0;  // IBV_GID_TYPE_IB, _ROCE_V1, _ROCE_V2
};

bool is_link_local(const Gid& gid);

// The preferred entry of `port_entries` (one port's entries in table order),
// or nullopt when none qualifies (the caller then uses index 0).
std::optional<std::size_t> choose_gid(std::span<const GidEntry> port_entries);

struct RcRuntime {
  const VerbsApi* verbs = nullptr;
  std::string name;
  ContextHandle context;
  PdHandle pd;
  std::uint8_t port = 0;
  Gid gid{};
  std::uint8_t gid_index = 0;
  std::uint16_t lid = 0;
  std::uint8_t link_layer = IBV_LINK_LAYER_UNSPECIFIED;
  ibv_mtu active_mtu = IBV_MTU_1024;
  std::int32_t numa = -1;

  [[nodiscard]] static TransferResult<std::shared_ptr<const RcRuntime>> open(
      const VerbsApi& verbs, std::string_view name, const std::filesystem::path& sys_root = "/sys");
};

}  // namespace nimbra::transfer
