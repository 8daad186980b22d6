// Errors of the OTLP exporter: building it from its configuration, and
// exporting one collection.
//
// Display texts never carry header values or other secrets: details are the
// offending endpoint (without user information), a file path with the system
// error, a compression name or the collector's status.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nimbra::otel::otlp {

class OtlpError {
 public:
  enum class Kind : std::uint8_t {
    kInvalidEndpoint,        // detail: what is wrong with it
    kUnsupportedCompression, // detail: the configured name
    kCredentialsFile,        // detail: "<path>: <os error>"
    kClientIdentity,         // no detail
    kExport,                 // detail: "<status code text>: <message>"
    kShutDown,               // no detail
  };

  static OtlpError invalid_endpoint(std::string detail) { return {Kind::kInvalidEndpoint, std::move(detail)}; }
  static OtlpError unsupported_compression(std::string name) {
    return {Kind::kUnsupportedCompression, std::move(name)};
  }
  static OtlpError credentials_file(std::string detail) { return {Kind::kCredentialsFile, std::move(detail)}; }
  static OtlpError client_identity() { return {Kind::kClientIdentity, {}}; }
  static OtlpError export_failed(std::string detail) { return {Kind::kExport, std::move(detail)}; }
  static OtlpError shut_down() { return {Kind::kShutDown, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string display_text() const;

 private:
  OtlpError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The fixed template of each kind; "{}" stands for the detail.
constexpr std::string_view display_template(OtlpError::Kind kind) {
  switch (kind) {
    case OtlpError::Kind::kInvalidEndpoint:
      return "invalid OTLP endpoint: {}";
    case OtlpError::Kind::kUnsupportedCompression:
      return "unsupported OTLP compression \"{}\" (expected \"gzip\" or \"none\")";
    case OtlpError::Kind::kCredentialsFile:
      return "cannot read OTLP TLS file {}";
    case OtlpError::Kind::kClientIdentity:
      return "OTLP client key and client certificate must be given together";
    case OtlpError::Kind::kExport:
      return "OTLP metrics export failed: {}";
    case OtlpError::Kind::kShutDown:
      return "OTLP metrics exporter is shut down";
  }
  return "unknown OTLP error";
}

template <class T>
using OtlpResult = std::expected<T, OtlpError>;

}  // namespace nimbra::otel::otlp
