/*
 * Turns PTX text into a list of kernel entries with the byte size of each parameter, plus the ISA
 * version and target the text declares. Comments are stripped first, then the text is cut into
 * tokens, and a single forward pass picks out the .version, .target and .entry directives. Other
 * tokens, including kernel bodies, are passed over without being checked. The first malformed
 * directive ends the parse with a message, so a caller gets a whole module or none. A separate
 * helper maps a driver version to the highest ISA it accepts.
 */
#include "emu/cuda/ptx.h"

#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace nimbra::emu {
namespace {

// A line comment leaves its newline in place and a block comment becomes one space, so the tokens
// on either side don't merge. An unterminated block comment swallows the rest of the text.
std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "//") == 0) {
      const std::size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
      out += ' ';
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Punctuation forms tokens of its own even without spaces around it, so "foo(" gives "foo" and
// "(". Square brackets are not split, which keeps "buf[16]" in one piece for param_size.
std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else if (c == '(' || c == ')' || c == ',' || c == ';' || c == '{' || c == '}') {
      flush();
      tokens.emplace_back(1, c);
    } else {
      current += c;
    }
  }
  flush();
  return tokens;
}

// Parses a leading decimal number and ignores what follows it: "16]" gives 16 and "90a" gives 90.
// Callers that need an exact match must check the tail themselves.
std::optional<int> to_int(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// Returns 0 for anything that is not a sized scalar type, so .param, .align and .ptr can be passed
// in as well.
std::size_t scalar_size(std::string_view type) {
  if (type.size() < 3 || type[0] != '.') return 0;
  const char kind = type[1];
  if (kind != 'u' && kind != 's' && kind != 'b' && kind != 'f') return 0;
  const auto bits = to_int(type.substr(2));
  if (!bits || (*bits != 8 && *bits != 16 && *bits != 32 && *bits != 64)) return 0;
  // to_int tolerates trailing text and leading zeros; formatting the number back rejects ".u32x"
  // and ".u032".
  if (type.substr(2) != fmt::format("{}", *bits)) return 0;
  return static_cast<std::size_t>(*bits / 8);
}

// One parameter declaration: ".param [.align N] .type [.ptr ...] name[ [count] ]".
std::expected<std::size_t, std::string> param_size(const std::vector<std::string>& decl) {
  std::size_t size = 0;
  for (const std::string& token : decl) {
    // The first scalar type wins. ".param .align 4 .b8 buf[16]" gives 1 here and 16 after the
    // array count.
    if (std::size_t s = scalar_size(token); s != 0 && size == 0) size = s;
  }
  if (size == 0 || decl.size() < 2) {
    return std::unexpected(fmt::format("unreadable parameter '{}'", fmt::join(decl, " ")));
  }
  const std::string& name = decl.back();
  if (const std::size_t open = name.find('['); open != std::string::npos) {
    const auto count = to_int(std::string_view(name).substr(open + 1));
    if (!count || *count <= 0 || name.back() != ']') {
      return std::unexpected(fmt::format("unreadable parameter array '{}'", name));
    }
    size *= static_cast<std::size_t>(*count);
  }
  return size;
}

}  // namespace

std::expected<PtxModule, std::string> parse_ptx(std::string_view text) {
  const std::vector<std::string> tokens = tokenize(strip_comments(text));
  PtxModule module;
  bool have_version = false;
  bool have_target = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == ".version" && i + 1 < tokens.size()) {
      const std::string& v = tokens[i + 1];
      const std::size_t dot = v.find('.');
      const auto major = to_int(std::string_view(v).substr(0, dot));
      const auto minor =
          dot == std::string::npos ? std::nullopt : to_int(std::string_view(v).substr(dot + 1));
      if (!major || !minor) return std::unexpected(fmt::format("malformed .version '{}'", v));
      module.version_major = *major;
      module.version_minor = *minor;
      have_version = true;
    } else if (t == ".target" && i + 1 < tokens.size()) {
      const std::string& v = tokens[i + 1];
      // The comma is a separate token, so options after the first target are ignored.
      const auto sm = v.rfind("sm_", 0) == 0 ? to_int(std::string_view(v).substr(3)) : std::nullopt;
      if (!sm) return std::unexpected(fmt::format("unsupported .target '{}'", v));
      module.target_sm = *sm;
      have_target = true;
    } else if (t == ".entry") {
      if (i + 2 >= tokens.size() || tokens[i + 2] != "(") {
        // ".entry name" without a parameter list is legal PTX too.
        if (i + 1 >= tokens.size()) return std::unexpected("truncated .entry");
        module.entries.push_back(PtxEntry{tokens[i + 1], {}});
        continue;
      }
      PtxEntry entry{tokens[i + 1], {}};
      std::vector<std::string> decl;
      std::size_t j = i + 3;
      for (; j < tokens.size() && tokens[j] != ")"; ++j) {
        if (tokens[j] == ",") {
          auto size = param_size(decl);
          if (!size) return std::unexpected(entry.name + ": " + size.error());
          entry.param_sizes.push_back(*size);
          decl.clear();
        } else {
          decl.push_back(tokens[j]);
        }
      }
      if (j == tokens.size()) return std::unexpected(entry.name + ": unterminated parameter list");
      // The last parameter has no comma after it; an empty list leaves decl empty and adds
      // nothing.
      if (!decl.empty()) {
        auto size = param_size(decl);
        if (!size) return std::unexpected(entry.name + ": " + size.error());
        entry.param_sizes.push_back(*size);
      }
      module.entries.push_back(std::move(entry));
      // Resumes after the closing parenthesis.
      i = j;
    }
  }
  if (!have_version) return std::unexpected("no .version directive");
  if (!have_target) return std::unexpected("no .target directive");
  return module;
}

// Both scales pack major and minor into one integer: 12040 splits into 12 and 4 and yields 84,
// meaning ISA 8.4.
int max_ptx_isa_for_driver(int driver_version) {
  const int major = driver_version / 1000;
  const int minor = driver_version % 1000 / 10;
  if (major >= 13) return 90 + minor;
  if (major == 12) {
    // 12.0-12.5 brought ISA 8.0-8.5; 12.6 kept 8.5; 12.8 brought 8.7, 12.9 8.8.
    if (minor <= 5) return 80 + minor;
    if (minor <= 7) return 85;
    return 79 + minor;
  }
  if (major == 11) return 70 + minor;
  return 60;
}

}  // namespace nimbra::emu
