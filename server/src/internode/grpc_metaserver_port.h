// The MetaServer registration client's port over gRPC: the calls of
// nimbra.MetaServer made by proto's meta_server_client, and the factory the
// storage engine uses to build the client.
//
// Every call carries the caller's time limit, enforced on this side (the
// call's stream is cancelled when it passes). connect() opens a new,
// unshared connection on a blocking-pool thread; query_prefix_blocks() runs
// on one lazily connected channel made when the port is made.
//
// Thread safety: the port may be used from any task; a connection by one
// task at a time.
#pragma once

#include <memory>
#include <string>

#include "common/src/error/result.h"
#include "core/src/internode/metaserver_client.h"
#include "core/src/internode/metaserver_port.h"
#include "core/src/internode/registration_loop.h"

namespace nimbra::server::internode {

// A port to the MetaServer at `address` (a URI such as
// "http://10.0.0.5:50056"); fails when the address is not a valid URI.
[[nodiscard]] common::TextResult<std::shared_ptr<core::internode::MetaServerPort>> make_grpc_metaserver_port(
    const std::string& address);

// The storage engine's MetaServer client factory: a registration client over
// the gRPC port, its loop on the calling thread's runtime. Fails with a
// clear text for an address that is not a valid URI and for a queue depth of
// 0.
core::MetaServerClientFactory grpc_metaserver_client_factory(
    core::internode::MetaServerTimeouts timeouts = {});

}  // namespace nimbra::server::internode
