// The collector endpoint of the OTLP/gRPC exporter, turned into a gRPC target.
//
// Accepted forms:
//   "http://host:port"   plaintext HTTP/2
//   "https://host:port"  TLS
//   "host:port"          TLS, or plaintext when `insecure` is set
//                        (OTEL_EXPORTER_OTLP_INSECURE)
// The scheme is case-insensitive; a missing port means 80 for plaintext and
// 443 for TLS; IPv6 literals go in brackets ("http://[::1]:4317"); a path
// after the authority is ignored, since gRPC names the method in the path
// itself. User information ("user:pass@host") is refused and never echoed.
//
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "otel/src/otlp/otlp_error.h"

namespace nimbra::otel::otlp {

struct ChannelTarget {
  std::string target;  // for grpc::CreateChannel, e.g. "dns:///collector:4317"
  std::string host;    // without brackets; the TLS server name
  std::uint16_t port = 0;
  bool tls = false;
  bool path_ignored = false;  // the endpoint had a path other than "/"
};

[[nodiscard]] OtlpResult<ChannelTarget> parse_endpoint(std::string_view endpoint, bool insecure);

}  // namespace nimbra::otel::otlp
