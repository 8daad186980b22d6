#include "otel/src/otlp/otlp_grpc_exporter.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include "common/src/error/result.h"
#include "common/src/logging/logging.h"
#include "common/src/sync/mutex.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "otel/src/otlp/convert.h"
#include "otel/src/otlp/endpoint.h"

namespace nimbra::otel::otlp {
namespace {

constexpr std::string_view kLogTarget = "nimbra_otel::otlp";

// The memory gRPC may hold for the channel to the collector: twice the
// receive limit the channel keeps (gRPC's default, 4 MiB), so a collector's
// overlong reply is cut once it has spent that instead of being held whole
// before gRPC refuses it.
constexpr std::size_t kChannelMemoryQuota = 2 * std::size_t{GRPC_DEFAULT_MAX_RECV_MESSAGE_LENGTH};

namespace pb_collector = opentelemetry::proto::collector::metrics::v1;

OtlpResult<std::string> read_pem(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : ENOENT;
    return std::unexpected(OtlpError::credentials_file(
        fmt::format("{}: {}", path, common::os_error_text(err))));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(OtlpError::credentials_file(fmt::format("{}: read failed", path)));
  }
  if (text.empty()) return std::unexpected(OtlpError::credentials_file(fmt::format("{}: file is empty", path)));
  return text;
}

OtlpResult<std::shared_ptr<grpc::ChannelCredentials>> credentials(const OtlpExporterConfig& config,
                                                                  bool tls) {
  if (!tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  if (!config.certificate_file.empty()) {
    NIMBRA_ASSIGN_OR_RETURN(options.pem_root_certs, read_pem(config.certificate_file));
  }
  if (config.client_key_file.empty() != config.client_certificate_file.empty()) {
    return std::unexpected(OtlpError::client_identity());
  }
  if (!config.client_key_file.empty()) {
    NIMBRA_ASSIGN_OR_RETURN(options.pem_private_key, read_pem(config.client_key_file));
    NIMBRA_ASSIGN_OR_RETURN(options.pem_cert_chain, read_pem(config.client_certificate_file));
  }
  return grpc::SslCredentials(options);
}

std::string_view status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    case grpc::StatusCode::DO_NOT_USE: break;
  }
  return "UNKNOWN";
}

}  // namespace

struct OtlpGrpcMetricExporter::Impl {
  // Constant after construction.
  ChannelTarget target;
  std::vector<Header> headers;  // secret values
  std::chrono::milliseconds timeout{};
  bool gzip = false;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb_collector::MetricsService::Stub> stub;

  common::Mutex mu;
  bool shut_down NIMBRA_GUARDED_BY(mu) = false;
  std::set<grpc::ClientContext*> in_flight NIMBRA_GUARDED_BY(mu);  // cancelled by shutdown
};

OtlpResult<std::unique_ptr<OtlpGrpcMetricExporter>> OtlpGrpcMetricExporter::create(
    const OtlpExporterConfig& config) {
  auto impl = std::make_unique<Impl>();
  NIMBRA_ASSIGN_OR_RETURN(impl->target, parse_endpoint(config.endpoint, config.insecure));
  if (config.compression == "gzip") {
    impl->gzip = true;
  } else if (config.compression != "none" && !config.compression.empty()) {
    return std::unexpected(OtlpError::unsupported_compression(config.compression));
  }
  NIMBRA_ASSIGN_OR_RETURN(auto creds, credentials(config, impl->target.tls));
  impl->headers = config.headers;
  impl->timeout = config.timeout;

  static std::once_flag grpc_reference;
  std::call_once(grpc_reference, [] { grpc_init(); });

  grpc::ChannelArguments args;
  args.SetUserAgentPrefix("nimbra-otlp-exporter");
  grpc::ResourceQuota quota;
  quota.Resize(kChannelMemoryQuota);
  args.SetResourceQuota(quota);
  impl->channel = grpc::CreateCustomChannel(impl->target.target, creds, args);
  impl->stub = pb_collector::MetricsService::NewStub(impl->channel);
  if (impl->target.path_ignored) {
    NIMBRA_DEBUG("the path of the OTLP endpoint is ignored: gRPC sets its own");
  }
  NIMBRA_DEBUG("OTLP metrics exporter to {} (tls={}, timeout={}ms, compression={}, headers=[{}])",
               impl->target.target, impl->target.tls, impl->timeout.count(),
               impl->gzip ? "gzip" : "none", header_names(impl->headers));
  return std::unique_ptr<OtlpGrpcMetricExporter>(new OtlpGrpcMetricExporter(std::move(impl)));
}

OtlpGrpcMetricExporter::OtlpGrpcMetricExporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OtlpGrpcMetricExporter::~OtlpGrpcMetricExporter() { shutdown(); }

const std::string& OtlpGrpcMetricExporter::target() const { return impl_->target.target; }
bool OtlpGrpcMetricExporter::uses_tls() const { return impl_->target.tls; }

OtlpResult<void> OtlpGrpcMetricExporter::export_metrics(const ResourceMetrics& metrics,
                                                        std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  const auto left = std::min(deadline, now + impl_->timeout) - now;
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return std::unexpected(OtlpError::export_failed("DEADLINE_EXCEEDED: no time left to export"));
  }
  pb_collector::ExportMetricsServiceRequest request;
  fill_export_request(metrics, request);

  grpc::ClientContext context;
  // gRPC takes deadlines on the system clock: carry the time that is left over.
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  for (const Header& header : impl_->headers) context.AddMetadata(header.key, header.value);
  if (impl_->gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  {
    common::MutexLock lock(impl_->mu);
    if (impl_->shut_down) return std::unexpected(OtlpError::shut_down());
    impl_->in_flight.insert(&context);
  }
  pb_collector::ExportMetricsServiceResponse response;
  const grpc::Status status = impl_->stub->Export(&context, request, &response);
  {
    common::MutexLock lock(impl_->mu);
    impl_->in_flight.erase(&context);
  }
  if (!status.ok()) {
    return std::unexpected(OtlpError::export_failed(
        fmt::format("{}: {}", status_code_name(status.error_code()), status.error_message())));
  }
  if (response.has_partial_success()) {
    const auto& partial = response.partial_success();
    if (partial.rejected_data_points() != 0 || !partial.error_message().empty()) {
      NIMBRA_WARN("OTLP collector rejected {} data points: {}", partial.rejected_data_points(),
                  partial.error_message());
    }
  }
  return {};
}

void OtlpGrpcMetricExporter::shutdown() {
  common::MutexLock lock(impl_->mu);
  impl_->shut_down = true;
  for (grpc::ClientContext* context : impl_->in_flight) context->TryCancel();
}

}  // namespace nimbra::otel::otlp
