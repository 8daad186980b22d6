/*
 * Supplies variable lookups and the small text parsers that the configuration code applies to
 * their results. Both kinds of lookup turn an empty value into nullopt, which is why first_set can
 * move on to the next name without looking at the text. The parsers report unusable input as
 * nullopt and log nothing, leaving the message and the default to the caller.
 */
#include "otel/src/otlp/env.h"

#include <charconv>
#include <cstdlib>
#include <utility>

namespace nimbra::otel::otlp {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
}

EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

std::optional<EnvValue> first_set(const EnvLookup& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    // The returned name is the caller's view, not a copy, so its characters must outlive the
    // EnvValue; string literals do.
    if (auto value = env(name)) return EnvValue{name, std::move(*value)};
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  // Both positions are inclusive: " 10000 " has first 1 and last 5, so the length is 5.
  return text.substr(first, last - first + 1);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::chrono::milliseconds> parse_positive_millis(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the whole text to be consumed refuses "5s" and "1.5"; digits beyond 64 bits set ec
  // instead of wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value == 0 || value > static_cast<std::uint64_t>(kMaxDuration.count())) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(value));
}

std::optional<bool> parse_bool(std::string_view text) {
  const std::string word = ascii_lowercase(trim(text));
  if (word == "true") return true;
  if (word == "false") return false;
  return std::nullopt;
}

}  // namespace nimbra::otel::otlp
