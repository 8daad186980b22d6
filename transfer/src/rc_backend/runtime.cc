/*
 * Turns a device name into a filled-in RcRuntime by calling through a VerbsApi table. open() reads
 * the GID entries of all ports in one go, then walks the ports and hands the entries of the first
 * active one to choose_gid. The context and protection domain move into owning handles as soon as
 * they exist, so an early return releases them. Failed verbs become TransferErrors that name the
 * verb, while a NUMA node that cannot be found is not an error.
 */
#include "transfer/src/rc_backend/runtime.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/src/error/result.h"
#include "common/src/logging/logging.h"
#include "common/src/numa/numa_node.h"
#include "common/src/numa/text.h"
#include "transfer/src/rdma_topo/pci_sysfs.h"

namespace nimbra::transfer {
namespace {

constexpr std::string_view kLogTarget = "nimbra_transfer::rc_backend::runtime";

// Expects a positive errno, so results that carry a negated one must be negated again first.
TransferError verb_failed(std::string_view verb, int err) {
  return TransferError::backend(verb_error_text(verb, err));
}

// Every GID entry of the device: the whole-table query, or entry by entry
// where the library does not have it.
TransferResult<std::vector<GidEntry>> read_gid_table(const VerbsApi& api, ibv_context* ctx, int port_count) {
  // Indexed by port number, so slot 0 stays unused: two ports need three slots.
  std::vector<std::uint32_t> table_len(static_cast<std::size_t>(port_count) + 1, 0);
  std::size_t total = 0;
  for (int port = 1; port <= port_count; ++port) {
    ibv_port_attr attr{};
    if (int rc = api.query_port(ctx, static_cast<std::uint8_t>(port), &attr); rc != 0) {
      return std::unexpected(verb_failed("ibv_query_port", rc));
    }
    // A negative length is taken as 0 before the cast, which would otherwise turn it into a huge
    // unsigned count.
    table_len[port] = attr.gid_tbl_len > 0 ? static_cast<std::uint32_t>(attr.gid_tbl_len) : 0;
    total += table_len[port];
  }
  std::vector<GidEntry> out;
  // With no GID slots at all there is nothing to query; open() then falls back to the port's GID
  // at index 0.
  if (total == 0) return out;
  std::vector<ibv_gid_entry> raw(total);
  ssize_t n = api.query_gid_table(ctx, raw.data(), raw.size(), 0);
  if (n >= 0) {
    // The second bound keeps the loop inside the buffer even if the library reports more entries
    // than it was given room for.
    for (ssize_t i = 0; i < n && static_cast<std::size_t>(i) < raw.size(); ++i) {
      GidEntry e;
      std::memcpy(e.gid.data(), raw[i].gid.raw, e.gid.size());
      e.index = raw[i].gid_index;
      e.port = raw[i].port_num;
      e.type = raw[i].gid_type;
      out.push_back(e);
    }
    return out;
  }
  // A missing whole-table query is the one failure that leads to the slower path; any other errno
  // ends the read.
  if (n != -EOPNOTSUPP) return std::unexpected(verb_failed("ibv_query_gid_table", static_cast<int>(-n)));
  for (int port = 1; port <= port_count; ++port) {
    // Walking ports and then indexes gives the entries in table order, and keeping the slot's own
    // index means skipped empty slots do not shift later ones.
    for (std::uint32_t index = 0; index < table_len[port]; ++index) {
      ibv_gid_entry raw_entry{};
      int rc = api.query_gid_ex_sized(ctx, static_cast<std::uint32_t>(port), index, &raw_entry, 0,
                                      sizeof(ibv_gid_entry));
      if (rc == ENODATA) continue;  // an empty slot
      if (rc != 0) return std::unexpected(verb_failed("ibv_query_gid_ex", rc));
      GidEntry e;
      std::memcpy(e.gid.data(), raw_entry.gid.raw, e.gid.size());
      e.index = index;
      e.port = static_cast<std::uint32_t>(port);
      e.type = raw_entry.gid_type;
      out.push_back(e);
    }
  }
  return out;
}

bool is_zero(const Gid& gid) {
  for (std::uint8_t b : gid) {
    if (b != 0) return false;
  }
  return true;
}

// The NIC's NUMA node from <sys_root>/class/infiniband/<name>/device.
std::int32_t nic_numa_node(std::string_view name, const std::filesystem::path& sys_root) {
  std::error_code ec;
  std::filesystem::path link = sys_root / "class" / "infiniband" / std::string(name) / "device";
  // Reads just the link's text, whose last component names the PCI device: a target ending in
  // /0000:3b:00.0 gives 0000:3b:00.0. A missing link or an unusable name yields the unknown node,
  // so open() can still succeed.
  std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  if (ec) return kUnknownNumaNode;
  std::string pci = target.filename().string();
  if (pci.empty() || !common::numa::is_valid_utf8(pci)) return kUnknownNumaNode;
  return read_numa_node_sysfs(pci, sys_root);
}

std::string numa_text(std::int32_t numa) {
  // Negative values are caught before the cast, since -1 would otherwise become node 4294967295.
  return common::numa::to_string(numa < 0 ? common::numa::NumaNode::UNKNOWN
                                          : common::numa::NumaNode(static_cast<std::uint32_t>(numa)));
}

// Frees the device list on every path out of open().
struct DeviceList {
  const VerbsApi* api;
  ibv_device** list;
  ~DeviceList() {
    if (list) api->free_device_list(list);
  }
};

}  // namespace

std::string_view link_layer_name(std::uint8_t link_layer) {
  switch (link_layer) {
    case IBV_LINK_LAYER_INFINIBAND:
      return "InfiniBand";
    case IBV_LINK_LAYER_ETHERNET:
      return "Ethernet";
    default:
      return "Unspecified";
  }
}

std::string_view mtu_name(ibv_mtu mtu) {
  switch (mtu) {
    case IBV_MTU_256:
      return "Mtu256";
    case IBV_MTU_512:
      return "Mtu512";
    case IBV_MTU_1024:
      return "Mtu1024";
    case IBV_MTU_2048:
      return "Mtu2048";
    case IBV_MTU_4096:
      return "Mtu4096";
  }
  // Reached when the value matches none of the enumerators above.
  return "Mtu?";
}

// The /10 prefix fixes the top two bits of the second byte, which gives the range 0x80 to 0xBF;
// fec0:: falls just outside it.
bool is_link_local(const Gid& gid) { return gid[0] == 0xFE && gid[1] >= 0x80 && gid[1] <= 0xBF; }

// Makes one pass per preference, so a better kind late in the table beats a lesser kind early on.
// The result is a position in port_entries, not a GID index; the two differ once empty slots have
// been left out.
std::optional<std::size_t> choose_gid(std::span<const GidEntry> port_entries) {
  auto first = [&](auto&& pred) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < port_entries.size(); ++i) {
      if (!is_zero(port_entries[i].gid) && pred(port_entries[i])) return i;
    }
    return std::nullopt;
  };
  if (auto i = first([](const GidEntry& e) { return e.type == IBV_GID_TYPE_ROCE_V2 && !is_link_local(e.gid); })) {
    return i;
  }
  // Link-local is accepted here because fe80:: is the default subnet prefix on InfiniBand.
  if (auto i = first([](const GidEntry& e) { return e.type == IBV_GID_TYPE_IB; })) return i;
  return first([](const GidEntry& e) { return !is_link_local(e.gid); });
}

