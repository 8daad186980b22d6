// What the command line makes of the storage configuration, and what start-up
// warns about how peers reach the server.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "server/src/http_server/http_server.h"
#include "server/src/lib/run.h"

namespace nimbra::server {
namespace {

// Callers pass only the options; the program name is put in front here, where argv would carry it.
// The vector is taken by value because of that insertion.
cli::Cli parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "nimbo-engine-server");
  auto parsed = cli::parse_command_line(args);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().text);
  return *parsed;
}

// With no options given, absent settings must stay absent rather than turn into empty values. The
// one number checked is the default lock timeout of 120 s.
TEST(StorageConfigFrom, DefaultsKeepOptionalPartsAbsent) {
  const core::StorageConfig config = storage_config_from(parse({}));
  EXPECT_FALSE(config.ssd_cache.has_value());
  EXPECT_FALSE(config.nics.has_value());
  EXPECT_FALSE(config.metaserver_addr.has_value());
  EXPECT_FALSE(config.advertise_addr.has_value());
  EXPECT_TRUE(config.numa_affinity);
  EXPECT_EQ(config.transfer_lock_timeout, std::chrono::seconds(120));
}

// The advertised text is the --addr value with its port, even for an unspecified host such as
// [::], which storage_config_from does not reject.
TEST(StorageConfigFrom, TheAddrIsAdvertisedOnlyWithAMetaServer) {
  const core::StorageConfig config =
      storage_config_from(parse({"--metaserver-addr", "http://meta:9000", "--addr", "[::]:50055"}));
  EXPECT_EQ(config.metaserver_addr, "http://meta:9000");
  EXPECT_EQ(config.advertise_addr, "[::]:50055");
  // --nics alone must not cause an address to be advertised; the MetaServer option decides.
  EXPECT_FALSE(storage_config_from(parse({"--nics", "mlx5_0"})).advertise_addr.has_value());
}

// --ssd-cache-path takes several values, so "/a" and "/b" both belong to it, up to the next
// option.
TEST(StorageConfigFrom, SsdSettingsAndSwitches) {
  const core::StorageConfig config = storage_config_from(
      parse({"--ssd-cache-path", "/a", "/b", "--ssd-cache-shards", "3", "--disable-numa-affinity",
             "--enable-lfu-admission", "--blockwise-alloc", "--transfer-lock-timeout-secs", "30"}));
  ASSERT_TRUE(config.ssd_cache.has_value());
  EXPECT_EQ(config.ssd_cache->paths, (std::vector<std::filesystem::path>{"/a", "/b"}));
  EXPECT_EQ(config.ssd_cache->shards_per_path, 3u);
  // The option is phrased as a negative, so giving it must turn the field to false.
  EXPECT_FALSE(config.numa_affinity);
  EXPECT_TRUE(config.enable_lfu_admission);
  EXPECT_TRUE(config.blockwise_alloc);
  EXPECT_EQ(config.transfer_lock_timeout, std::chrono::seconds(30));
}

