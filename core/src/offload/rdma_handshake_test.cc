// The engine's serving side of a peer's RdmaHandshake over a stand-in port:
// which port call an empty and a non-empty request make, and the text of
// every failure step.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/src/offload/engine_for_test.h"
#include "core/src/offload/nimbo_engine.h"

namespace nimbra::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Failure = RdmaHandshakeFailure;
using testing_support::EngineHarness;

// Stands in for the real transfer engine so that a NIC can be configured without RDMA hardware.
// Registering and unregistering memory succeed at once and there are no queue pairs, since
// handshakes go through the port and not through this engine.
struct IdleRdmaEngine final : RdmaTransferEngine {
  common::TextStatus register_memory(std::span<const PinnedAllocator::MemoryRegion>) override { return {}; }
  common::TextStatus unregister_memory(std::span<const std::uint64_t>) override { return {}; }
  std::uint64_t num_qps() const override { return 0; }
};

// Logs each call as text and replies with whatever the current row has put into `local` and
// `answer`, so one engine can serve every row of the table.
struct ScriptedPort final : RdmaHandshakePort {
  std::optional<Bytes> local;
  std::expected<Bytes, Failure> answer = Bytes{};
  std::vector<std::string> calls;

  std::optional<Bytes> local_meta_for(const std::string& client) override {
    calls.push_back("local_meta_for " + client);
    return local;
  }
  std::expected<Bytes, Failure> accept(const std::string& client, std::span<const std::uint8_t> meta) override {
    // Only the length of the metadata is logged, not its bytes: the request {9, 9} shows up as
    // "accept p 2".
    calls.push_back(fmt::format("accept {} {}", client, meta.size()));
    return answer;
  }
};

// Folds a result into one string that a row can state as a literal. An error is its bare text; a
// success gets the prefix "ok ", so {1, 2} becomes "ok 1,2" and an empty success becomes "ok "
// with its trailing blank.
std::string outcome(const common::TextResult<Bytes>& result) {
  if (!result) return result.error();
  return fmt::format("ok {}", fmt::join(*result, ","));
}

TEST(RdmaHandshakeTest, EmptyRequestsLookUpAndOthersAcceptThroughThePort) {
  auto port = std::make_shared<ScriptedPort>();
  NimboEngineSeams seams;
  seams.storage.rdma.create_engine = [](std::span<const std::string>, std::uint64_t)
      -> common::TextResult<std::shared_ptr<RdmaTransferEngine>> { return std::make_shared<IdleRdmaEngine>(); };
  // The lambda holds a shared pointer to the same port the test keeps, so the rows can still
  // script it after the seams have been moved into the harness.
  seams.rdma_handshake = [port](const std::shared_ptr<RdmaTransport>&) { return port; };
  StorageConfig config;
  config.nics = std::vector<std::string>{"fake0"};
  EngineHarness harness;
  ASSERT_TRUE(harness.build(config, std::move(seams)));
  ASSERT_TRUE(harness.engine->rdma_configured());

  struct Row {
    const char* name;
    Bytes request;
    std::optional<Bytes> local;
    std::expected<Bytes, Failure> answer;
    std::string call;
    std::string want;
  };
  // An empty request for a client that is not connected expects success with no bytes, not an
  // error. The kInProgress and kEstablished rows leave the failure text empty because the expected
  // messages are built from the client name alone.
  const Row rows[] = {
      {"empty, connected", {}, Bytes{1, 2}, Bytes{}, "local_meta_for p", "ok 1,2"},
      {"empty, not connected", {}, std::nullopt, Bytes{}, "local_meta_for p", "ok "},
      {"accepted", {9, 9}, std::nullopt, Bytes{3}, "accept p 2", "ok 3"},
      {"undecodable", {9}, std::nullopt, std::unexpected(Failure{Failure::Step::kDecode, "bad"}), "accept p 1",
       "invalid client handshake metadata: bad"},
      {"prepare failed", {9}, std::nullopt, std::unexpected(Failure{Failure::Step::kPrepare, "x"}), "accept p 1",
       "get_or_prepare failed: x"},
      {"in progress", {9}, std::nullopt, std::unexpected(Failure{Failure::Step::kInProgress, ""}), "accept p 1",
       "handshake to p already in progress"},
      {"raced", {9}, std::nullopt, std::unexpected(Failure{Failure::Step::kEstablished, ""}), "accept p 1",
       "handshake to p raced with another connection; retry"},
      {"completion failed", {9}, std::nullopt, std::unexpected(Failure{Failure::Step::kComplete, "y"}),
       "accept p 1", "complete_handshake failed: y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    port->local = row.local;
    port->answer = row.answer;
    // Without this, calls of earlier rows would stay in the list and break the exact comparison
    // below.
    port->calls.clear();
    EXPECT_EQ(outcome(harness.run(harness.engine->rdma_accept_handshake("p", row.request))), row.want);
    // Comparing the whole list also shows that the other port method was not called and that the
    // expected one ran just once.
    EXPECT_EQ(port->calls, std::vector<std::string>{row.call});
  }
}

TEST(RdmaHandshakeTest, WithoutNicsThereIsNoTransport) {
  EngineHarness harness;
  ASSERT_TRUE(harness.build(StorageConfig{}));
  EXPECT_FALSE(harness.engine->rdma_configured());
  EXPECT_EQ(outcome(harness.run(harness.engine->rdma_accept_handshake("p", {1}))), "RDMA transport not configured");
}

}  // namespace
}  // namespace nimbra::core
