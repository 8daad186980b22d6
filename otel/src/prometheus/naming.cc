/*
 * Turns a metric's name, unit and kind into a Prometheus family name, and attribute keys into
 * label names. metric_family_name() cleans the name first, then adds the word from unit_suffix()
 * and finally "_total". unit_suffix() drops annotations, splits the rest at the slash and looks
 * each half up in its own table, cleaning the text itself when the table has no entry. Nothing is
 * kept between calls.
 */
#include "otel/src/prometheus/naming.h"

#include <array>
#include <utility>
#include <variant>

namespace nimbra::otel::prometheus {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Keys must match exactly, case included. The two tables are separate because a key can differ by
// position: "m" is meters here but minute after a slash.
constexpr std::array<Pair, 25> kUnitWords{{
    {"d", "days"},          {"h", "hours"},          {"min", "minutes"},     {"s", "seconds"},
    {"ms", "milliseconds"}, {"us", "microseconds"},  {"ns", "nanoseconds"},  {"By", "bytes"},
    {"KiBy", "kibibytes"},  {"MiBy", "mebibytes"},   {"GiBy", "gibibytes"},  {"TiBy", "tebibytes"},
    {"KBy", "kilobytes"},   {"MBy", "megabytes"},    {"GBy", "gigabytes"},   {"TBy", "terabytes"},
    {"m", "meters"},        {"V", "volts"},          {"A", "amperes"},       {"J", "joules"},
    {"W", "watts"},         {"g", "grams"},          {"Cel", "celsius"},     {"Hz", "hertz"},
    {"%", "percent"},
}};

constexpr std::array<Pair, 7> kPerUnitWords{{
    {"s", "second"}, {"m", "minute"}, {"h", "hour"}, {"d", "day"},
    {"w", "week"},   {"mo", "month"}, {"y", "year"},
}};

// An empty result means that the key is unknown, which works because no table entry maps to an
// empty word.
template <std::size_t N>
std::string_view lookup(const std::array<Pair, N>& table, std::string_view key) {
  for (const auto& [from, to] : table) {
    if (from == key) return to;
  }
  return {};
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Replaces every character outside [a-zA-Z0-9_] (and ':' when allowed) with
// one '_'; a multi-byte UTF-8 character counts as one.
std::string replace_invalid(std::string_view text, bool allow_colon) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // For example, the two bytes C3 A9 give one '_': C3 is a lead byte, while A9 matches the
      // 10xxxxxx pattern and is dropped.
      if ((u & 0xC0) != 0x80) out.push_back('_');  // lead byte; continuation bytes vanish
      continue;
    }
    if (is_alpha(c) || is_digit(c) || c == '_' || (allow_colon && c == ':')) {
      out.push_back(c);
    } else {
      out.push_back('_');
    }
  }
  return out;
}

// A unit part as a word: [a-zA-Z0-9_] with runs of '_' collapsed and trimmed.
std::string unit_word(std::string_view text) {
  std::string cleaned = replace_invalid(text, false);
  std::string out;
  for (char c : cleaned) {
    // Skips an underscore at the start or after another one: "a--b-" is cleaned to "a__b_", leaves
    // this loop as "a_b_" and is trimmed to "a_b".
    if (c == '_' && (out.empty() || out.back() == '_')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// Drops braces with their contents, nested ones included, and all spaces, so "{request}/s" becomes
// "/s". An unclosed '{' drops the rest of the text; a '}' without an opening brace is kept and
// left to later cleaning.
std::string strip_annotations(std::string_view unit) {
  std::string out;
  int depth = 0;
  for (char c : unit) {
    if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if (depth == 0 && c != ' ') {
      out.push_back(c);
    }
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string sanitize_metric_name(std::string_view name) {
  std::string out = replace_invalid(name, true);
  // An empty name becomes "_", so the result is never empty.
  if (out.empty() || is_digit(out.front())) out.insert(out.begin(), '_');
  return out;
}

std::string sanitize_label_name(std::string_view name) {
  std::string out = replace_invalid(name, false);
  if (out.empty() || is_digit(out.front())) return "key_" + out;
  // No separator is added, as the name brings its own underscores. An empty name was handled above
  // and gives "key_".
  if (out.starts_with("__")) return "key" + out;
  return out;
}

std::string unit_suffix(std::string_view unit, bool gauge) {
  const std::string bare = strip_annotations(unit);
  if (bare.empty()) return {};
  if (bare == "1") return gauge ? "ratio" : "";

  const std::string_view text = bare;
  const auto slash = text.find('/');
  // Without a slash the count is npos and the whole text is the main unit. Only the first slash
  // splits: "a/b/c" has the per part "b/c" and gives "a_per_b_c".
  const std::string_view main = text.substr(0, slash);
  const std::string_view per = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);

  std::string main_word;
  if (auto known = lookup(kUnitWords, main); !known.empty()) {
    // A main unit of "1" matches neither branch and leaves the word empty, so "1/s" ends up as
    // "per_second".
    main_word = known;
  } else if (main != "1") {
    main_word = unit_word(main);
  }
  std::string per_word;
  if (!per.empty()) {
    if (auto known = lookup(kPerUnitWords, per); !known.empty()) {
      per_word = known;
    } else {
      per_word = unit_word(per);
    }
  }
  // Also covers a per part that vanishes: "By/{x}" is stripped to "By/" and gives just "bytes".
  if (per_word.empty()) return main_word;
  if (main_word.empty()) return "per_" + per_word;
  return main_word + "_per_" + per_word;
}

std::string metric_family_name(const Metric& metric, const NamingOptions& options) {
  const auto* sum = std::get_if<SumData>(&metric.data);
  const bool counter = sum != nullptr && sum->monotonic;
  const bool gauge = std::holds_alternative<GaugeData>(metric.data);
  // When this is false, a "_total" already in the name stays where it is and the unit follows it:
  // "busy_total" in "s" becomes "busy_total_seconds".
  const bool add_total = counter && !options.without_counter_suffixes;

  std::string name = sanitize_metric_name(metric.name);
  // "_total" goes after the unit, so take it off first and put it back last.
  if (add_total && ends_with(name, "_total")) name.resize(name.size() - 6);
  if (!options.without_units) {
    const std::string suffix = unit_suffix(metric.unit, gauge);
    // The underscore is part of the comparison, so only a whole trailing word counts: "save_bytes"
    // is left alone, but "nbytes" becomes "nbytes_bytes".
    if (!suffix.empty() && !ends_with(name, "_" + suffix)) name += "_" + suffix;
  }
  if (add_total) name += "_total";
  return name;
}

}  // namespace nimbra::otel::prometheus
