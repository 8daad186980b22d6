/*
 * Tests the path from environment variables to exporter settings: the text parsers, header
 * parsing, precedence between variables, endpoint parsing and the periodic reader options.
 * Variables come from env_from_map tables, so no test depends on the process environment or
 * changes it. Rules with many inputs are tables of cases run in a loop, with SCOPED_TRACE naming
 * the row in a failure. Tests that look at log output hold a LogCapture while the code under test
 * runs.
 */
#include <gtest/gtest.h>

#include "common/src/logging/log_capture_for_test.h"
#include "common/src/logging/logging.h"
#include "otel/src/otlp/endpoint.h"
#include "otel/src/otlp/exporter_config.h"
#include "otel/src/otlp/headers.h"
#include "otel/src/otlp/reader_options.h"

namespace nimbra::otel::otlp {
namespace {

using std::chrono::milliseconds;
using common::testing_support::LogCapture;

// Whether warnings are emitted depends on the logging setup, so tests ask here before they require
// a message. Checks that something is absent from the log need no such guard.
bool warnings_shown() {
  return common::logging::enabled(common::logging::Level::kWarn, "nimbra_otel::otlp");
}

TEST(OtlpEnv, PositiveMillisecondsOnly) {
  struct Case {
    const char* text;
    // nullopt means the text must be refused; the row with 1000000000000 is exactly kMaxDuration,
    // so it pins the cap as inclusive.
    std::optional<milliseconds> want;
  } cases[] = {
      {"250", milliseconds(250)},
      {" 10000 ", milliseconds(10000)},
      {"1000000000000", milliseconds(1'000'000'000'000)},
      {"1000000000001", std::nullopt},  // beyond the cap
      {"99999999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"5s", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_positive_millis(c.text), c.want) << c.text;
  }
}

TEST(OtlpEnv, EmptyVariableCountsAsUnset) {
  // "A" is present but empty and "C" is absent; both must look the same to a caller.
  const auto env = env_from_map({{"A", ""}, {"B", "x"}});
  EXPECT_EQ(env("A"), std::nullopt);
  EXPECT_EQ(env("C"), std::nullopt);
  // "A" comes first in the order but counts as unset, so the search has to go on to "B" and report
  // that name with its value.
  const auto v = first_set(env, {"A", "B"});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->name, "B");
  EXPECT_EQ(v->value, "x");
}

TEST(OtlpHeaders, ParsesDecodesAndSkipsBadEntries) {
  // Must exist before parse_headers runs, since the warnings are written during that call.
  LogCapture capture;
  // Entries are counted from 1 by their place between commas, refused ones included: "novalue" is
  // entry 2, " =orphan" entry 3, the ctl header entry 7 and pct entry 8. The "%2C" in entry 4 is
  // an encoded comma and must not split the entry.
  const auto headers = parse_headers(
      " Api-Key = s3cr3t%20value ,novalue, =orphan,x-tenant=a%2Cb,"
      "bad key=1,grpc-timeout=1S,ctl=line%0Abreak,pct=%zz,raw-bin=%00%01,x-tenant=second,,",
      "OTEL_EXPORTER_OTLP_HEADERS");
  const std::string log = capture.text();
  // The comparison depends on order: x-tenant is expected after raw-bin although its first
  // occurrence came earlier. The entries with a space in the name, the grpc- prefix, an encoded
  // line break or a broken escape must all be missing.
  const std::vector<Header> want = {
      {"api-key", "s3cr3t value"},
      {"raw-bin", std::string("\0\1", 2)},
      {"x-tenant", "second"},  // the last of a repeated key wins
  };
  EXPECT_EQ(headers, want);
  // No value, not even of a refused entry, reaches the log.
  for (const char* secret : {"s3cr3t", "orphan", "line", "break", "%zz", "a%2Cb", "novalue", "second"}) {
    // Runs whether or not warnings are shown. The list holds raw and decoded fragments, so neither
    // form of a value may appear; "novalue" is there because an entry without "=" could be a
    // misplaced secret.
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " leaked into:\n" << log;
  }
  // The messages identify an entry by its position, and by its name only where that name is valid,
  // so they help the user without quoting the value.
  if (warnings_shown()) {
    EXPECT_NE(log.find("ignoring entry 2 of OTEL_EXPORTER_OTLP_HEADERS: not of the form key=value"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ignoring entry 3 of OTEL_EXPORTER_OTLP_HEADERS: not a valid header name"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ignoring header ctl (entry 7 of OTEL_EXPORTER_OTLP_HEADERS)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("ignoring header pct (entry 8 of OTEL_EXPORTER_OTLP_HEADERS): malformed"),
              std::string::npos)
        << log;
  }
}

TEST(OtlpHeaders, MetadataLegality) {
  EXPECT_TRUE(legal_metadata_key("x-api_key.v2"));
  EXPECT_FALSE(legal_metadata_key(""));
  // Keys must already be lowercase at this point; parse_headers gets there by lowering "Api-Key"
  // to "api-key".
  EXPECT_FALSE(legal_metadata_key("Upper"));
  EXPECT_FALSE(legal_metadata_key(":path"));
  EXPECT_FALSE(legal_metadata_key("grpc-status"));
  EXPECT_TRUE(legal_metadata_value("k", "Bearer abc.DEF-123~"));
  EXPECT_FALSE(legal_metadata_value("k", "tab\there"));
  EXPECT_FALSE(legal_metadata_value("k", "\x80"));
  // The -bin suffix marks binary gRPC metadata, where any byte is allowed. The explicit length is
  // needed because the value starts with a NUL, which would otherwise end the string.
  EXPECT_TRUE(legal_metadata_value("k-bin", std::string("\0\xff", 2)));
}

TEST(OtlpExporterConfig, DefaultsWithoutVariables) {
  // No endpoint option and an empty table, so every value below has to come from the member
  // defaults of OtlpExporterConfig.
  const auto config = exporter_config_from_env(std::nullopt, env_from_map({}));
  EXPECT_EQ(config.endpoint, "http://localhost:4317");
  EXPECT_TRUE(config.headers.empty());
  EXPECT_EQ(config.timeout, milliseconds(10000));
  EXPECT_EQ(config.compression, "none");
  EXPECT_FALSE(config.insecure);
  EXPECT_TRUE(config.certificate_file.empty());
}

TEST(OtlpExporterConfig, EndpointPrecedence) {
  // Both variables are set here, so the metrics one must win; the second table has only the
  // general one and shows the fallback.
  const auto both = env_from_map({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://general:4317"},
                                  {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://metrics:4317"}});
  const auto general = env_from_map({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://general:4317"}});
  EXPECT_EQ(exporter_config_from_env(std::nullopt, both).endpoint, "http://metrics:4317");
  EXPECT_EQ(exporter_config_from_env(std::nullopt, general).endpoint, "http://general:4317");
  // The option is used unchanged, whatever the variables say.
  EXPECT_EQ(exporter_config_from_env("https://option:4318", both).endpoint, "https://option:4318");
}

TEST(OtlpExporterConfig, MetricsVariablesWin) {
  // Most settings appear in both forms with different values, so reading the wrong variable shows
  // up. The client key has only the general form and the client certificate only the metrics form,
  // which shows that each setting falls back on its own.
  const auto env = env_from_map({
      {"OTEL_EXPORTER_OTLP_HEADERS", "a=1,b=2"},
      {"OTEL_EXPORTER_OTLP_METRICS_HEADERS", "b=3,c=4"},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "5000"},
      {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "2500"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "none"},
      {"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", " GZIP "},
      {"OTEL_EXPORTER_OTLP_INSECURE", "false"},
      {"OTEL_EXPORTER_OTLP_METRICS_INSECURE", "True"},
      {"OTEL_EXPORTER_OTLP_CERTIFICATE", "/general.pem"},
      {"OTEL_EXPORTER_OTLP_METRICS_CERTIFICATE", "/metrics.pem"},
      {"OTEL_EXPORTER_OTLP_CLIENT_KEY", "/key.pem"},
      {"OTEL_EXPORTER_OTLP_METRICS_CLIENT_CERTIFICATE", "/client.pem"},
  });
  const auto config = exporter_config_from_env(std::nullopt, env);
  // Headers are merged rather than replaced as a set: a survives from the general list, b takes
  // the metrics value and c is added.
  const std::vector<Header> want = {{"a", "1"}, {"b", "3"}, {"c", "4"}};
  EXPECT_EQ(config.headers, want);
  EXPECT_EQ(config.timeout, milliseconds(2500));
  // " GZIP " must come out trimmed and lowercased.
  EXPECT_EQ(config.compression, "gzip");
  EXPECT_TRUE(config.insecure);
  EXPECT_EQ(config.certificate_file, "/metrics.pem");
  EXPECT_EQ(config.client_key_file, "/key.pem");
  EXPECT_EQ(config.client_certificate_file, "/client.pem");
}

TEST(OtlpExporterConfig, UnusableValuesKeepDefaults) {
  LogCapture capture;
  const auto config = exporter_config_from_env(
      std::nullopt, env_from_map({{"OTEL_EXPORTER_OTLP_TIMEOUT", "10s"},
                                  {"OTEL_EXPORTER_OTLP_INSECURE", "yes"},
                                  {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}}));
  const std::string log = capture.text();
  // "10s" must not be read as 10 or as ten seconds; the result is the default, which happens to be
  // the same length of time, so the warning checked below is what shows the refusal.
  EXPECT_EQ(config.timeout, milliseconds(10000));
  EXPECT_FALSE(config.insecure);
  if (warnings_shown()) {
    EXPECT_NE(log.find("ignoring OTEL_EXPORTER_OTLP_TIMEOUT=\"10s\""), std::string::npos) << log;
    EXPECT_NE(log.find("ignoring OTEL_EXPORTER_OTLP_INSECURE=\"yes\""), std::string::npos) << log;
    EXPECT_NE(log.find("ignoring OTEL_EXPORTER_OTLP_PROTOCOL=\"http/protobuf\""), std::string::npos) << log;
  }
}

TEST(OtlpEndpoint, Forms) {
  struct Case {
    const char* endpoint;
    // Matters only for an endpoint without a scheme: the two "collector:4317" rows differ in
    // nothing else and give opposite tls values.
    bool insecure;
    const char* target;
    bool tls;
  } cases[] = {
      {"http://localhost:4317", false, "dns:///localhost:4317", false},
      {"HTTPS://collector.example:4318/", false, "dns:///collector.example:4318", true},
      {"collector:4317", false, "dns:///collector:4317", true},
      {"collector:4317", true, "dns:///collector:4317", false},
      {"https://collector:4317", true, "dns:///collector:4317", true},  // the scheme decides
      {"http://collector", false, "dns:///collector:80", false},
      {"https://collector", false, "dns:///collector:443", true},
      {"http://[::1]:4317", false, "dns:///[::1]:4317", false},
      {"http://127.0.0.1:4317/v1/metrics", false, "dns:///127.0.0.1:4317", false},
      {" http://a_b.c-d:1 ", false, "dns:///a_b.c-d:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto target = parse_endpoint(c.endpoint, c.insecure);
    // An ASSERT, because the lines after it read the value, which a failed result does not have.
    // It ends the whole test at the first refused row.
    ASSERT_TRUE(target.has_value()) << c.endpoint << ": " << target.error().display_text();
    EXPECT_EQ(target->target, c.target) << c.endpoint;
    EXPECT_EQ(target->tls, c.tls) << c.endpoint;
  }
  // A lone "/" is what many URLs end in and does not count as an ignored path, while "/v1/metrics"
  // does.
  EXPECT_TRUE(parse_endpoint("http://h:1/v1/metrics", false)->path_ignored);
  EXPECT_FALSE(parse_endpoint("http://h:1/", false)->path_ignored);
}

TEST(OtlpEndpoint, RefusedForms) {
  struct Case {
    const char* endpoint;
    // The complete message, compared exactly. That also proves that the user information row
    // repeats nothing of its endpoint, while the other rows quote theirs, except where the
    // endpoint is empty.
    const char* text;
  } cases[] = {
      {"", "invalid OTLP endpoint: the endpoint is empty"},
      {"   ", "invalid OTLP endpoint: the endpoint is empty"},
      {"grpc://h:4317", "invalid OTLP endpoint: unsupported scheme (use http or https) in \"grpc://h:4317\""},
      {"unix:///tmp/s", "invalid OTLP endpoint: unsupported scheme (use http or https) in \"unix:///tmp/s\""},
      {"http://:4317", "invalid OTLP endpoint: missing host in \"http://:4317\""},
      {"http://", "invalid OTLP endpoint: missing host in \"http://\""},
      {"http://h:", "invalid OTLP endpoint: empty port in \"http://h:\""},
      {"http://h:0", "invalid OTLP endpoint: invalid port in \"http://h:0\""},
      {"http://h:65536", "invalid OTLP endpoint: invalid port in \"http://h:65536\""},
      {"http://h:+80", "invalid OTLP endpoint: invalid port in \"http://h:+80\""},
      {"http://h:80x", "invalid OTLP endpoint: invalid port in \"http://h:80x\""},
      {"http://::1:4317", "invalid OTLP endpoint: IPv6 addresses must be in brackets in \"http://::1:4317\""},
      {"http://[::1", "invalid OTLP endpoint: unclosed '[' of an IPv6 address in \"http://[::1\""},
      {"http://[::1]x", "invalid OTLP endpoint: unexpected text after an IPv6 address in \"http://[::1]x\""},
      {"http://h st:1", "invalid OTLP endpoint: invalid host name in \"http://h st:1\""},
      // User information is refused without echoing it.
      {"http://user:pa55@h:4317", "invalid OTLP endpoint: user information is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto target = parse_endpoint(c.endpoint, false);
    // Reading error() is only valid on a failed result, so a row that is accepted must stop the
    // test here.
    ASSERT_FALSE(target.has_value()) << c.endpoint;
    EXPECT_EQ(target.error().kind(), OtlpError::Kind::kInvalidEndpoint);
    EXPECT_EQ(target.error().display_text(), c.text);
  }
}

TEST(OtlpReaderOptions, PeriodRules) {
  struct Case {
    // 0 means that no period was given, so the variable or else the default of 60 seconds applies.
    std::uint64_t period_secs;
    std::map<std::string, std::string, std::less<>> env;
    milliseconds interval;
    // Independent of the interval: a period of 5 seconds still keeps the timeout of 30 seconds,
    // and only OTEL_METRIC_EXPORT_TIMEOUT changes it in these rows.
    milliseconds timeout;
  } cases[] = {
      {0, {}, milliseconds(60'000), milliseconds(30'000)},
      {5, {}, milliseconds(5'000), milliseconds(30'000)},
      // The option wins over the variable; 0 leaves the variable in charge.
      {5, {{"OTEL_METRIC_EXPORT_INTERVAL", "1500"}}, milliseconds(5'000), milliseconds(30'000)},
      {0, {{"OTEL_METRIC_EXPORT_INTERVAL", "1500"}}, milliseconds(1'500), milliseconds(30'000)},
      {0, {{"OTEL_METRIC_EXPORT_INTERVAL", "0"}}, milliseconds(60'000), milliseconds(30'000)},
      {0, {{"OTEL_METRIC_EXPORT_INTERVAL", "soon"}}, milliseconds(60'000), milliseconds(30'000)},
      {0, {{"OTEL_METRIC_EXPORT_TIMEOUT", "700"}}, milliseconds(60'000), milliseconds(700)},
      {0, {{"OTEL_METRIC_EXPORT_TIMEOUT", "-1"}}, milliseconds(60'000), milliseconds(30'000)},
      // A huge period is capped instead of overflowing deadline arithmetic.
      {UINT64_MAX, {}, kMaxDuration, milliseconds(30'000)},
  };
  for (const auto& c : cases) {
    // c is a reference into the array, so the difference of the addresses is the row index; a copy
    // in the loop would break this.
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    const auto options = periodic_reader_options(c.period_secs, env_from_map(c.env));
    EXPECT_EQ(options.interval, c.interval) << c.period_secs;
    EXPECT_EQ(options.timeout, c.timeout) << c.period_secs;
  }
}

}  // namespace
}  // namespace nimbra::otel::otlp