// The option counts seconds in 64 unsigned bits, while the configuration holds signed nanoseconds,
// so large values cannot be represented and must stop at the maximum instead of wrapping.
TEST(StorageConfigFrom, TheTransferLockTimeoutSaturatesAtTheLargestDuration) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  constexpr nanoseconds kMax = nanoseconds::max();
  // nanoseconds::max() is 9223372036.854775807 s: the last whole second that
  // fits is 9223372036.
  struct Case {
    std::string_view secs;
    nanoseconds expected;
  };
  // The boundary lies between two neighbours: 9223372036 s is 9223372036000000000 ns and still
  // fits, while 9223372037 s would be 9223372037000000000 ns, above the maximum of
  // 9223372036854775807.
  const Case cases[] = {
      {"0", seconds(0)},
      {"1", seconds(1)},
      {"9223372036", seconds(9'223'372'036)},
      {"9223372037", kMax},
      {"10000000000", kMax},
      {"9223372036854775807", kMax},   // INT64_MAX
      {"9223372036854775808", kMax},   // INT64_MAX + 1: negative as a signed count
      {"18446744073709551615", kMax},  // UINT64_MAX
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(storage_config_from(parse({"--transfer-lock-timeout-secs", c.secs})).transfer_lock_timeout,
              c.expected);
  }
}

// Compares the complete list for each command line, so wording, order and the absence of further
// warnings are all checked.
TEST(CrossNodeWarnings, AnAddressOtherHostsCannotDialIsNamed) {
  constexpr std::string_view kMeta = "http://meta:9000";
  // The host appears alone first and then with its port, as it would be registered.
  const std::string unspecified_v4 =
      "P2P: --addr is 0.0.0.0: this server registers with the MetaServer as 0.0.0.0:50055, which peers on other "
      "hosts cannot dial; bind a routable address";
  const std::string unspecified_v6 =
      "P2P: --addr is [::]: this server registers with the MetaServer as [::]:50055, which peers on other hosts "
      "cannot dial; bind a routable address";
  struct Case {
    std::vector<std::string_view> args;
    std::vector<std::string> warnings;
  };
  // "[0:0::0]" is another spelling of "[::]" and must give the same text. Where two warnings
  // apply, the one about the option pair comes before the one about the address.
  const Case cases[] = {
      {{"--metaserver-addr", kMeta, "--nics", "mlx5_0", "--addr", "0.0.0.0:50055"}, {unspecified_v4}},
      {{"--metaserver-addr", kMeta, "--nics", "mlx5_0", "--addr", "[::]:50055"}, {unspecified_v6}},
      {{"--metaserver-addr", kMeta, "--nics", "mlx5_0", "--addr", "[0:0::0]:50055"}, {unspecified_v6}},
      {{"--metaserver-addr", kMeta, "--nics", "mlx5_0", "--addr", "127.0.0.2:50055"},
       {"P2P: --addr is 127.0.0.2, other nodes may not be able to reach this server"}},
      {{"--metaserver-addr", kMeta, "--nics", "mlx5_0", "--addr", "[::1]:50055"},
       {"P2P: --addr is [::1], other nodes may not be able to reach this server"}},
      {{"--metaserver-addr", kMeta, "--nics", "mlx5_0", "--addr", "10.0.0.7:50055"}, {}},
      {{"--metaserver-addr", kMeta, "--addr", "0.0.0.0:50055"},
       {"--metaserver-addr and --nics should be set together (got metaserver=true, nics=false)", unspecified_v4}},
      // Nothing is registered without a MetaServer.
      {{"--nics", "mlx5_0", "--addr", "0.0.0.0:50055"},
       {"--metaserver-addr and --nics should be set together (got metaserver=false, nics=true)"}},
      {{"--addr", "0.0.0.0:50055"}, {}},
  };
  for (const Case& c : cases) {
    // The cases have no names, so a failure is identified by its joined arguments.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(cross_node_warnings(parse(c.args)), c.warnings);
  }
}

// Covers is_loopback of the HTTP server, which is separate from the loopback test inside
// cross_node_warnings.
TEST(HttpServer, LoopbackAddresses) {
  struct Case {
    std::string_view address;
    bool loopback;
  };
  // Every 127.x.x.x address counts, whatever the port. The unspecified addresses do not, since
  // they listen on all interfaces and not just on loopback.
  const Case cases[] = {{"127.0.0.1:9091", true}, {"127.8.9.1:1", true}, {"[::1]:9091", true},
                        {"0.0.0.0:9091", false}, {"[::]:9091", false},   {"10.0.0.1:80", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto addr = cli::parse_socket_address(c.address);
    // An assertion that ends the test, because the next line dereferences the parsed address.
    ASSERT_TRUE(addr.has_value());
    EXPECT_EQ(http_server::is_loopback(*addr), c.loopback);
  }
}

}  // namespace
}  // namespace nimbra::server
