/*
 * Filters log records by level and target, formats each accepted one as a single line and writes
 * it to a file descriptor. init() builds the filter from the environment or a default text and
 * publishes an immutable logger once per process; until then every record is dropped. Callers can
 * ask enabled() first, which rejects by a process-wide maximum level before it consults the
 * filter, and write() then formats and sends the line. Context pairs are kept per thread and end
 * up on each line that thread writes.
 */
#include "common/src/logging/logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "common/src/text/client_text.h"

namespace nimbra::common::logging {

// filter_text() appends these to a default filter that does not set the target itself; a filter
// from the environment gets none of them.
const std::array<LibraryCap, 9> kLibraryCaps = {{
    {"http2", "warn"},
    {"httplib", "warn"},
    {"http_util", "warn"},
    {"grpc", "warn"},
    {"grpc_server", "warn"},
    {"otel_api", "info"},
    {"otel_otlp", "info"},
    {"otel_sdk", "info"},
    {"offset_allocator", "info"},
}};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kOff: return "OFF";
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "?";
}

namespace {

// Ignores case. An empty result is not always an error: Filter::parse() then tries a bare word as
// a target.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::kOff;
  if (lower == "error") return Level::kError;
  if (lower == "warn") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// The lead byte fixes how many continuation bytes must follow: 0xE2 starts with the bits 1110, so
// two bytes of the form 10xxxxxx are required.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    if (c < 0x80) extra = 0;
    else if ((c >> 5) == 0x6) extra = 1;
    else if ((c >> 4) == 0xE) extra = 2;
    else if ((c >> 3) == 0x1E) extra = 3;
    else return false;
    // A sequence cut off by the end of the text is rejected here, before the loop below would
    // index past it.
    if (i + extra >= s.size() && extra > 0) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Process-wide installed logger; null until init() ran.
struct Installed {
  Filter filter;
  int fd;
  Layout layout;
  bool colors;
};
std::once_flag g_init;
// Points to an object that is neither changed nor freed after it is published, so readers need no
// lock.
std::atomic<const Installed*> g_logger{nullptr};
// Starts at kOff so that enabled() turns records away cheaply before init() ran.
std::atomic<Level> g_max_level{Level::kOff};

// Keys are unique, which set_context() maintains; being per thread, the list needs no lock.
thread_local std::vector<KeyValue> t_context;

// The order decides: CLICOLOR_FORCE with anything but "0" beats NO_COLOR, which beats CLICOLOR=0,
// and only then does it matter whether the descriptor is a terminal.
bool colors_wanted(int fd) {
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force != nullptr && std::string_view(force) != "0") return true;
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* clicolor = std::getenv("CLICOLOR");
  if (clicolor != nullptr && std::string_view(clicolor) == "0") return false;
  return ::isatty(fd) == 1;
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::kError: return "\x1b[31m";
    case Level::kWarn: return "\x1b[33m";
    case Level::kInfo: return "\x1b[32m";
    case Level::kDebug: return "\x1b[34m";
    case Level::kTrace: return "\x1b[35m";
    case Level::kOff: return "";
  }
  return "";
}

void append_rfc3339_local(fmt::memory_buffer& out, std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / 1'000'000'000;
  std::int64_t nanos = unix_nanos % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ns becomes second
  // -1 plus 999999999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  const long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  // The sign is printed separately, so hours and minutes must come from the absolute offset:
  // -12600 s is printed as -03:30.
  const long aoff = off < 0 ? -off : off;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 nanos / 1000, sign, aoff / 3600, (aoff % 3600) / 60);
}

// The message with every control character escaped, cut where its escaped
// form would pass kMessageLimit bytes and then followed by how many bytes
// were left out.
void append_message(fmt::memory_buffer& out, std::string_view message) {
  if (echoes_unchanged(message, kMessageLimit)) {
    out.append(message);
    return;
  }
  const std::size_t keep = clip_point(message, kMessageLimit);
  out.append(clip(message.substr(0, keep), kMessageLimit));  // fits: escaped only
  if (keep < message.size()) fmt::format_to(std::back_inserter(out), "…({} bytes cut)", message.size() - keep);
}

