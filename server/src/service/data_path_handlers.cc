// Save, QueryPrefetch, Load and Release: the hot path of an inference engine.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>
#include <variant>
#include <vector>

#include "common/src/logging/logging.h"
#include "common/src/text/client_text.h"
#include "core/src/offload/nimbo_engine.h"
#include "server/src/service/service_call.h"

namespace nimbra::server::service {
namespace {

constexpr std::string_view kLogTarget = kServiceLogTarget;

// Copies the bytes as they are, so the hash stays valid after the protobuf message is gone. No
// length is checked here.
core::BlockHash to_block_hash(const std::string& bytes) { return core::BlockHash(bytes.begin(), bytes.end()); }

std::vector<std::int32_t> to_ids(const google::protobuf::RepeatedField<std::int32_t>& ids) {
  return std::vector<std::int32_t>(ids.begin(), ids.end());
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

// ---- Save ----------------------------------------------------------------------

void GrpcEngineService::save(proto::Request<SaveRequest> request, proto::Done<SaveResponse> done) {
  // The body is a coroutine that can still be suspended after this function has returned. The
  // closure therefore owns the message and a shared reference to the service, and it is mutable so
  // that the message can be moved on into the body.
  spawn_call(CallFrame("save"), std::move(done),
             [self = shared_from_this(), message = std::move(request.message)](const CallFrame& frame) mutable {
               return self->save_body(frame, std::move(message));
             });
}

// Yields a node only if tp_rank is 0, the engine reports a tp size of 1, the shard's nodes can be
// read and the session registry offers a hint. Any other outcome is nullopt, lookup errors
// included, so a save goes on without a hint instead of failing. With a tp size of 2, rank 1
// leaves at the first line before any engine call, and rank 0 leaves at the size test.
std::optional<common::numa::NumaNode> GrpcEngineService::save_numa_hint(const SaveRequest& request) const {
  if (request.tp_rank() != 0) return std::nullopt;
  auto tp_size = engine_->instance_tp_size(request.instance_id());
  if (!tp_size) {
    NIMBRA_DEBUG("save NUMA hint skipped: instance={} tp_rank={} could not read instance topology: {}",
                 common::clipped(request.instance_id()), request.tp_rank(), tp_size.error().display_text());
    return std::nullopt;
  }
  if (*tp_size != 1) return std::nullopt;
  // The literal 0 is the tp_rank, which the first check has already fixed.
  auto nodes = engine_->registered_numa_nodes_for_save_group(request.instance_id(), 0, request.pp_rank());
  if (!nodes) {
    NIMBRA_DEBUG("save NUMA hint skipped: instance={} tp_rank={} pp_rank={} could not read shard NUMA nodes: {}",
                 common::clipped(request.instance_id()), request.tp_rank(), request.pp_rank(),
                 nodes.error().display_text());
    return std::nullopt;
  }
  auto hint = sessions_->next_save_numa_hint(request.instance_id(), request.tp_rank(), request.pp_rank(), *nodes);
  if (!hint) return std::nullopt;
  NIMBRA_DEBUG("save NUMA hint selected: instance={} tp_rank={} pp_rank={} session_tp_size={} candidates={} hint={}",
               common::clipped(request.instance_id()), request.tp_rank(), request.pp_rank(), hint->session_tp_size,
               common::numa::debug_string(std::span<const common::numa::NumaNode>(*nodes)),
               common::numa::to_string(hint->node));
  // Only the node goes back to the caller; session_tp_size serves the log line alone.
  return hint->node;
}

// Checks the whole request first, then converts it to the engine's types and awaits the save. A
// refused request reaches neither the NUMA lookup nor the engine. The body does not call finish();
// a failure is simply returned as a status.
asio::awaitable<GrpcEngineService::Outcome<SaveResponse>> GrpcEngineService::save_body(const CallFrame& frame,
                                                                                       SaveRequest request) {
  // Totals over all layers, used only in the log lines: layers with 3 and 5 block ids give
  // blocks=8.
  std::size_t blocks = 0;
  std::size_t hashes = 0;
  for (const SaveLayer& layer : request.saves()) {
    blocks += static_cast<std::size_t>(layer.block_ids_size());
    hashes += static_cast<std::size_t>(layer.block_hashes_size());
  }
  if (request.device_id() < 0) {
    co_return std::unexpected(invalid_argument(fmt::format("device_id {} must be >= 0", request.device_id())));
  }
  // The counts are compared layer by layer, because totals could hide a mismatch: 2 ids with 3
  // hashes in one layer and 3 ids with 2 hashes in the next both add up to 5, yet the first layer
  // is refused. A layer with no ids and no hashes passes.
  for (const SaveLayer& layer : request.saves()) {
    if (layer.block_ids_size() != layer.block_hashes_size()) {
      co_return std::unexpected(invalid_argument(
          fmt::format("block_ids length {} does not match block_hashes {} for layer {}", layer.block_ids_size(),
                      layer.block_hashes_size(), common::clipped(layer.layer_name()))));
    }
  }
  frame.request(": instance_id={} tp_rank={} pp_rank={} device_id={} layers={} blocks={} hashes={}",
                common::clipped(request.instance_id()), request.tp_rank(), request.pp_rank(), request.device_id(),
                request.saves_size(), blocks, hashes);
  std::optional<common::numa::NumaNode> hint = save_numa_hint(request);

  std::vector<core::LayerSave> layers;
  layers.reserve(request.saves_size());
  for (SaveLayer& layer : *request.mutable_saves()) {
    core::LayerSave save;
    // The name is moved out of the message, so layer_name() must not be read from the request
    // after this point. The ids and hashes are copied and remain in the message.
    save.layer_name = std::move(*layer.mutable_layer_name());
    save.block_ids = to_ids(layer.block_ids());
    save.block_hashes.reserve(layer.block_hashes_size());
    for (const std::string& hash : layer.block_hashes()) save.block_hashes.push_back(to_block_hash(hash));
    layers.push_back(std::move(save));
  }
  // The request is a by-value parameter and so lives in the coroutine's frame, which keeps
  // arguments that refer to it valid while the save is suspended. A missing hint is passed on as
  // it is.
  auto saved = co_await engine_->batch_save_kv_blocks_from_ipc_with_numa_hint(
      request.instance_id(), request.tp_rank(), request.pp_rank(), request.device_id(), std::move(layers), hint);
  if (!saved) co_return std::unexpected(map_engine_error(saved.error()));
  SaveResponse reply;
  *reply.mutable_status() = ok_response_status();
  // Moving the names out did not shorten the list, so saves_size() still gives the number of
  // layers received.
  frame.completed("ok layers={} blocks={} hashes={}", request.saves_size(), blocks, hashes);
  co_return reply;
}

// ---- QueryPrefetch -----------------------------------------------------------------

void GrpcEngineService::query_prefetch(proto::Request<QueryRequest> request, proto::Done<QueryResponse> done) {
  spawn_call(CallFrame("query_prefetch"), std::move(done),
             [self = shared_from_this(), message = std::move(request.message)](const CallFrame& frame) mutable {
               return self->query_prefetch_body(frame, std::move(message));
             });
}

// Answers either loading, or ready with a hit count and, when that count is above zero, a lease on
// the hit blocks. The lease travels as a byte string, the form that load_body() and release_body()
// parse back into an id.
asio::awaitable<GrpcEngineService::Outcome<QueryResponse>> GrpcEngineService::query_prefetch_body(
    const CallFrame& frame, QueryRequest request) {
  // This check comes before the request line is written, so a call without a req_id leaves no such
  // line and never reaches the engine.
  if (request.req_id().empty()) co_return std::unexpected(invalid_argument("req_id must not be empty"));
  frame.request(": instance_id={} block_hashes={}", common::clipped(request.instance_id()),
                request.block_hashes_size());
  auto instance = engine_->get_instance(request.instance_id());
  if (!instance) co_return std::unexpected(map_engine_error(instance.error()));

  // The engine reads the request's own hash bytes (the request outlives the
  // await); no copy of the list is made.
  std::vector<core::BlockHashView> hashes;
  hashes.reserve(request.block_hashes_size());
  for (const std::string& hash : request.block_hashes()) hashes.push_back(hash_view(hash));
  // The namespace and the layout are taken before instance->reset() below, because that call
  // empties the pointer through which both are read.
  std::string namespace_ = (*instance)->namespace_();
  // Blocks from other servers must be loadable by this instance.
  core::BlockLayoutRef layout = (*instance)->block_layout();
  instance->reset();  // the query does not keep the instance

  auto status = co_await engine_->count_prefix_hit_blocks_with_prefetch(
      std::move(namespace_), std::span<const core::BlockHashView>(hashes), request.req_id(), std::move(layout));
  if (!status) co_return std::unexpected(map_engine_error(status.error()));

  QueryResponse reply;
  if (std::holds_alternative<core::PrefetchLoading>(*status)) {
    // Calling mutable_loading() is enough to mark the field as present, even though nothing is
    // written into it. This path creates no lease and records no hashes, so a client that asks
    // again while blocks are loading does not add to the tracker.
    reply.mutable_loading();
    frame.completed("loading");
    co_return reply;
  }
  core::PrefetchReady& ready = std::get<core::PrefetchReady>(*status);
  // Records the full requested list, hits and misses alike. This happens before the lease is
  // created, so the hashes stay recorded even if that step fails.
  hll_->record_hashes(request.block_hashes());
  // The count is read first because ready.blocks is moved into the lease below, while the number
  // is still needed for the reply.
  const std::uint64_t hit = ready.hit();
  std::string lease;
  // With hit=0 no lease is requested and the reply carries an empty lease string, logged as
  // lease=false. With hit=5 the blocks move into a new lease, and a failure to create it fails the
  // call instead of reporting hits without a lease.
  if (hit > 0) {
    auto created = engine_->create_query_lease(request.instance_id(), std::move(ready.blocks));
    if (!created) co_return std::unexpected(map_engine_error(created.error()));
    lease = created->to_byte_string();
  }
  const bool leased = !lease.empty();
  frame.detail("ready: instance_id={} hit={} missing={} lease={}", common::clipped(request.instance_id()), hit,
               ready.missing, bool_text(leased));
  QueryReady* out = reply.mutable_ready();
  out->set_hit_blocks(hit);
  out->set_lease(std::move(lease));
  frame.completed("ready hit={} lease={}", hit, bool_text(leased));
  co_return reply;
}

// ---- Load ------------------------------------------------------------------------------

void GrpcEngineService::load(proto::Request<LoadRequest> request, proto::Done<LoadResponse> done) {
  // The load path only opens the client's record and queues a task.
  run_call(CallFrame("load"), std::move(done),
           [this, &request](const CallFrame& frame) { return load_body(frame, request.message); });
}

// Runs without suspending, which is why it can work on a borrowed request. An ok reply means that
// the engine accepted the load into its queue, not that the blocks have arrived.
GrpcEngineService::Outcome<LoadResponse> GrpcEngineService::load_body(const CallFrame& frame,
                                                                      const LoadRequest& request) {
  std::size_t blocks = 0;
  for (const LeaseLoad& load : request.loads()) blocks += static_cast<std::size_t>(load.block_ids_size());
  if (request.device_id() < 0) {
    return std::unexpected(invalid_argument(fmt::format("device_id {} must be >= 0", request.device_id())));
  }
  frame.request(": instance_id={} tp_rank={} device_id={} layers={} loads={} blocks={} load_state_shm_len={}",
                common::clipped(request.instance_id()), request.tp_rank(), request.device_id(),
                request.layer_names_size(), request.loads_size(), blocks, request.load_state_shm().size());
  std::vector<core::LeaseLoad> loads;
  loads.reserve(request.loads_size());
  // Every lease is parsed before the engine is called. One malformed lease therefore refuses the
  // whole request, and none of the items ahead of it has been queued.
  for (const LeaseLoad& load : request.loads()) {
    auto lease = core::QueryLeaseId::from_bytes(std::string_view(load.lease()));
    if (!lease) return std::unexpected(invalid_argument(std::move(lease).error()));
    loads.push_back(core::LeaseLoad{*lease, to_ids(load.block_ids())});
  }
  // The names are copied because the request is const here; the copy is then moved into the engine
  // call.
  std::vector<std::string> layer_names(request.layer_names().begin(), request.layer_names().end());
  auto queued = engine_->batch_load_kv_blocks_multi_layer(request.instance_id(), request.tp_rank(),
                                                          request.device_id(), request.load_state_shm(),
                                                          std::move(layer_names), std::move(loads));
  if (!queued) return std::unexpected(map_engine_error(queued.error()));
  LoadResponse reply;
  *reply.mutable_status() = ok_response_status();
  frame.completed("ok layers={} blocks={}", request.layer_names_size(), blocks);
  return reply;
}

// ---- Release ---------------------------------------------------------------------------

void GrpcEngineService::release(proto::Request<ReleaseRequest> request, proto::Done<ReleaseResponse> done) {
  // The lambda holds the request by reference, so it must run before this function returns. The
  // body has no await that could carry it past that point.
  run_call(CallFrame("release"), std::move(done),
           [this, &request](const CallFrame& frame) { return release_body(frame, request.message); });
}

// Tells two failures apart: bytes that do not parse as a lease id give invalid_argument, while a
// well-formed id that the engine does not release gives failed_precondition.
GrpcEngineService::Outcome<ReleaseResponse> GrpcEngineService::release_body(const CallFrame& frame,
                                                                            const ReleaseRequest& request) {
  // Only the length of the lease is logged, never its bytes.
  frame.request(": lease_len={}", request.lease().size());
  auto lease = core::QueryLeaseId::from_bytes(std::string_view(request.lease()));
  if (!lease) return std::unexpected(invalid_argument(std::move(lease).error()));
  if (!engine_->release_query_lease(*lease)) {
    return std::unexpected(failed_precondition("query lease is unknown or expired"));
  }
  frame.completed("ok lease_len={}", request.lease().size());
  return ReleaseResponse();
}

}  // namespace nimbra::server::service
