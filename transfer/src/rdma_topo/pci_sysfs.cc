/*
 * Answers questions about a PCI device by reading small text files and resolving links under a
 * given sysfs root. The address text is checked for its form before a path is built from it, and a
 * failed read turns into a fallback value instead of an error. Link formatting combines the speed
 * and width files with a fixed speed table and drops to a shorter text when either is unusable.
 */
#include "transfer/src/rdma_topo/pci_sysfs.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/src/numa/text.h"

namespace nimbra::transfer {
namespace {

using common::numa::trim_whitespace;

// True for empty text, so callers check the length themselves.
bool all_hex(std::string_view text) {
  for (const char c : text) {
    // The cast matters: isxdigit is undefined for negative char values.
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// Reads to end of file instead of asking for the size, since sysfs reports a nominal size for its
// files. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// A signed 32-bit decimal number with at most one leading '+' or '-'.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches empty input and a lone sign; a second sign fails the digit check below.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Allows one more than the maximum so that "-2147483648" passes; the same digits without a
    // minus are refused after the loop. Checking at each digit also keeps the 64-bit value from
    // overflowing on long input.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::filesystem::path device_dir(std::string_view address, const std::filesystem::path& sys_root) {
  return sys_root / "bus/pci/devices" / std::string(address);
}

}  // namespace

bool is_pci_address(std::string_view address) {
  // domain ':' bus ':' device '.' function
  const std::size_t first = address.find(':');
  if (first == std::string_view::npos) return false;
  const std::string_view domain = address.substr(0, first);
  const std::string_view rest = address.substr(first + 1);
  // "0000:18:00.0" splits into the domain "0000" and the seven characters "18:00.0". A bare
  // "18:00.0" fails because its domain part would be just "18".
  if (domain.size() < 4 || domain.size() > 8 || !all_hex(domain)) return false;
  if (rest.size() != 7 || rest[2] != ':' || rest[5] != '.') return false;
  return all_hex(rest.substr(0, 2)) && all_hex(rest.substr(3, 2)) && all_hex(rest.substr(6, 1));
}

std::int32_t read_numa_node_sysfs(std::string_view address, const std::filesystem::path& sys_root) {
  if (!is_pci_address(address)) return kUnknownNumaNode;
  const std::optional<std::string> text = read_text(device_dir(address, sys_root) / "numa_node");
  if (!text) return kUnknownNumaNode;
  // The kernel itself writes -1 for a device without a node, so callers cannot tell that case from
  // a failed read.
  return parse_i32(trim_whitespace(*text)).value_or(kUnknownNumaNode);
}

std::vector<std::string> get_pcie_path(std::string_view address, const std::filesystem::path& sys_root) {
  std::vector<std::string> path;
  if (!is_pci_address(address)) return path;
  std::error_code ec;
  // The entry under bus/pci/devices is a link; its resolved path nests the device inside its
  // upstream bridges, which is where the chain comes from.
  const std::filesystem::path resolved = std::filesystem::canonical(device_dir(address, sys_root), ec);
  if (ec) return path;
  const std::string text = common::numa::utf8_lossy(resolved.native());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view component = std::string_view(text).substr(start, end - start);
    // For /sys/devices/pci0000:16/0000:16:02.0/0000:18:00.0 this keeps the last two components and
    // skips the host bridge directory pci0000:16.
    if (component.find(':') != std::string_view::npos && component.find('.') != std::string_view::npos &&
        !component.starts_with("pci")) {
      path.emplace_back(component);
    }
    start = end + 1;
  }
  return path;
}

// Compares the first word as text, so "16.0 GT/s PCIe" matches but a plain "16" does not. The
// results are literals, so the returned view stays valid.
std::string_view pcie_version_of_speed(std::string_view speed_text) {
  std::string_view word = trim_whitespace(speed_text);
  const std::size_t blank = word.find_first_of(" \t\n\v\f\r");
  if (blank != std::string_view::npos) word = word.substr(0, blank);
  if (word == "2.5") return "1.0";
  if (word == "5.0") return "2.0";
  if (word == "8.0") return "3.0";
  if (word == "16.0") return "4.0";
  if (word == "32.0") return "5.0";
  if (word == "64.0") return "6.0";
  return "?";
}

std::string format_pci_device(std::string_view label, std::string_view address,
                              const std::filesystem::path& sys_root) {
  const std::string short_form = fmt::format("{} ({})", label, address);
  if (!is_pci_address(address)) return short_form;
  const std::filesystem::path dir = device_dir(address, sys_root);
  const std::optional<std::string> speed = read_text(dir / "max_link_speed");
  if (!speed) return short_form;
  const std::optional<std::string> width_text = read_text(dir / "max_link_width");
  if (!width_text) return short_form;
  const std::string_view version = pcie_version_of_speed(*speed);
  const std::string_view width = trim_whitespace(*width_text);
  // Covers files that exist but say nothing usable, such as a speed of "Unknown".
  if (version == "?" || width.empty()) return short_form;
  return fmt::format("{} ({}, PCIe {} x{})", label, address, version, width);
}

}  // namespace nimbra::transfer
