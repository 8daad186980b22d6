/*
 * Exercises the engine's in-memory state without a NIC or any verbs: a peer's regions go into
 * PerNicState and are looked up by address range, and NumaRoundRobin is asked for NICs in a fixed
 * order. Each test builds its own objects, but within a test the calls depend on the ones before
 * them.
 */
#include "transfer/src/rc_backend/state.h"

#include <gtest/gtest.h>

namespace nimbra::transfer {
namespace {

TEST(RemoteRegions, LookupNeedsTheWholeRangeInsideOneRegion) {
  PerNicState nic;
  // Listed out of start order on purpose. The entry {0x3000, 0x1000, 3} covers 0x3000 up to but
  // excluding 0x4000.
  const RegisteredMemoryRegion regions[] = {{0x3000, 0x1000, 3}, {0x1000, 0x1000, 1}, {0x2000, 0x1000, 2}};
  ASSERT_TRUE(nic.cache_remote_memory("peer", regions).has_value());
  struct Row {
    const char* name;
    std::string peer;
    std::uint64_t addr, len;
    std::optional<std::uint32_t> want;
  };
  // 0x3FF0 + 0x10 ends exactly at 0x4000 and matches, while 0x11 is one byte too long. 0x1FF0 +
  // 0x20 reaches 0x2010, where another rkey applies.
  const Row rows[] = {
      {"inside the first", "peer", 0x1000, 0x1000, 1},
      {"inside the last", "peer", 0x3FF0, 0x10, 3},
      {"across two touching regions", "peer", 0x1FF0, 0x20, std::nullopt},
      {"below every region", "peer", 0x0, 0x10, std::nullopt},
      {"past the end", "peer", 0x3FF0, 0x11, std::nullopt},
      {"address wraps", "peer", UINT64_MAX - 4, 8, std::nullopt},
      {"another peer's key", "other", 0x1000, 0x10, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(nic.find_remote_rkey(row.peer, row.addr, row.len), row.want);
  }
  Graveyard graveyard;
  nic.cleanup_connection("peer", graveyard);
  EXPECT_EQ(nic.find_remote_rkey("peer", 0x1000, 0x10), std::nullopt);
}

TEST(RemoteRegions, AFailedCacheStoresNothing) {
  PerNicState nic;
  const RegisteredMemoryRegion good[] = {{0x1000, 0x1000, 1}};
  ASSERT_TRUE(nic.cache_remote_memory("peer", good).has_value());
  // The first region ends at 0x9000, past the second one's start at 0x8800.
  const RegisteredMemoryRegion bad[] = {{0x8000, 0x1000, 8}, {0x8800, 0x1000, 9}};
  auto r = nic.cache_remote_memory("peer", bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display_text(), "backend error: handshake response contains overlapping memory regions");
  EXPECT_EQ(nic.find_remote_rkey("peer", 0x1000, 0x10), 1u) << "the earlier list stays";
}

TEST(NumaRoundRobin, NicsOfTheDescriptorsNodeElseTheGlobalCursor) {
  NumaRoundRobin rr;
  rr.all_nics = {0, 1, 2};
  rr.by_numa[0].nics = {0, 2};
  rr.by_numa[1].nics = {1};
  rr.single_numa = false;
  EXPECT_EQ(rr.pick(1), 1u);
  EXPECT_EQ(rr.pick(1), 1u);
  EXPECT_EQ(rr.pick(0), 0u);
  EXPECT_EQ(rr.pick(0), 2u);
  EXPECT_EQ(rr.pick(0), 0u);
  // The picks on nodes 0 and 1 moved only their own cursors, so the global one still starts at 0.
  EXPECT_EQ(rr.pick(-1), 0u);  // unknown page: the global cursor
  EXPECT_EQ(rr.pick(7), 1u);   // a node without NICs: the global cursor
  EXPECT_EQ(rr.pick_global(), 2u);
}

}  // namespace
}  // namespace nimbra::transfer