void append_pairs(fmt::memory_buffer& out, std::span<const KeyValue> pairs) {
  for (const auto& [k, v] : pairs) fmt::format_to(std::back_inserter(out), " {}={}", clipped(k), clipped(v));
}

// A write may take only part of the data, so the rest is offered again. An interrupted call is
// retried; on other errors the remainder of the line is dropped, as there is nowhere to report it.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// For "info,http2=warn,foo" the default becomes info, http2 is held to warn and foo is opened up
// to trace. One malformed directive rejects the whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any_default = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t comma = text.find(',', pos);
    std::string_view d = text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
    // The last directive moves pos past the end, which is what stops the loop, since pos equal to
    // the size still means one more, possibly empty, directive.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    // Blanks around a directive are tolerated; empty directives are skipped.
    while (!d.empty() && std::isspace(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
    while (!d.empty() && std::isspace(static_cast<unsigned char>(d.back()))) d.remove_suffix(1);
    if (d.empty()) continue;
    if (d.find('/') != std::string_view::npos) return std::nullopt;  // no regex support
    const std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is tried as a level first, so a target called "warn" can only be given with an
      // explicit level.
      if (auto lvl = parse_level(d)) {
        f.default_level_ = *lvl;
        any_default = true;
      } else if (valid_target(d)) {
        f.directives_.emplace_back(std::string(d), Level::kTrace);
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = d.substr(0, eq);
    const std::string_view level = d.substr(eq + 1);
    if (!valid_target(target) || level.find('=') != std::string_view::npos) return std::nullopt;
    const auto lvl = parse_level(level);
    // "http2=" also ends here, because an empty level does not parse.
    if (!lvl) return std::nullopt;
    f.directives_.emplace_back(std::string(target), *lvl);
  }
  // Text without a single directive lets only errors through.
  if (!any_default && f.directives_.empty()) f.default_level_ = Level::kError;
  // Later directives for the same target win; then longest target first.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

namespace {

// Whether the directive for `directive` covers `target`: the same target or
// one below it ("a" covers "a::b").
bool covers(std::string_view directive, std::string_view target) {
  // Comparing the "::" keeps "http" from covering "httplib" while it still covers "http::client".
  return target.size() >= directive.size() && target.compare(0, directive.size(), directive) == 0 &&
         (target.size() == directive.size() || target.compare(directive.size(), 2, "::") == 0);
}

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::kOff) return false;
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& d : directives_) {
    // The list is sorted longest first, so once a match is found, a shorter directive cannot be
    // more specific. Two covering directives of equal length are the same text.
    if (best != nullptr && d.first.size() < best->first.size()) break;
    if (covers(d.first, target)) best = &d;  // among equal lengths the later directive wins
  }
  const Level allowed = best != nullptr ? best->second : default_level_;
  // Levels ascend with verbosity, so a limit of info admits error, warn and info.
  return level <= allowed;
}

bool Filter::names(std::string_view target) const {
  return std::any_of(directives_.begin(), directives_.end(),
                     [target](const auto& d) { return covers(d.first, target); });
}

// An upper bound over all targets: a level above it cannot pass enabled() for any of them, which
// is what makes the early rejection by g_max_level correct.
Level Filter::max_level() const {
  Level m = default_level_;
  for (const auto& d : directives_) m = std::max(m, d.second);
  return m;
}

std::string filter_text(std::string_view default_filter, const char* env_value) {
  // A valid environment value replaces the default entirely; one that is not valid UTF-8 is
  // ignored as if it were unset.
  if (env_value != nullptr && valid_utf8(env_value)) return std::string(env_value);
  std::string text(default_filter);
  for (const auto& cap : kLibraryCaps) {
    // The "=" keeps "grpc" from being found inside "grpc_server=warn".
    const std::string named = fmt::format("{}=", cap.target);
    if (text.find(named) != std::string::npos) continue;
    if (!text.empty()) text += ',';
    text += fmt::format("{}={}", cap.target, cap.level);
  }
  return text;
}

