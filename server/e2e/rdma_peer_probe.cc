// nimbra_rdma_peer_probe: a stand-in for a peer server that fetches blocks
// from a running nimbo-engine-server, for the end-to-end tests.
//
//   nimbra_rdma_peer_probe --target HOST:PORT --nics A,B --qps N --name NAME
//                          --namespace NS --out FILE HASH_HEX...
//
// With its own TransferEngine on the named NICs it handshakes with the
// server (RdmaHandshake, then the same call with empty metadata), locks the
// blocks (QueryBlocksForTransfer), reads every slot's K and V segments by
// RDMA into its own registered memory, writes those bytes to FILE (blocks in
// reply order, slots in order, K then V), and releases the lock twice
// (ReleaseTransferLock). It prints one JSON line of what it saw and exits 0,
// or prints the failing step on standard error and exits 1.
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/grpcpp.h>

#include "proto/nimbra.grpc.pb.h"
#include "proto/src/rpc/grpc_log.h"
#include "transfer/src/engine/transfer_engine.h"

namespace {

using nimbra::transfer::HandshakeMetadata;
using nimbra::transfer::TransferEngine;

struct Args {
  std::string target;
  std::vector<std::string> nics;
  std::size_t qps = 2;
  std::string name = "peer-probe";
  std::string namespace_;
  std::string out;
  std::vector<std::string> hashes;  // raw bytes
};

[[noreturn]] void fail(std::string_view step, std::string_view detail) {
  std::fprintf(stderr, "%s failed: %.*s\n", std::string(step).c_str(), static_cast<int>(detail.size()),
               detail.data());
  std::exit(1);
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

std::string unhex(std::string_view text) {
  if (text.size() % 2 != 0) fail("arguments", fmt::format("odd hex length: {}", text));
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

Args parse(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("arguments", fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--target") {
      args.target = value();
    } else if (arg == "--nics") {
      args.nics = split(value(), ',');
    } else if (arg == "--qps") {
      args.qps = std::stoul(value());
    } else if (arg == "--name") {
      args.name = value();
    } else if (arg == "--namespace") {
      args.namespace_ = value();
    } else if (arg == "--out") {
      args.out = value();
    } else {
      args.hashes.push_back(unhex(arg));
    }
  }
  return args;
}

std::string status_text(const grpc::Status& status) {
  return fmt::format("code={} message={}", static_cast<int>(status.error_code()), status.error_message());
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  auto created = TransferEngine::create(args.nics, args.qps);
  if (!created) fail("TransferEngine::create", created.error().display_text());
  std::shared_ptr<TransferEngine> engine = std::move(*created);
  nimbra::proto::install_grpc_log();  // the engine installed the logger
  auto stub = nimbra::Engine::NewStub(grpc::CreateChannel(args.target, grpc::InsecureChannelCredentials()));
  auto context = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return c;
  };

  // Handshake: our metadata for theirs.
  auto prepared = engine->get_or_prepare(args.target);
  if (!prepared) fail("get_or_prepare", prepared.error().display_text());
  auto* attempt = std::get_if<nimbra::transfer::NeedsHandshake>(&*prepared);
  if (attempt == nullptr) fail("get_or_prepare", "no handshake needed on a fresh engine");
  nimbra::RdmaHandshakeRequest handshake;
  handshake.set_requester_id(args.name);
  handshake.set_handshake_metadata(attempt->local().to_bytes());
  nimbra::RdmaHandshakeResponse handshake_reply;
  if (auto s = stub->RdmaHandshake(context().get(), handshake, &handshake_reply); !s.ok()) {
    fail("RdmaHandshake", status_text(s));
  }
  auto remote = HandshakeMetadata::from_bytes(std::string_view(handshake_reply.handshake_metadata()));
  if (!remote) fail("decoding the server's metadata", remote.error().display_text());
  if (auto done = attempt->complete(*remote); !done) fail("complete_handshake", done.error().display_text());

  // An empty request asks for the metadata of the connection just made.
  nimbra::RdmaHandshakeRequest empty;
  empty.set_requester_id(args.name);
  nimbra::RdmaHandshakeResponse empty_reply;
  if (auto s = stub->RdmaHandshake(context().get(), empty, &empty_reply); !s.ok()) {
    fail("empty RdmaHandshake", status_text(s));
  }
  const bool empty_matches = empty_reply.handshake_metadata() == handshake_reply.handshake_metadata();

  // Lock the blocks.
  nimbra::QueryBlocksForTransferRequest query;
  query.set_namespace_(args.namespace_);
  for (const std::string& hash : args.hashes) query.add_block_hashes(hash);
  query.set_requester_id(args.name);
  nimbra::QueryBlocksForTransferResponse locked;
  if (auto s = stub->QueryBlocksForTransfer(context().get(), query, &locked); !s.ok()) {
    fail("QueryBlocksForTransfer", status_text(s));
  }

  // Read every segment into registered memory, in reply order.
  std::vector<nimbra::transfer::TransferDesc> descs;
  std::uint64_t total = 0;
  std::vector<std::uint32_t> nodes;
  std::vector<std::string> found;
  for (const auto& block : locked.blocks()) {
    found.push_back(hex(block.block_hash()));
    for (const auto& slot : block.slots()) {
      nodes.push_back(slot.numa_node());
      descs.push_back({total, slot.k_ptr(), slot.k_size()});
      total += slot.k_size();
      if (slot.v_size() > 0) {
        descs.push_back({total, slot.v_ptr(), slot.v_size()});
        total += slot.v_size();
      }
    }
  }
  std::uint64_t read_bytes = 0;
  if (total > 0) {
    void* memory = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) fail("mmap", std::strerror(errno));
    const auto base = reinterpret_cast<std::uint64_t>(memory);
    const nimbra::transfer::HostRegion region{base, total};
    if (auto r = engine->register_memory(std::span(&region, 1)); !r) fail("register_memory", r.error().display_text());
    for (auto& desc : descs) desc.local_addr += base;
    auto receivers = engine->batch_transfer_async(nimbra::transfer::TransferOp::kRead, args.target, descs);
    if (!receivers) fail("batch_transfer_async", receivers.error().display_text());
    for (auto& receiver : *receivers) {
      auto reply = receiver.recv_blocking_for(std::chrono::seconds(60));
      if (!reply) fail("RDMA read", "no reply");
      if (!*reply) fail("RDMA read", reply->error().display_text());
      read_bytes += **reply;
    }
    std::ofstream(args.out, std::ios::binary).write(static_cast<const char*>(memory), static_cast<std::streamsize>(total));
  } else {
    std::ofstream(args.out, std::ios::binary);
  }

