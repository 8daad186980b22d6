/*
 * Builds the process-wide settings from environment variables on the first call to config(). The
 * readers leave a default in place when a variable is unset or malformed, and a malformed one is
 * noted in the shared error text while loading goes on. The device count has to be read first,
 * because the list of bus ids is sized by it.
 */
#include "emu/cuda/config.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace nimbra::emu {
namespace {

// The whole text must be decimal digits: an empty string, a sign, a space or a trailing letter
// gives nullopt, as does a value over 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      default: break;
    }
  }
  if (shift != 0) text.remove_suffix(1);
  auto value = parse_u64(text);
  // Checks before shifting that no bits are lost. "80G" passes and becomes 80 x 2^30, while
  // "16777216T" is 2^24 x 2^40 = 2^64 and is refused.
  if (!value || *value > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return *value << shift;
}

// The first message wins; later ones are dropped.
void note_error(Config& c, std::string text) {
  if (c.error.empty()) c.error = std::move(text);
}

// Reads an integer setting within [low, high]; keeps the default when unset.
template <class T>
void read_int(Config& c, const char* name, T& out, std::uint64_t low, std::uint64_t high) {
  const char* raw = std::getenv(name);
  // Unset keeps the default, but a variable set to an empty string is an error.
  if (raw == nullptr) return;
  auto value = parse_u64(raw);
  if (!value || *value < low || *value > high) {
    note_error(c, fmt::format("{}={:?} is not a number in {}..{}", name, raw, low, high));
    return;
  }
  out = static_cast<T>(*value);
}

void read_flag(Config& c, const char* name, bool& out) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return;
  const std::string_view v(raw);
  if (v == "1") {
    out = true;
  } else if (v == "0") {
    out = false;
  } else {
    note_error(c, fmt::format("{}={:?} is neither 0 nor 1", name, raw));
  }
}

void load(Config& c) {
  read_int(c, "NIMBRA_EMU_DEVICES", c.device_count, 0, kMaxDevices);
  // The versions are atomics, so they pass through plain ints that start at the defaults and
  // survive an unset variable.
  int driver = c.driver_version.load();
  int runtime = c.runtime_version.load();
  read_int(c, "NIMBRA_EMU_DRIVER_VERSION", driver, 1000, 99999);
  read_int(c, "NIMBRA_EMU_RUNTIME_VERSION", runtime, 1000, 99999);
  c.driver_version.store(driver);
  c.runtime_version.store(runtime);
  if (const char* raw = std::getenv("NIMBRA_EMU_DEVICE_MEMORY")) {
    auto value = parse_size(raw);
    if (!value || *value == 0) {
      note_error(c, fmt::format("NIMBRA_EMU_DEVICE_MEMORY={:?} is not a byte count", raw));
    } else {
      c.device_memory = *value;
    }
  }
  read_flag(c, "NIMBRA_EMU_MEMORY_POOLS", c.memory_pools);
  read_flag(c, "NIMBRA_EMU_POISON", c.poison);
  for (int d = 0; d < c.device_count; ++d) {
    // Default ids count up from bus 0x10, so GPU 1 gets 00000000:11:00.0.
    c.pci_bus_ids.push_back(fmt::format("00000000:{:02X}:00.0", 0x10 + d));
  }
  if (const char* raw = std::getenv("NIMBRA_EMU_GPU_PCI")) {
    std::string_view rest(raw);
    // A short list leaves the defaults for the remaining GPUs, and surplus ids are ignored. An
    // empty id between two commas is an error, but a single trailing comma after an id is not.
    for (int d = 0; d < c.device_count && !rest.empty(); ++d) {
      const std::size_t comma = rest.find(',');
      std::string_view id = rest.substr(0, comma);
      if (id.empty() || id.size() > 15) {
        note_error(c, fmt::format("NIMBRA_EMU_GPU_PCI={:?} has a malformed bus id", raw));
        break;
      }
      c.pci_bus_ids[static_cast<std::size_t>(d)] = std::string(id);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (const char* raw = std::getenv("NIMBRA_EMU_FAULTS")) c.faults = raw;
}

}  // namespace

Config& config() {
  static Config* const instance = [] {
    auto* c = new Config();  // never destroyed: stream threads may outlive static destruction
    load(*c);
    return c;
  }();
  return *instance;
}

}  // namespace nimbra::emu
