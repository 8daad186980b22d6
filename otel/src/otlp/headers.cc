#include "otel/src/otlp/headers.h"

#include <algorithm>

#include "common/src/logging/logging.h"
#include "otel/src/otlp/env.h"

namespace nimbra::otel::otlp {
namespace {

constexpr std::string_view kLogTarget = "nimbra_otel::otlp";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put(std::vector<Header>& headers, Header header) {
  std::erase_if(headers, [&](const Header& h) { return h.key == header.key; });
  headers.push_back(std::move(header));
}

}  // namespace

bool percent_decode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3) return false;
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool legal_metadata_key(std::string_view key) {
  if (key.empty() || key.starts_with("grpc-")) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

bool legal_metadata_value(std::string_view key, std::string_view value) {
  if (key.ends_with("-bin")) return true;  // gRPC base64-encodes binary values
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::vector<Header> parse_headers(std::string_view text, std::string_view variable) {
  std::vector<Header> headers;
  std::size_t position = 0;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    ++position;
    if (entry.empty()) continue;  // "a=1,,b=2" or a trailing comma
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      NIMBRA_WARN("ignoring entry {} of {}: not of the form key=value", position, variable);
      continue;
    }
    std::string key = ascii_lowercase(trim(entry.substr(0, eq)));
    if (!legal_metadata_key(key)) {
      NIMBRA_WARN("ignoring entry {} of {}: not a valid header name", position, variable);
      continue;
    }
    std::string value;
    if (!percent_decode(trim(entry.substr(eq + 1)), value)) {
      NIMBRA_WARN("ignoring header {} (entry {} of {}): malformed percent-encoding", key, position,
                  variable);
      continue;
    }
    if (!legal_metadata_value(key, value)) {
      NIMBRA_WARN("ignoring header {} (entry {} of {}): value has characters gRPC does not allow",
                  key, position, variable);
      continue;
    }
    put(headers, Header{std::move(key), std::move(value)});
  }
  return headers;
}

std::vector<Header> merge_headers(std::vector<Header> base, const std::vector<Header>& overrides) {
  for (const Header& header : overrides) put(base, header);
  return base;
}

std::string header_names(const std::vector<Header>& headers) {
  std::string names;
  for (const Header& header : headers) {
    if (!names.empty()) names += ", ";
    names += header.key;
  }
  return names;
}

}  // namespace nimbra::otel::otlp