std::string format_line(Layout layout, bool colors, const Record& r,
                        std::span<const KeyValue> context) {
  fmt::memory_buffer out;
  if (layout == Layout::kColored) {
    append_rfc3339_local(out, r.unix_nanos);
  } else {
    if (r.unix_nanos < 0) {
      // The smallest 64-bit value has no positive counterpart, so one is added before negating and
      // again afterwards in unsigned arithmetic: -1 becomes 0, then 1.
      fmt::format_to(std::back_inserter(out), "-{}",
                     static_cast<std::uint64_t>(-(r.unix_nanos + 1)) + 1);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", r.unix_nanos);
    }
  }
  std::string_view file = r.file;
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  const std::string_view name = level_name(r.level);
  if (colors) {
    // The padding applies to the name alone; the escape codes stay outside it, so colored and
    // plain columns line up.
    fmt::format_to(std::back_inserter(out), " {}{:>6}\x1b[0m", level_color(r.level), name);
  } else {
    fmt::format_to(std::back_inserter(out), " {:>6}", name);
  }
  fmt::format_to(std::back_inserter(out), " {}: {}:{} ", r.target, file, r.line);
  // The line feed that ends a message is the line's own end.
  std::string_view message = r.message;
  // Only one line end is taken off; any further ones remain part of the message.
  if (message.ends_with('\n')) message.remove_suffix(message.ends_with("\r\n") ? 2 : 1);
  append_message(out, message);
  append_pairs(out, r.kvs);
  append_pairs(out, context);
  out.push_back('\n');
  return fmt::to_string(out);
}

// The first call in the process wins; later ones return without effect, whatever their
// configuration.
void init(LogConfig config) {
  std::call_once(g_init, [&config] {
    const std::string text = filter_text(config.default_filter, std::getenv(kFilterEnv));
    auto filter = Filter::parse(text);
    // An unusable filter text falls back to plain info, without the library caps.
    if (!filter) filter = Filter::parse("info");
    const int fd = config.to_stdout ? STDOUT_FILENO : STDERR_FILENO;
    const bool colors = config.color_levels && colors_wanted(fd);
    // Lives for the rest of the process, like the facade it stands for.
    auto* installed = new Installed{std::move(*filter), fd,
                                    config.color_levels ? Layout::kColored : Layout::kPlain, colors};
    g_max_level.store(installed->filter.max_level(), std::memory_order_relaxed);
    // The release store pairs with the acquire loads in the readers, so whoever sees the pointer
    // sees a complete object. A thread that sees only the new maximum level still finds null and
    // drops its record.
    g_logger.store(installed, std::memory_order_release);
  });
}

void init_stderr(std::string_view default_filter) {
  init(LogConfig{std::string(default_filter), false, false});
}

void init_stdout_colored(std::string_view default_filter) {
  init(LogConfig{std::string(default_filter), true, true});
}

bool enabled(Level level, std::string_view target) {
  // The relaxed load is enough for a quick refusal, as the final decision rests on the filter
  // below.
  if (level > g_max_level.load(std::memory_order_relaxed)) return false;
  const Installed* l = g_logger.load(std::memory_order_acquire);
  return l != nullptr && l->filter.enabled(level, target);
}

bool named(std::string_view target) {
  const Installed* l = g_logger.load(std::memory_order_acquire);
  return l != nullptr && l->filter.names(target);
}

void write(Level level, std::string_view target, const char* file, int line,
           std::string_view message, std::span<const KeyValue> kvs) {
  const Installed* l = g_logger.load(std::memory_order_acquire);
  // Filters again, so a call that was not preceded by enabled() is still held to the configured
  // levels.
  if (l == nullptr || !l->filter.enabled(level, target)) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  Record r{level, target, file != nullptr ? file : "", line, message, kvs,
           std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()};
  // The line is complete before the first write call, rather than being sent piece by piece.
  write_all(l->fd, format_line(l->layout, l->colors, r, t_context));
}

// Replacing a value in place keeps the pair's position, so the order on the line is that of first
// use.
void set_context(std::string_view key, std::string value) {
  for (auto& kv : t_context) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  t_context.emplace_back(std::string(key), std::move(value));
}

// Affects the calling thread only. Pairs otherwise stay for the thread's lifetime and would appear
// on lines of later, unrelated work.
void clear_context() { t_context.clear(); }

}  // namespace nimbra::common::logging
