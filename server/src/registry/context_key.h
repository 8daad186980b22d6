// Context keys: the name of one registration batch of one GPU of one
// pipeline stage and rank of an instance, "{instance}:tp{}:pp{}:dev{}".
//
// Instance ids are free text and may themselves contain ':' (or even look
// like a key), so the instance a key belongs to is read from the right: the
// last three components are the fixed "tp<n>", "pp<n>" and "dev<n>" parts,
// and everything before them is the instance id. Dropping instance "a" thus
// matches "a:tp0:pp0:dev0" but never "a:x:tp0:pp0:dev0" (instance "a:x").
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::server::registry {

std::string make_context_key(std::string_view instance_id, std::uint32_t tp_rank, std::uint32_t pp_rank,
                             std::int32_t device_id);

// The instance id of a well-formed key; nullopt for any other text.
std::optional<std::string_view> context_key_instance(std::string_view key);

}  // namespace nimbra::server::registry
