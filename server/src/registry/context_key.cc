#include "server/src/registry/context_key.h"

#include <fmt/format.h>

namespace nimbra::server::registry {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits off the last ":"-separated component of `rest`; false when there is
// no ':' left.
bool pop_component(std::string_view& rest, std::string_view& component) {
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  component = rest.substr(colon + 1);
  rest = rest.substr(0, colon);
  return true;
}

}  // namespace

std::string make_context_key(std::string_view instance_id, std::uint32_t tp_rank, std::uint32_t pp_rank,
                             std::int32_t device_id) {
  return fmt::format("{}:tp{}:pp{}:dev{}", instance_id, tp_rank, pp_rank, device_id);
}

std::optional<std::string_view> context_key_instance(std::string_view key) {
  std::string_view rest = key;
  std::string_view dev, pp, tp;
  if (!pop_component(rest, dev) || !pop_component(rest, pp) || !pop_component(rest, tp)) return std::nullopt;
  if (!dev.starts_with("dev") || !pp.starts_with("pp") || !tp.starts_with("tp")) return std::nullopt;
  dev.remove_prefix(3);
  if (dev.starts_with('-')) dev.remove_prefix(1);
  if (!all_digits(dev) || !all_digits(pp.substr(2)) || !all_digits(tp.substr(2))) return std::nullopt;
  return rest;
}

}  // namespace nimbra::server::registry
