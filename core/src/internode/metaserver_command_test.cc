/*
 * Exercises assemble_batch over a real bounded channel. Each table row passes its first command
 * directly and queues the rest, then compares both maps of the resulting batch and checks that the
 * queue was drained. A separate test puts a Shutdown in the queue and checks that the command
 * behind it can still be received.
 */
#include "core/src/internode/metaserver_command.h"

#include <gtest/gtest.h>

namespace nimbra::core::internode {
namespace {

Hash h(std::uint8_t b) { return Hash{b}; }
InsertHashes ins(std::string ns, std::vector<Hash> hashes) { return InsertHashes{{{std::move(ns), std::move(hashes)}}}; }
RemoveHashes rem(std::string ns, std::vector<Hash> hashes) { return RemoveHashes{{{std::move(ns), std::move(hashes)}}}; }

// Moves each command into the vector. A braced initializer list would copy its elements instead.
template <class... C>
std::vector<MetaServerCommand> commands(C... c) {
  std::vector<MetaServerCommand> out;
  (out.emplace_back(std::move(c)), ...);
  return out;
}

// Sorted by hash so that rows can name the expected content of netted batches.
PendingMap sorted(PendingMap m) {
  // After netting, the order within a namespace comes from iterating an unordered_map and is
  // unspecified. The namespaces themselves are already ordered by the map.
  for (auto& [ns, hashes] : m) std::sort(hashes.begin(), hashes.end());
  return m;
}

TEST(AssembleBatch, NetsOnlyWhenBothKindsOccur) {
  struct Row {
    const char* name;
    std::vector<MetaServerCommand> commands;
    PendingMap inserts;
    PendingMap removes;
    bool keep_order;  // compare without sorting (one kind only)
  };
  std::vector<Row> rows;
  rows.push_back(Row{"inserts keep order and duplicates",
                  commands(ins("A", {h(2), h(1)}), ins("A", {h(1)}), ins("B", {h(3)})),
                  {{"A", {h(2), h(1), h(1)}}, {"B", {h(3)}}},
                  {},
                  true});
  rows.push_back(Row{"removes keep order", commands(rem("A", {h(5), h(4)}), rem("A", {h(5)})), {}, {{"A", {h(5), h(4), h(5)}}}, true});
  // The pair does not cancel out: the hash still ends up in removes, so a withdrawal is sent even
  // though the insert was in the same batch.
  rows.push_back(Row{"insert then remove withdraws", commands(ins("A", {h(1)}), rem("A", {h(1)})), {}, {{"A", {h(1)}}}, false});
  rows.push_back(Row{"remove then insert registers", commands(rem("A", {h(1)}), ins("A", {h(1)})), {{"A", {h(1)}}}, {}, false});
  // The first remove turns the pending A{1,2,2} into two net entries and sets A/2 to false; B/1 is
  // added as false, and the last insert sets A/2 back to true.
  rows.push_back(Row{"the last command per pair decides, duplicates fold",
                  commands(ins("A", {h(1), h(2), h(2)}), rem("A", {h(2)}), rem("B", {h(1)}), ins("A", {h(2)})),
                  {{"A", {h(1), h(2)}}},
                  {{"B", {h(1)}}},
                  false});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [tx, rx] = common::rt::mpsc::channel<MetaServerCommand>(16);
    MetaServerCommand first = std::move(row.commands.front());
    for (std::size_t i = 1; i < row.commands.size(); ++i) ASSERT_TRUE(tx.try_send(std::move(row.commands[i])));
    auto assembled = assemble_batch(std::move(first), rx);
    ASSERT_TRUE(std::holds_alternative<Batch>(assembled));
    Batch& batch = std::get<Batch>(assembled);
    if (row.keep_order) {
      EXPECT_EQ(batch.inserts, row.inserts);
      EXPECT_EQ(batch.removes, row.removes);
    } else {
      EXPECT_EQ(sorted(batch.inserts), sorted(row.inserts));
      EXPECT_EQ(sorted(batch.removes), sorted(row.removes));
    }
    EXPECT_FALSE(rx.try_recv());  // everything queued was taken
  }
}

TEST(AssembleBatch, ShutdownEndsAssemblyAndLeavesLaterCommandsUnread) {
  auto [tx, rx] = common::rt::mpsc::channel<MetaServerCommand>(4);
  auto [ack_tx, ack_rx] = common::rt::oneshot::channel<std::monostate>();
  ASSERT_TRUE(tx.try_send(ShutdownLoop(std::move(ack_tx))));
  ASSERT_TRUE(tx.try_send(ins("B", {h(2)})));
  // The insert for A never enters the channel, so the queue holds the Shutdown first and the
  // insert for B second.
  auto assembled = assemble_batch(ins("A", {h(1)}), rx);
  EXPECT_TRUE(std::holds_alternative<ShutdownLoop>(assembled));
  auto left = rx.try_recv();
  ASSERT_TRUE(left);
  EXPECT_TRUE(std::holds_alternative<InsertHashes>(*left));
}

}  // namespace
}  // namespace nimbra::core::internode
