/*
 * Turns environment variables into one process-wide settings object, built on the first call to
 * config() and shared by later callers. The device list goes through parse_devices, which cuts it
 * at commas and has parse_device cut each item at colons; the other variables are checked in load
 * itself. Parse failures travel back as an empty optional plus a text in `error`, and load keeps
 * the first such text in Config::error instead of stopping. Callers therefore get a Config even
 * after bad input and have to look at `error` themselves.
 */
#include "emu/verbs/config.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace nimbra::emu::rdma {
namespace {

// Yields at least one element: "" gives {""} and "a," gives {"a", ""}, so callers see empty fields
// and must reject them. The views point into `text`, which has to outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Accepts plain decimal digits spanning the whole text. The `end` check rejects trailing
// characters such as "12x", and `ec` catches values beyond 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<GidKind> parse_gid_kind(std::string_view text) {
  if (text == "v1") return GidKind::kRoceV1;
  if (text == "v2") return GidKind::kRoceV2;
  if (text == "v1ll") return GidKind::kRoceV1LinkLocal;
  if (text == "v2ll") return GidKind::kRoceV2LinkLocal;
  if (text == "ib") return GidKind::kIb;
  if (text == "zero") return GidKind::kZero;
  return std::nullopt;
}

std::optional<ibv_mtu> parse_mtu(std::string_view text) {
  if (text == "256") return IBV_MTU_256;
  if (text == "512") return IBV_MTU_512;
  if (text == "1024") return IBV_MTU_1024;
  if (text == "2048") return IBV_MTU_2048;
  if (text == "4096") return IBV_MTU_4096;
  return std::nullopt;
}

// One NAME[:KEY=VALUE...] item; `index` gives the default PCI address.
std::optional<DeviceSpec> parse_device(std::string_view item, std::size_t index,
                                       std::string& error) {
  // A part without '=' continues the value before it (PCI addresses hold ':').
  std::vector<std::string> parts;
  for (auto part : split(item, ':')) {
    // With "n0:pci=0000:3b:00.0:numa=1" the pieces "3b" and "00.0" are glued back on, giving "n0",
    // "pci=0000:3b:00.0", "numa=1". The size test keeps a piece from being joined to the device
    // name.
    if (parts.size() > 1 && part.find('=') == std::string_view::npos) {
      parts.back() += ":" + std::string(part);
    } else {
      parts.emplace_back(part);
    }
  }
  DeviceSpec spec;
  spec.name = std::string(parts[0]);
  if (spec.name.empty() || spec.name.size() >= IBV_SYSFS_NAME_MAX ||
      spec.name.find('/') != std::string::npos) {
    error = fmt::format("device {:?}: the name must be 1..63 characters without '/'", item);
    return std::nullopt;
  }
  // Default address, replaced by a pci= setting: index 0 gives 0000:20:00.0, index 1 gives
  // 0000:21:00.0.
  spec.pci = fmt::format("0000:{:02x}:00.0", 0x20 + index);
  bool gids_given = false;
  bool mtu_given = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view kv = parts[i];
    const std::size_t eq = kv.find('=');
    const std::string_view key = kv.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : kv.substr(eq + 1);
    auto bad = [&] {
      error = fmt::format("device {:?}: bad setting {:?}", spec.name, kv);
      return std::nullopt;
    };
    if (key == "link") {
      if (value == "eth") {
        spec.link_layer = IBV_LINK_LAYER_ETHERNET;
      } else if (value == "ib") {
        spec.link_layer = IBV_LINK_LAYER_INFINIBAND;
      } else if (value == "none") {
        spec.link_layer = IBV_LINK_LAYER_UNSPECIFIED;
      } else {
        return bad();
      }
    } else if (key == "ports") {
      // Drops the default single active port, so "active/down" means exactly two ports. An empty
      // value splits into one empty entry and is rejected, which keeps the list from ending up
      // empty.
      spec.port_active.clear();
      for (auto p : split(value, '/')) {
        if (p == "active") {
          spec.port_active.push_back(true);
        } else if (p == "down") {
          spec.port_active.push_back(false);
        } else {
          return bad();
        }
      }
      if (spec.port_active.size() > 8) return bad();
    } else if (key == "gids") {
      // Recorded apart from the list's contents, so that "gids=" gives an empty table while
      // leaving the key out gives the defaults below.
      gids_given = true;
      if (!value.empty()) {
        for (auto g : split(value, '/')) {
          auto kind = parse_gid_kind(g);
          if (!kind) return bad();
          spec.gids.push_back(*kind);
        }
      }
    } else if (key == "lid") {
      auto lid = parse_u64(value);
      if (!lid || *lid > 0xFFFF) return bad();
      spec.lid = static_cast<std::uint16_t>(*lid);
    } else if (key == "mtu") {
      auto mtu = parse_mtu(value);
      if (!mtu) return bad();
      spec.mtu = *mtu;
      mtu_given = true;
    } else if (key == "numa") {
      // Parsed as a signed int because -1 is allowed, which parse_u64 would refuse.
      int numa = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), numa);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || numa < -1) {
        return bad();
      }
      spec.numa = numa;
    } else if (key == "pci") {
      if (value.empty() || value.find('/') != std::string_view::npos) return bad();
      spec.pci = std::string(value);
    } else {
      return bad();
    }
  }
  // Defaults that depend on the link layer wait until all settings are read, so link= may come
  // before or after gids= and mtu=.
  if (!gids_given) {
    if (spec.link_layer == IBV_LINK_LAYER_INFINIBAND) {
      spec.gids = {GidKind::kIb};
    } else {
      // As a RoCE NIC lists them: link-local v1 and v2, then the address's v1 and v2.
      spec.gids = {GidKind::kRoceV1LinkLocal, GidKind::kRoceV2LinkLocal, GidKind::kRoceV1,
                   GidKind::kRoceV2};
    }
  }
  if (!mtu_given && spec.link_layer == IBV_LINK_LAYER_INFINIBAND) spec.mtu = IBV_MTU_4096;
  return spec;
}

