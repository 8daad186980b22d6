#include "otel/src/otlp/otlp_grpc_exporter.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/src/logging/log_capture_for_test.h"
#include "common/src/logging/logging.h"
#include "otel/src/metrics/meter_provider.h"
#include "otel/src/otlp/fake_collector_for_test.h"

namespace nimbra::otel::otlp {
namespace {

using testing::FakeCollector;
using common::testing_support::LogCapture;

// A self-signed certificate for "localhost" and 127.0.0.1 (valid 2000-2100)
// and its key; the certificate is also the trusted root of the client.
constexpr std::string_view kTestCert = R"(-----BEGIN CERTIFICATE-----
MIIBlTCCATygAwIBAgIBATAKBggqhkjOPQQDAjAUMRIwEAYDVQQDDAlsb2NhbGhv
c3QwIBcNMDAwMTAxMDAwMDAwWhgPMjEwMDAxMDEwMDAwMDBaMBQxEjAQBgNVBAMM
CWxvY2FsaG9zdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABN1XAKbuhlMjcjng
ZVWTDK5U0wRbHUPog9OluWQt7BeTSm6NnxkbVvKDXu6T4sePBVJ2pssWyDuKiPE/
ZTxHVL+jfTB7MBoGA1UdEQQTMBGCCWxvY2FsaG9zdIcEfwAAATAPBgNVHRMBAf8E
BTADAQH/MA4GA1UdDwEB/wQEAwIChDAdBgNVHSUEFjAUBggrBgEFBQcDAQYIKwYB
BQUHAwIwHQYDVR0OBBYEFPMxjxCifCzBgR12rV+9Deh0sBG1MAoGCCqGSM49BAMC
A0cAMEQCIAwQ7xIAWJC180FZ2Nz3PI9IIE9IQwEdUCf/KyPLxo6ZAiAuTfg0+9YH
fPyfuOdxd6ye7yrqqm3Z7oHozH7MrCvkvw==
-----END CERTIFICATE-----
)";
constexpr std::string_view kTestKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgwzDeTqpGKzdktNZy
M4z26wDMzABiI0lM0pZKiZ5TDMWhRANCAATdVwCm7oZTI3I54GVVkwyuVNMEWx1D
6IPTpblkLewXk0pujZ8ZG1byg17uk+LHjwVSdqbLFsg7iojxP2U8R1S/
-----END PRIVATE KEY-----
)";

// A temporary file removed with the object.
class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    char name[] = "/tmp/nimbra-otlp-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

ResourceMetrics sample_metrics() {
  auto provider = MeterProvider::create();
  provider->meter("nimbra_server_rpc").create_u64_counter("nimbra_rpc_requests").add(3, {{"method", "save"}});
  return provider->collect();
}

std::chrono::steady_clock::time_point in_seconds(int s) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(s);
}

std::unique_ptr<OtlpGrpcMetricExporter> make(const OtlpExporterConfig& config) {
  auto exporter = OtlpGrpcMetricExporter::create(config);
  EXPECT_TRUE(exporter.has_value()) << exporter.error().display_text();
  return exporter ? std::move(*exporter) : nullptr;
}

TEST(OtlpGrpcExporter, ExportReachesTheCollectorWithHeaders) {
  FakeCollector collector;
  OtlpExporterConfig config;
  config.endpoint = collector.http_endpoint();
  config.headers = {{"api-key", "s3cr3t"}, {"x-tenant", "blue"}};
  auto exporter = make(config);
  ASSERT_NE(exporter, nullptr);
  EXPECT_FALSE(exporter->uses_tls());

  const auto result = exporter->export_metrics(sample_metrics(), in_seconds(30));
  ASSERT_TRUE(result.has_value()) << result.error().display_text();
  const auto received = collector.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  const auto& request = received[0].request;
  ASSERT_EQ(request.resource_metrics_size(), 1);
  const auto& scope = request.resource_metrics(0).scope_metrics(0);
  EXPECT_EQ(scope.scope().name(), "nimbra_server_rpc");
  EXPECT_EQ(scope.metrics(0).name(), "nimbra_rpc_requests");
  EXPECT_EQ(scope.metrics(0).sum().data_points(0).as_int(), 3);
  const auto& metadata = received[0].metadata;
  ASSERT_EQ(metadata.count("api-key"), 1u);
  EXPECT_EQ(metadata.find("api-key")->second, "s3cr3t");
  EXPECT_EQ(metadata.find("x-tenant")->second, "blue");
}

