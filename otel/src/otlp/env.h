// Reading the standard OpenTelemetry environment variables.
//
// Configuration code takes an EnvLookup rather than calling getenv itself, so
// tests hand in a table instead of changing the process environment. As the
// OpenTelemetry conventions ask, a variable set to the empty text counts as
// unset.
//
// Thread safety: process_env() reads the environment and is safe as long as
// no thread changes it meanwhile; the pure parsers are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::otel::otlp {

// The value of a variable, or nullopt when it is unset or empty.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvLookup process_env();
// A fixed table (for tests and tools); names not in it are unset.
EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> values);

struct EnvValue {
  std::string_view name;  // the variable that was set
  std::string value;
};
// The first of the variables, in the order given, that is set.
std::optional<EnvValue> first_set(const EnvLookup& env, std::initializer_list<std::string_view> names);

// The longest duration any variable or option may give (about 31 years); it
// keeps deadline arithmetic far from overflow.
inline constexpr std::chrono::milliseconds kMaxDuration{1'000'000'000'000};

// A positive whole number of milliseconds, surrounding blanks allowed, at most
// kMaxDuration; nullopt for anything else (0, signs, units, fractions).
std::optional<std::chrono::milliseconds> parse_positive_millis(std::string_view text);

// "true" or "false", case-insensitive, surrounding blanks allowed.
std::optional<bool> parse_bool(std::string_view text);

// ASCII blanks (space, tab, CR, LF) removed from both ends.
std::string_view trim(std::string_view text);

// ASCII letters lowercased; other bytes kept.
std::string ascii_lowercase(std::string_view text);

}  // namespace nimbra::otel::otlp