  // Release the lock; a second release finds nothing.
  nimbra::ReleaseTransferLockRequest release;
  release.set_transfer_session_id(locked.transfer_session_id());
  nimbra::ReleaseTransferLockResponse released, released_again;
  if (auto s = stub->ReleaseTransferLock(context().get(), release, &released); !s.ok()) {
    fail("ReleaseTransferLock", status_text(s));
  }
  if (auto s = stub->ReleaseTransferLock(context().get(), release, &released_again); !s.ok()) {
    fail("second ReleaseTransferLock", status_text(s));
  }

  std::vector<std::string> quoted;
  for (const std::string& h : found) quoted.push_back(fmt::format("\"{}\"", h));
  fmt::print(
      "{{\"empty_handshake_matches\": {}, \"found\": [{}], \"session\": \"{}\", \"lock_timeout_secs\": {}, "
      "\"numa_nodes\": [{}], \"read_bytes\": {}, \"released\": {}, \"released_again\": {}, \"qps\": {}}}\n",
      empty_matches, fmt::join(quoted, ", "), locked.transfer_session_id(), locked.lock_timeout_secs(),
      fmt::join(nodes, ", "), read_bytes, released.released_blocks(), released_again.released_blocks(),
      engine->num_qps());
  std::fflush(stdout);
  return 0;
}