TEST(OtlpGrpcExporter, GzipCompressedExport) {
  // gRPC decompresses before the service sees a request, so the proof that
  // the body is compressed is a collector that refuses gzip.
  FakeCollector refuses_gzip(std::nullopt, /*accept_gzip=*/false);
  OtlpExporterConfig config;
  config.endpoint = refuses_gzip.http_endpoint();
  ASSERT_TRUE(make(config)->export_metrics(sample_metrics(), in_seconds(30)).has_value());
  config.compression = "gzip";
  const auto refused = make(config)->export_metrics(sample_metrics(), in_seconds(30));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display_text().find("UNIMPLEMENTED"), std::string::npos)
      << refused.error().display_text();

  FakeCollector collector;
  config.endpoint = collector.http_endpoint();
  ASSERT_TRUE(make(config)->export_metrics(sample_metrics(), in_seconds(30)).has_value());
  const auto received = collector.wait_for(1);
  EXPECT_EQ(received[0].request.resource_metrics(0).scope_metrics(0).metrics(0).name(), "nimbra_rpc_requests");
}

TEST(OtlpGrpcExporter, TlsWithConfiguredRootCertificate) {
  FakeCollector collector(FakeCollector::Tls{std::string(kTestCert), std::string(kTestKey)});
  TempFile ca(kTestCert);
  OtlpExporterConfig config;
  config.endpoint = "https://127.0.0.1:" + std::to_string(collector.port());
  config.certificate_file = ca.path();
  auto exporter = make(config);
  ASSERT_NE(exporter, nullptr);
  EXPECT_TRUE(exporter->uses_tls());
  const auto result = exporter->export_metrics(sample_metrics(), in_seconds(30));
  ASSERT_TRUE(result.has_value()) << result.error().display_text();
  EXPECT_EQ(collector.wait_for(1).size(), 1u);

  // A scheme-less endpoint is TLS by default as well.
  config.endpoint = "localhost:" + std::to_string(collector.port());
  exporter = make(config);
  ASSERT_NE(exporter, nullptr);
  EXPECT_TRUE(exporter->uses_tls());
  ASSERT_TRUE(exporter->export_metrics(sample_metrics(), in_seconds(30)).has_value());

  // Plaintext against a TLS collector fails as an export, not as a crash.
  config.endpoint = "http://127.0.0.1:" + std::to_string(collector.port());
  exporter = make(config);
  ASSERT_NE(exporter, nullptr);
  const auto plain = exporter->export_metrics(sample_metrics(), in_seconds(5));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind(), OtlpError::Kind::kExport);
}

