// Export headers: the gRPC metadata sent with every export, configured by
// OTEL_EXPORTER_OTLP_HEADERS and OTEL_EXPORTER_OTLP_METRICS_HEADERS.
//
// Format (W3C baggage without properties): "key1=value1,key2=value2". Blanks
// around keys and values are dropped; values are percent-decoded; keys are
// lowercased, as HTTP/2 and gRPC require. An entry that is not key=value, whose
// key is not a legal gRPC metadata name (letters, digits, '-', '_', '.'; no
// "grpc-" prefix) or whose decoded value gRPC would refuse (outside printable
// ASCII, unless the key ends in "-bin") is skipped with a warning. Sending such
// an entry would make gRPC abort the process, so none gets through.
//
// Header values are credentials (API keys, bearer tokens): no log line, error
// text or debug output ever shows one. Warnings name the variable, the
// entry's position and, once it is known to be a legal name, the key.
//
// Pure functions apart from the warnings; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbra::otel::otlp {

struct Header {
  std::string key;
  std::string value;  // secret
  friend bool operator==(const Header&, const Header&) = default;
};

// `variable` names the source in warnings. Of repeated keys the last one wins.
std::vector<Header> parse_headers(std::string_view text, std::string_view variable);

// `base` with every key of `overrides` replaced by (or added as) its value there.
std::vector<Header> merge_headers(std::vector<Header> base, const std::vector<Header>& overrides);

// The decoded text, or false for a '%' not followed by two hex digits.
bool percent_decode(std::string_view text, std::string& out);

bool legal_metadata_key(std::string_view key);
bool legal_metadata_value(std::string_view key, std::string_view value);

// "key1, key2" for log lines: names only, never values.
std::string header_names(const std::vector<Header>& headers);

}  // namespace nimbra::otel::otlp