void load(Config& c) {
  auto note = [&c](std::string text) {
    // Later problems are dropped; the first one stays.
    if (c.error.empty()) c.error = std::move(text);
  };
  const char* devices = std::getenv("NIMBRA_EMU_RDMA_DEVICES");
  std::string error;
  // An unset variable selects the two default NICs, but one set to "" yields no devices. On a
  // parse failure the list stays empty.
  if (auto parsed = parse_devices(devices ? devices : "emu_rdma0,emu_rdma1", error)) {
    c.devices = std::move(*parsed);
  } else {
    note("NIMBRA_EMU_RDMA_DEVICES: " + error);
  }
  // Unlike the device list, an empty value here counts as unset.
  if (const char* dir = std::getenv("NIMBRA_EMU_RDMA_DIR"); dir != nullptr && *dir != '\0') {
    c.dir = dir;
  } else {
    c.dir = fmt::format("/tmp/nimbra-emu-rdma-{}", getuid());
  }
  if (const char* start = std::getenv("NIMBRA_EMU_RDMA_QPN_START")) {
    auto v = parse_u64(start);
    // Queue pair numbers are 24 bits wide, hence the 0xFFFFFF limit. A rejected value leaves
    // qpn_start without a value.
    if (!v || *v == 0 || *v > 0xFFFFFF) {
      note(fmt::format("NIMBRA_EMU_RDMA_QPN_START={:?} is not a number in 1..16777215", start));
    } else {
      c.qpn_start = static_cast<std::uint32_t>(*v);
    }
  }
  if (const char* sysfs = std::getenv("NIMBRA_EMU_RDMA_SYSFS")) c.sysfs = sysfs;
  if (const char* stall = std::getenv("NIMBRA_EMU_RDMA_STALL")) {
    const std::string_view v(stall);
    if (v == "1") {
      c.stall = true;
    } else if (v != "0") {
      note(fmt::format("NIMBRA_EMU_RDMA_STALL={:?} is neither 0 nor 1", stall));
    }
  }
  // Stored as given; the plan's syntax is not checked here.
  if (const char* faults = std::getenv("NIMBRA_EMU_RDMA_FAULTS")) c.faults = faults;
  if (!c.error.empty()) std::fprintf(stderr, "nimbra-emu-rdma: %s\n", c.error.c_str());
}

}  // namespace

std::optional<std::vector<DeviceSpec>> parse_devices(const std::string& text, std::string& error) {
  std::vector<DeviceSpec> out;
  // Without this, split would return one empty item, which fails the name check.
  if (text.empty()) return out;
  for (auto item : split(text, ',')) {
    // out.size() equals the item's position, since each accepted item is appended before the next
    // is parsed.
    auto spec = parse_device(item, out.size(), error);
    if (!spec) return std::nullopt;
    for (const DeviceSpec& other : out) {
      if (other.name == spec->name) {
        error = fmt::format("device {:?} is named twice", spec->name);
        return std::nullopt;
      }
    }
    out.push_back(std::move(*spec));
  }
  return out;
}

const Config& config() {
  // Initialization of a function-local static runs once even with concurrent first callers, so the
  // environment is read a single time and later changes to it have no effect.
  static const Config* const instance = [] {
    auto* c = new Config();  // never destroyed: entry points may run during exit
    load(*c);
    return c;
  }();
  return *instance;
}

}  // namespace nimbra::emu::rdma