TEST(OtlpGrpcExporter, BuildErrors) {
  TempFile cert(kTestCert);
  TempFile empty("");
  struct Case {
    OtlpExporterConfig config;
    OtlpError::Kind kind;
    std::string text;
  };
  std::vector<Case> cases;
  {
    OtlpExporterConfig c;
    c.endpoint = "ftp://h:1";
    cases.push_back({c, OtlpError::Kind::kInvalidEndpoint,
                     "invalid OTLP endpoint: unsupported scheme (use http or https) in \"ftp://h:1\""});
  }
  {
    OtlpExporterConfig c;
    c.compression = "zstd";
    cases.push_back({c, OtlpError::Kind::kUnsupportedCompression,
                     "unsupported OTLP compression \"zstd\" (expected \"gzip\" or \"none\")"});
  }
  {
    OtlpExporterConfig c;
    c.endpoint = "https://h:1";
    c.certificate_file = "/nonexistent/ca.pem";
    cases.push_back({c, OtlpError::Kind::kCredentialsFile,
                     "cannot read OTLP TLS file /nonexistent/ca.pem: No such file or directory (os error 2)"});
  }
  {
    OtlpExporterConfig c;
    c.endpoint = "https://h:1";
    c.certificate_file = empty.path();
    cases.push_back({c, OtlpError::Kind::kCredentialsFile,
                     "cannot read OTLP TLS file " + empty.path() + ": file is empty"});
  }
  {
    OtlpExporterConfig c;
    c.endpoint = "https://h:1";
    c.client_key_file = cert.path();
    cases.push_back({c, OtlpError::Kind::kClientIdentity,
                     "OTLP client key and client certificate must be given together"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto exporter = OtlpGrpcMetricExporter::create(c.config);
    ASSERT_FALSE(exporter.has_value()) << c.text;
    EXPECT_EQ(exporter.error().kind(), c.kind);
    EXPECT_EQ(exporter.error().display_text(), c.text);
  }
  // TLS files do not matter for a plaintext endpoint.
  OtlpExporterConfig plain;
  plain.endpoint = "http://h:1";
  plain.certificate_file = "/nonexistent/ca.pem";
  EXPECT_TRUE(OtlpGrpcMetricExporter::create(plain).has_value());
}

TEST(OtlpGrpcExporter, FailuresAreReportedNotFatal) {
  FakeCollector collector;
  OtlpExporterConfig config;
  config.endpoint = collector.http_endpoint();
  auto exporter = make(config);
  ASSERT_NE(exporter, nullptr);

  collector.answer_with(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down"));
  auto result = exporter->export_metrics(sample_metrics(), in_seconds(30));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display_text(), "OTLP metrics export failed: RESOURCE_EXHAUSTED: slow down");

  // A partial success is a success.
  collector.answer_with(grpc::Status::OK);
  collector.answer_partial_success(2, "bad points");
  EXPECT_TRUE(exporter->export_metrics(sample_metrics(), in_seconds(30)).has_value());

  // A deadline already passed fails at once.
  result = exporter->export_metrics(sample_metrics(), std::chrono::steady_clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().display_text().find("DEADLINE_EXCEEDED"), std::string::npos)
      << result.error().display_text();

  // No collector at all: the export fails, creation did not.
  collector.stop();
  result = exporter->export_metrics(sample_metrics(), in_seconds(5));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), OtlpError::Kind::kExport);

  exporter->shutdown();
  result = exporter->export_metrics(sample_metrics(), in_seconds(5));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), OtlpError::Kind::kShutDown);
}

// Header values are credentials: whatever happens, they never reach the log.
TEST(OtlpGrpcExporter, HeaderValuesNeverLogged) {
  constexpr std::string_view kSecret = "Bearer-7f3a9c-topsecret";
  LogCapture capture;
  {
    FakeCollector collector;
    collector.answer_partial_success(1, "one rejected");
    const std::string env_headers = std::string("authorization=") + std::string(kSecret) +
                                    ",broken" + std::string(kSecret) + ",ctl=" + std::string(kSecret) + "%0A";
    auto config = exporter_config_from_env(
        collector.http_endpoint(),
        env_from_map({{"OTEL_EXPORTER_OTLP_HEADERS", env_headers},
                      {"OTEL_EXPORTER_OTLP_METRICS_HEADERS", "x-key=" + std::string(kSecret)}}));
    ASSERT_EQ(config.headers.size(), 2u);
    auto exporter = make(config);
    ASSERT_NE(exporter, nullptr);
    EXPECT_TRUE(exporter->export_metrics(sample_metrics(), in_seconds(30)).has_value());
    const auto received = collector.wait_for(1);
    EXPECT_EQ(received[0].metadata.find("authorization")->second, kSecret);
    // Failing exports, too.
    collector.answer_with(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "denied"));
    EXPECT_FALSE(exporter->export_metrics(sample_metrics(), in_seconds(30)).has_value());
    collector.stop();
    const auto down = exporter->export_metrics(sample_metrics(), in_seconds(5));
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().display_text().find("topsecret"), std::string::npos);
  }
  const std::string log = capture.text();
  EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
  // The debug line names the headers by key.
  if (common::logging::enabled(common::logging::Level::kDebug, "nimbra_otel::otlp")) {
    EXPECT_NE(log.find("headers=[authorization, x-key]"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace nimbra::otel::otlp