TransferResult<std::shared_ptr<const RcRuntime>> RcRuntime::open(const VerbsApi& api, std::string_view name,
                                                                 const std::filesystem::path& sys_root) {
  int num_devices = 0;
  // Cleared so that a null result without an errno is reported as EIO rather than with a stale
  // value from an earlier call.
  errno = 0;
  DeviceList devices{&api, api.get_device_list(&num_devices)};
  if (devices.list == nullptr) return std::unexpected(verb_failed("ibv_get_device_list", errno ? errno : EIO));
  ibv_device* device = nullptr;
  for (int i = 0; i < num_devices && devices.list[i] != nullptr; ++i) {
    const char* dev_name = api.get_device_name(devices.list[i]);
    if (dev_name != nullptr && std::string_view(dev_name) == name) {
      device = devices.list[i];
      break;
    }
  }
  if (device == nullptr) return std::unexpected(TransferError::device_not_found(std::string(name)));

  auto rt = std::make_shared<RcRuntime>();
  // Stored as a pointer, so the table must outlive the runtime.
  rt->verbs = &api;
  rt->name = std::string(name);
  errno = 0;
  ibv_context* ctx = api.open_device(device);
  if (ctx == nullptr) return std::unexpected(verb_failed("ibv_open_device", errno ? errno : EIO));
  rt->context = own_context(api, ctx);
  errno = 0;
  ibv_pd* pd = api.alloc_pd(ctx);
  if (pd == nullptr) return std::unexpected(verb_failed("ibv_alloc_pd", errno ? errno : EIO));
  // RcRuntime declares pd after context, so the domain's handle is destroyed first.
  rt->pd = own_pd(api, pd, rt->context);
  ibv_device_attr dev_attr{};
  if (int rc = api.query_device(ctx, &dev_attr); rc != 0) {
    return std::unexpected(verb_failed("ibv_query_device", rc));
  }
  const int port_count = dev_attr.phys_port_cnt;
  // Covers inactive ports too, so a failing query on any port ends open() even if another port is
  // usable.
  NIMBRA_ASSIGN_OR_RETURN(std::vector<GidEntry> table, read_gid_table(api, ctx, port_count));

  bool found = false;
  for (int port = 1; port <= port_count && !found; ++port) {
    ibv_port_attr attr{};
    if (int rc = api.query_port(ctx, static_cast<std::uint8_t>(port), &attr); rc != 0) {
      return std::unexpected(verb_failed("ibv_query_port", rc));
    }
    if (attr.state != IBV_PORT_ACTIVE) continue;
    // The first active port is final: if the checks below reject it, open() fails instead of
    // trying the next one.
    found = true;
    rt->port = static_cast<std::uint8_t>(port);
    rt->link_layer = attr.link_layer;
    if (attr.link_layer == IBV_LINK_LAYER_INFINIBAND) {
      if (attr.lid == 0) {
        return std::unexpected(
            TransferError::backend(fmt::format("invalid zero LID for InfiniBand nic={}, port={}", name, port)));
      }
      rt->lid = attr.lid;
    } else if (attr.link_layer == IBV_LINK_LAYER_ETHERNET) {
      // Ethernet ports are addressed by GID, so whatever LID the device reports is dropped.
      rt->lid = 0;
    } else {
      return std::unexpected(TransferError::backend(fmt::format("unsupported link layer on nic={}, port={}: {}", name,
                                                                port, link_layer_name(attr.link_layer))));
    }
    std::vector<GidEntry> candidates;
    for (const GidEntry& e : table) {
      if (e.port == static_cast<std::uint32_t>(port)) candidates.push_back(e);
    }
    // choose_gid prefers earlier entries, so the order must follow the GID index however the
    // library listed them.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const GidEntry& a, const GidEntry& b) { return a.index < b.index; });
    if (auto chosen = choose_gid(candidates)) {
      rt->gid = candidates[*chosen].gid;
      rt->gid_index = static_cast<std::uint8_t>(candidates[*chosen].index);
    } else {
      // Nothing qualified, for example when a RoCE port has link-local entries alone. Index 0 is
      // then taken as it is.
      ibv_gid gid{};
      if (int rc = api.query_gid(ctx, static_cast<std::uint8_t>(port), 0, &gid); rc != 0) {
        return std::unexpected(verb_failed("ibv_query_gid", rc));
      }
      std::memcpy(rt->gid.data(), gid.raw, rt->gid.size());
      rt->gid_index = 0;
    }
    rt->active_mtu = attr.active_mtu;
  }
  if (!found) {
    NIMBRA_ERROR("no active port found on NIC {}; cannot initialize transfer runtime", name);
    return std::unexpected(TransferError::backend("no active port found on selected NIC"));
  }
  rt->numa = nic_numa_node(name, sys_root);
  NIMBRA_INFO("RDMA NIC ready: nic={}, port={}, link_layer={}, local_lid={}, gid_index={}, mtu={}, numa={}", name,
              rt->port, link_layer_name(rt->link_layer), rt->lid, rt->gid_index, mtu_name(rt->active_mtu),
              numa_text(rt->numa));
  return std::shared_ptr<const RcRuntime>(std::move(rt));
}

}  // namespace nimbra::transfer
