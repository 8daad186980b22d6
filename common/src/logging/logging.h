// The process-wide logger.
//
// One logger per process, installed by the first init*() call; later calls do
// nothing (concurrent callers wait for the first). Records logged before
// installation are discarded. Every record has a target (the module path of
// the code, e.g. "nimbra_common::numa") and a level; the filter decides which
// records are written. Each line is written to its stream with one write().
//
// One record is one line, whatever its text: control characters in a
// record's message and in its key-value pairs are written as escapes
// (client_text.h: "\n", "\u{1b}", ...), and a message whose escaped form
// is longer than kMessageLimit bytes is cut there, followed by
// "…(N bytes cut)". Sites still clip each text a client or peer chose (to
// 256 bytes, client_text.h); this is the bound when one forgets. A text
// meant to span lines is logged as one record per line.
//
// Usage: put `constexpr std::string_view kLogTarget = "nimbra_core::cache";`
// at namespace scope of a .cc file, then NIMBRA_INFO("x={}", x) etc.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nimbra::common::logging {

// Ordered from most to least severe; kOff disables a target.
enum class Level : std::uint8_t { kOff = 0, kError, kWarn, kInfo, kDebug, kTrace };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", ...

struct LogConfig {
  std::string default_filter;
  bool to_stdout = false;
  bool color_levels = false;
};

// The environment variable whose value, when set and valid UTF-8, replaces the
// default filter verbatim.
inline constexpr const char* kFilterEnv = "NIMBRA_LOG";

// The libraries capped to quieter levels unless the filter names them.
struct LibraryCap {
  std::string_view target;
  std::string_view level;
};
extern const std::array<LibraryCap, 9> kLibraryCaps;

void init(LogConfig config);
void init_stderr(std::string_view default_filter);
void init_stdout_colored(std::string_view default_filter);

// True when a record of this level and target would be written.
bool enabled(Level level, std::string_view target);

// True when a directive of the installed filter covers `target` (names it or
// a target above it), as the library caps of the default filter do.
bool named(std::string_view target);

using KeyValue = std::pair<std::string, std::string>;

// Writes one record (after enabled() said yes; it checks again).
void write(Level level, std::string_view target, const char* file, int line,
           std::string_view message, std::span<const KeyValue> kvs = {});

// The thread-local diagnostic context: its pairs follow every record's own
// pairs on lines written by this thread.
void set_context(std::string_view key, std::string value);
void clear_context();

// ---- pure pieces, exposed for tests ----

// Filter directives: comma-separated; "level" sets the default; "target=level"
// sets a target and the targets below it ("a" covers "a::b"); a bare word that
// is not a level enables every level of that target. Level names are
// case-insensitive: off, error, warn, info, debug, trace. The most specific
// (longest) matching target wins.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;
  bool names(std::string_view target) const;  // a directive covers `target`
  Level max_level() const;  // the most verbose level any directive allows

 private:
  Level default_level_ = Level::kOff;
  std::vector<std::pair<std::string, Level>> directives_;  // longest target first
};

// The filter text: env value verbatim when given, else default + library caps.
std::string filter_text(std::string_view default_filter, const char* env_value);

// The longest message a line holds, its escapes counted.
inline constexpr std::size_t kMessageLimit = 3 * 1024;

enum class Layout : std::uint8_t { kPlain, kColored };
struct Record {
  Level level;
  std::string_view target;
  std::string_view file;  // full path; only the last component is written
  int line;
  std::string_view message;
  std::span<const KeyValue> kvs;
  std::int64_t unix_nanos;  // record time
};
// The whole line including the trailing line feed, the message and the
// pairs bounded and escaped as described above.
std::string format_line(Layout layout, bool colors, const Record& record,
                        std::span<const KeyValue> context);

}  // namespace nimbra::common::logging

#define NIMBRA_LOG_AT(level_, target_, ...)                                        \
  do {                                                                             \
    if (::nimbra::common::logging::enabled(level_, target_))                       \
      ::nimbra::common::logging::write(level_, target_, __FILE__, __LINE__,        \
                                       ::fmt::format(__VA_ARGS__));                \
  } while (0)

#define NIMBRA_ERROR(...) NIMBRA_LOG_AT(::nimbra::common::logging::Level::kError, kLogTarget, __VA_ARGS__)
#define NIMBRA_WARN(...) NIMBRA_LOG_AT(::nimbra::common::logging::Level::kWarn, kLogTarget, __VA_ARGS__)
#define NIMBRA_INFO(...) NIMBRA_LOG_AT(::nimbra::common::logging::Level::kInfo, kLogTarget, __VA_ARGS__)
#define NIMBRA_DEBUG(...) NIMBRA_LOG_AT(::nimbra::common::logging::Level::kDebug, kLogTarget, __VA_ARGS__)
#define NIMBRA_TRACE(...) NIMBRA_LOG_AT(::nimbra::common::logging::Level::kTrace, kLogTarget, __VA_ARGS__)
