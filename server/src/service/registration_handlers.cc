// RegisterContextBatch and UnregisterContext.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>
#include <vector>

#include "common/src/logging/logging.h"
#include "common/src/runtime/oneshot.h"
#include "common/src/text/client_text.h"
#include "core/src/offload/nimbo_engine.h"
#include "server/src/service/instance_cleanup.h"
#include "server/src/service/service_call.h"

namespace nimbra::server::service {
namespace {

constexpr std::string_view kLogTarget = kServiceLogTarget;

// Converts a repeated field to the 64-bit vectors the engine batch takes, element by element
// through the range constructor. Order is kept, so index i still names the same layer in each
// array of the batch.
template <class Repeated>
std::vector<std::uint64_t> widen(const Repeated& values) {
  return std::vector<std::uint64_t>(values.begin(), values.end());
}

// The checks after the version, in order; the first failure's message.
std::optional<std::string> check_registration(const RegisterContextRequest& r) {
  // The sizes are tested for zero before they serve as bounds further down, so a request with
  // tp_size 0 is told about tp_size and not about a rank that is out of range.
  if (r.device_id() < 0) return fmt::format("device_id {} must be >= 0", r.device_id());
  if (r.num_layers() == 0) return std::string("num_layers must be > 0");
  if (r.tp_size() == 0) return std::string("tp_size must be > 0");
  if (r.world_size() == 0) return std::string("world_size must be > 0");
  // Ranks count from 0: with tp_size 4, tp_rank 3 passes and 4 is refused.
  if (r.tp_rank() >= r.tp_size()) return fmt::format("tp_rank {} out of range (tp_size {})", r.tp_rank(), r.tp_size());
  const int n = r.layer_names_size();
  // The layer arrays are parallel: entry i of each describes the same layer. The body loops over
  // layer_names and indexes wrapper_bytes with the same i, so a shorter array must be refused
  // here, before that loop reads past its end.
  if (n == 0 || r.wrapper_bytes_size() != n || r.layer_ids_size() != n || r.num_blocks_size() != n ||
      r.bytes_per_block_size() != n || r.kv_stride_bytes_size() != n || r.segments_size() != n) {
    return fmt::format("all layer arrays must have the same non-zero length (got layer_names={})", n);
  }
  // A batch may carry fewer layers than the instance has: with num_layers 32, a batch of 8 passes
  // and one of 33 is refused. The cast cannot change n, which is positive by this point.
  if (static_cast<std::uint64_t>(n) > r.num_layers()) {
    return fmt::format("layer batch size {} exceeds instance num_layers {}", n, r.num_layers());
  }
  // Ids are positions in the whole instance, not in this batch: with num_layers 32, a batch of two
  // may carry ids 30 and 31, while 32 is refused.
  for (std::uint32_t id : r.layer_ids()) {
    if (id >= r.num_layers()) return fmt::format("layer_id {} out of range (num_layers {})", id, r.num_layers());
  }
  return std::nullopt;
}

// Releases one context again (the rollback of a refused registration).
asio::awaitable<std::size_t> drop_context(registry::RegistryHandle registry, std::string key) {
  // The sending half travels inside the command and the receiving half stays here; the registry's
  // answer, the number of tensors released, comes back through it.
  auto channel = common::rt::oneshot::channel<std::size_t>();
  registry::RegistryCommand command(std::in_place_type<registry::DropContext>, std::move(key),
                                    std::move(channel.first));
  // The command has to be handed over before the wait below, since the reply is produced in
  // response to it.
  co_await registry.dispatch(std::move(command));
  co_return co_await registry::wait_reply(std::move(channel.second));
}

}  // namespace

// Returns once the call is spawned; the answer reaches the client later through `done`. The
// captured shared pointer keeps the service alive until the body has run, and the message is moved
// along because the request object ends with this function.
void GrpcEngineService::register_context_batch(proto::Request<RegisterContextRequest> request,
                                               proto::Done<RegisterContextResponse> done) {
  spawn_call(CallFrame("register_context_batch"), std::move(done),
             [self = shared_from_this(), message = std::move(request.message)](const CallFrame& frame) mutable {
               return self->register_context_batch_body(frame, std::move(message));
             });
}

// Works in a fixed order: version, field checks, opening the tensors in the registry, then the
// engine. The tensors come first because the batch needs their device addresses and usable sizes.
// The request is taken by value, so the coroutine owns it across its suspensions.
asio::awaitable<GrpcEngineService::Outcome<RegisterContextResponse>> GrpcEngineService::register_context_batch_body(
    const CallFrame& frame, RegisterContextRequest r) {
  // The guard spares the clipping and formatting of the long lists when debug output is off.
  if (CallFrame::debug_enabled()) {
    // Written before the request is checked: every list is the client's and
    // is shown by its first entries.
    frame.request(
        ": instance_id={} namespace={} device_id={} tp_rank={} pp_rank={} tp_size={} world_size={} num_layers={} "
        "layer_names={} layer_ids={} num_blocks={} bytes_per_block={} kv_stride_bytes={} segments={} "
        "wrapper_bytes_lens={}",
        common::clipped(r.instance_id()), common::clipped(r.namespace_()), r.device_id(), r.tp_rank(), r.pp_rank(),
        r.tp_size(), r.world_size(), r.num_layers(), common::clipped_list(r.layer_names()),
        common::clipped_list(r.layer_ids()), common::clipped_list(r.num_blocks()),
        common::clipped_list(r.bytes_per_block()), common::clipped_list(r.kv_stride_bytes()),
        common::clipped_list(r.segments()),
        common::clipped_list(r.wrapper_bytes(), common::kListEntriesShown,
                             [](const std::string& wrapper) { return wrapper.size(); }));
  }
  // The versions must be equal as whole strings; "1.2" does not match "1.2.0". Testing this first
  // means a client of another version gets FAILED_PRECONDITION and not a complaint about a field.
  // An empty version is shown as <missing>.
  if (r.client_version() != kServerVersion) {
    co_return std::unexpected(failed_precondition(
        fmt::format("Nimbra version mismatch: client={} server={}",
                    common::clipped(r.client_version().empty() ? std::string_view("<missing>")
                                                               : std::string_view(r.client_version())),
                    kServerVersion)));
  }
  if (auto refused = check_registration(r)) co_return std::unexpected(invalid_argument(std::move(*refused)));

  // One context is one instance, rank pair and device. The same key is used again for the
  // rollback, so it is passed to the registry while a copy stays here.
  std::string key = context_key(r.instance_id(), r.tp_rank(), r.pp_rank(), r.device_id());
  std::vector<registry::LayerHandle> layers;
  layers.reserve(r.layer_names_size());
  // Names and wrapper bytes are moved out to avoid copying them. The strings left in the request
  // must not be read after this loop, though the lists keep their lengths.
  for (int i = 0; i < r.layer_names_size(); ++i) {
    layers.emplace_back(std::move(*r.mutable_layer_names(i)), std::move(*r.mutable_wrapper_bytes(i)));
  }
  // The names are copied now because `layers` is moved into the registry next, while the engine
  // batch still needs them in the same order.
  std::vector<std::string> names;
  names.reserve(layers.size());
  for (const auto& layer : layers) names.push_back(layer.first);

  // On failure the engine has not been told anything yet, so the call ends with INTERNAL and the
  // registry's text cut to the client message limit.
  registry::RegisterReply opened = co_await registry_.register_layers(key, r.device_id(), std::move(layers));
  if (!opened) {
    co_return std::unexpected(internal_error(
        fmt::format("register tensor failed: {}", common::clipped(opened.error(), common::kClientMessageLimit))));
  }

  core::ContextLayerBatch batch;
  batch.instance_id = r.instance_id();
  batch.namespace_ = r.namespace_();
  batch.device_id = r.device_id();
  batch.tp_rank = r.tp_rank();
  batch.pp_rank = r.pp_rank();
  batch.tp_size = r.tp_size();
  batch.world_size = r.world_size();
  batch.num_layers = r.num_layers();
  batch.layer_names = std::move(names);
  batch.layer_ids = widen(r.layer_ids());
  // Addresses and sizes are appended in the order of the registry's reply, which therefore has to
  // match the order of the layer names: entry i of data_ptrs belongs to entry i of layer_names.
  for (const registry::TensorMetadata& tensor : *opened) {
    batch.data_ptrs.push_back(tensor.device_address);
    // The bytes from the data pointer to the storage's end: a view that
    // starts inside its storage must not be copied past that end.
    batch.size_bytes.push_back(tensor.usable_bytes());
  }
  batch.num_blocks = widen(r.num_blocks());
  batch.bytes_per_block = widen(r.bytes_per_block());
  batch.kv_stride_bytes = widen(r.kv_stride_bytes());
  batch.segments = widen(r.segments());

  auto registered = co_await engine_->register_context_layer_batch(std::move(batch));
  if (!registered) {
    grpc::Status status = map_engine_error(registered.error());
    // The tensors were opened before the engine refused the batch; without this step they would
    // stay registered for a context the engine did not accept. The client still gets the engine's
    // error, and the released count goes to the log alone.
    const std::size_t released = co_await drop_context(registry_, key);
    if (released > 0) {
      NIMBRA_WARN("Rolled back {} CUDA tensor(s) for failed register_context_batch context {}", released,
                  common::clipped(key));
    }
    co_return std::unexpected(std::move(status));
  }
  RegisterContextResponse reply;
  *reply.mutable_status() = ok_response_status();
  // Marks success inside the body; spawn_call finishes the frame afterwards, before it hands the
  // reply to the client.
  frame.completed("ok");
  co_return reply;
}

// Uses the same hand-over as register_context_batch: the service pointer and the message move into
// the spawned call.
void GrpcEngineService::unregister_context(proto::Request<UnregisterRequest> request,
                                           proto::Done<UnregisterResponse> done) {
  spawn_call(CallFrame("unregister_context"), std::move(done),
             [self = shared_from_this(), message = std::move(request.message)](const CallFrame& frame) mutable {
               return self->unregister_context_body(frame, std::move(message));
             });
}

asio::awaitable<GrpcEngineService::Outcome<UnregisterResponse>> GrpcEngineService::unregister_context_body(
    const CallFrame& frame, UnregisterRequest request) {
  frame.request(": instance_id={}", common::clipped(request.instance_id()));
  // Engine first (its workers drain), then the tensors; see instance_cleanup.h.
  InstanceCleanup cleanup = co_await cleanup_instance(engine_, registry_, request.instance_id());
  // Logged before the engine's result is looked at, so released tensors are reported even when the
  // engine's part failed and the client gets an error.
  if (cleanup.tensors_released > 0) {
    NIMBRA_INFO("Dropped {} CUDA tensors for instance {}", cleanup.tensors_released,
                common::clipped(request.instance_id()));
  }
  if (!cleanup.engine) co_return std::unexpected(map_engine_error(cleanup.engine.error()));
  UnregisterResponse reply;
  *reply.mutable_status() = ok_response_status();
  frame.completed("ok");
  co_return reply;
}

}  // namespace nimbra::server::service
