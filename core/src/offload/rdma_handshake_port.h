// RdmaHandshakePort: what the engine facade uses of the RDMA transfer engine
// to serve a peer's RdmaHandshake. The transfer engine lives outside this
// module; the server hands in an adapter through NimboEngineSeams.
//
// Contract for implementations:
//  - local_meta_for: the encoded local metadata kept for the client's
//    established connection, or nothing when there is none.
//  - accept: decodes the client's metadata, drops any existing connection to
//    the client, prepares fresh local metadata and completes the handshake;
//    on success the encoded local metadata. A failed completion withdraws the
//    attempt (abort_handshake with the local metadata) before returning, so
//    the client is no longer marked in progress. The failure names the step;
//    its text is the transfer error's display text.
//  - Both may block (queue-pair set-up); the facade calls them on a
//    blocking-pool thread. Both may be called concurrently.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nimbra::core {

struct RdmaHandshakeFailure {
  enum class Step : std::uint8_t {
    kDecode,       // the client's metadata is malformed
    kPrepare,      // get_or_prepare failed
    kInProgress,   // another handshake with the client is in progress
    kEstablished,  // another path connected the client in between
    kComplete,     // complete_handshake failed (the attempt was withdrawn)
  };
  Step step;
  std::string text;
};

class RdmaHandshakePort {
 public:
  virtual ~RdmaHandshakePort() = default;
  virtual std::optional<std::vector<std::uint8_t>> local_meta_for(const std::string& client) = 0;
  virtual std::expected<std::vector<std::uint8_t>, RdmaHandshakeFailure> accept(
      const std::string& client, std::span<const std::uint8_t> client_meta) = 0;
};

}  // namespace nimbra::core
