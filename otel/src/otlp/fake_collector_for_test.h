// An in-process OTLP metrics collector for tests: a gRPC server on
// 127.0.0.1 with an ephemeral port that implements MetricsService Export,
// keeps every request with its metadata and lets a test wait for the n-th.
// A collector made with accept_gzip=false refuses gzip-compressed requests.
//
// Test helper (header-only, included by *_test.cc files only).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"

namespace nimbra::otel::otlp::testing {

namespace pb_collector = opentelemetry::proto::collector::metrics::v1;

struct ReceivedExport {
  pb_collector::ExportMetricsServiceRequest request;
  std::multimap<std::string, std::string> metadata;
};

class FakeCollector final : public pb_collector::MetricsService::Service {
 public:
  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };

  explicit FakeCollector(std::optional<Tls> tls = std::nullopt, bool accept_gzip = true) {
    grpc::ServerBuilder builder;
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, accept_gzip);
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (tls.has_value()) {
      grpc::SslServerCredentialsOptions options;
      options.pem_key_cert_pairs.push_back({tls->key_pem, tls->cert_pem});
      creds = grpc::SslServerCredentials(options);
    }
    builder.AddListeningPort("127.0.0.1:0", creds, &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    EXPECT_NE(server_, nullptr);
    EXPECT_GT(port_, 0);
  }
  ~FakeCollector() override { stop(); }

  void stop() {
    if (server_ != nullptr) server_->Shutdown();
  }

  int port() const { return port_; }
  std::string http_endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What the next Export answers (an error status, or a partial success).
  void answer_with(grpc::Status status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  void answer_partial_success(std::int64_t rejected, std::string message) {
    std::lock_guard lock(mu_);
    rejected_ = rejected;
    partial_message_ = std::move(message);
  }

  // Blocks until at least `n` exports arrived (a missing export fails by the
  // generous bound, which only guards against a hang).
  std::vector<ReceivedExport> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    const bool arrived = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return received_.size() >= n; });
    EXPECT_TRUE(arrived) << "only " << received_.size() << " of " << n << " exports arrived";
    return received_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return received_.size();
  }

  grpc::Status Export(grpc::ServerContext* context, const pb_collector::ExportMetricsServiceRequest* request,
                      pb_collector::ExportMetricsServiceResponse* response) override {
    ReceivedExport received;
    received.request = *request;
    for (const auto& [key, value] : context->client_metadata()) {
      received.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    std::lock_guard lock(mu_);
    received_.push_back(std::move(received));
    cv_.notify_all();
    if (rejected_ != 0 || !partial_message_.empty()) {
      response->mutable_partial_success()->set_rejected_data_points(rejected_);
      response->mutable_partial_success()->set_error_message(partial_message_);
    }
    return status_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedExport> received_;  // guarded by mu_
  grpc::Status status_;                   // guarded by mu_
  std::int64_t rejected_ = 0;             // guarded by mu_
  std::string partial_message_;           // guarded by mu_
};

}  // namespace nimbra::otel::otlp::testing
