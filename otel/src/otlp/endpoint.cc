/*
 * Splits the trimmed endpoint into scheme, authority and remainder, then the authority into host
 * and port, and joins the checked pieces into a gRPC target. The steps work on views into the
 * caller's text; the host is copied into the result only once every check has passed. The first
 * check that fails decides the error, so the order of the checks is also the order in which
 * reasons are reported.
 */
#include "otel/src/otlp/endpoint.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "otel/src/otlp/env.h"

namespace nimbra::otel::otlp {
namespace {

// Explicit ranges keep the test independent of the locale and refuse every byte above 0x7F, so a
// non-ASCII host name fails.
bool host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool ipv6_literal_char(char c) {
  // Hex digits, separators, an embedded IPv4 tail and a zone ("%eth0").
  return host_name_char(c) || c == ':' || c == '%';
}

}  // namespace

OtlpResult<ChannelTarget> parse_endpoint(std::string_view endpoint, bool insecure) {
  endpoint = trim(endpoint);
  // Looked for in the whole text before anything can fail, so even the scheme error, which comes
  // before the user information check, leaves out a text that may hold a password.
  const bool has_user_info = endpoint.find('@') != std::string_view::npos;
  auto fail = [&](std::string_view reason) {
    if (has_user_info) return std::unexpected(OtlpError::invalid_endpoint(std::string(reason)));
    return std::unexpected(OtlpError::invalid_endpoint(fmt::format("{} in \"{}\"", reason, endpoint)));
  };
  if (endpoint.empty()) return std::unexpected(OtlpError::invalid_endpoint("the endpoint is empty"));

  ChannelTarget out;
  std::string_view rest = endpoint;
  if (const auto sep = endpoint.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = endpoint.substr(0, sep);
    if (ascii_lowercase(scheme) == "http") {
      out.tls = false;
    } else if (ascii_lowercase(scheme) == "https") {
      out.tls = true;
    } else {
      return fail("unsupported scheme (use http or https)");
    }
    rest = endpoint.substr(sep + 3);
  } else {
    out.tls = !insecure;
  }

  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority_end != std::string_view::npos) out.path_ignored = rest.substr(authority_end) != "/";
  if (has_user_info) return fail("user information is not supported");

  std::string_view host;
  std::string_view port_text;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed '[' of an IPv6 address");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("unexpected text after an IPv6 address");
      port_text = after.substr(1);
      if (port_text.empty()) return fail("empty port");
    }
    bracketed = true;
    if (host.empty() || !std::all_of(host.begin(), host.end(), ipv6_literal_char)) {
      return fail("invalid IPv6 address");
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the host, which exposes a bare IPv6
    // address: "::1:4317" gives the host "::1" and is refused.
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      if (host.find(':') != std::string_view::npos) return fail("IPv6 addresses must be in brackets");
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return fail("empty port");
    }
    if (host.empty()) return fail("missing host");
    if (!std::all_of(host.begin(), host.end(), host_name_char)) return fail("invalid host name");
  }

  if (port_text.empty()) {
    out.port = out.tls ? 443 : 80;
  } else {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end check refuses trailing text such as "80x", and from_chars itself refuses a sign. A
    // number too big for unsigned sets ec, so the cast below only sees 1 to 65535.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return fail("invalid port");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  out.target = bracketed ? fmt::format("dns:///[{}]:{}", host, out.port)
                         : fmt::format("dns:///{}:{}", host, out.port);
  return out;
}

}  // namespace nimbra::otel::otlp
