/*
 * Folds queued registrations and withdrawals into one Batch of two per-namespace maps.
 * assemble_batch appends to those maps while a single kind has arrived. The first command of the
 * other kind moves everything pending into a NetMap, and later commands then write straight into
 * it. At the end the net is split back into the two maps, so the result has the same shape either
 * way.
 */
#include "core/src/internode/metaserver_command.h"

namespace nimbra::core::internode {

void append_groups(PendingMap& pending, HashGroups groups) {
  for (auto& [namespace_, hashes] : groups) {
    std::vector<Hash>& list = pending[namespace_];
    if (list.empty()) {
      list = std::move(hashes);
    } else {
      list.insert(list.end(), std::make_move_iterator(hashes.begin()), std::make_move_iterator(hashes.end()));
    }
  }
}

void insert_groups_into_net(NetMap& net, HashGroups groups, bool flag) {
  for (auto& [namespace_, hashes] : groups) {
    // Overwriting is what makes the last command win: a plain insert would keep the flag of the
    // first one.
    for (Hash& hash : hashes) net.insert_or_assign(common::BlockKey{namespace_, std::move(hash)}, flag);
  }
}

void insert_map_into_net(NetMap& net, PendingMap& pending, bool flag) {
  for (auto& [namespace_, hashes] : pending) {
    for (Hash& hash : hashes) net.insert_or_assign(common::BlockKey{namespace_, std::move(hash)}, flag);
  }
  // The hashes were moved out, so what remains are hollow entries. assemble_batch refills this
  // same map from the net and would otherwise hand them on.
  pending.clear();
}

NetMap build_net(PendingMap& pending_inserts, PendingMap& pending_removes) {
  NetMap net;
  insert_map_into_net(net, pending_inserts, true);
  insert_map_into_net(net, pending_removes, false);
  return net;
}

std::size_t hash_count(const PendingMap& pending) {
  std::size_t n = 0;
  for (const auto& [namespace_, hashes] : pending) n += hashes.size();
  return n;
}

std::size_t hash_count(const HashGroups& groups) {
  std::size_t n = 0;
  for (const auto& [namespace_, hashes] : groups) n += hashes.size();
  return n;
}

std::variant<Batch, ShutdownLoop> assemble_batch(MetaServerCommand first, CommandReceiver& commands) {
  Batch batch;
  std::optional<NetMap> net;
  bool inserts_seen = false;
  bool removes_seen = false;
  std::optional<MetaServerCommand> next(std::move(first));
  while (next) {
    if (auto* insert = std::get_if<InsertHashes>(&*next)) {
      if (removes_seen) {
        if (!net) net = build_net(batch.inserts, batch.removes);
        insert_groups_into_net(*net, std::move(insert->groups), true);
      } else {
        append_groups(batch.inserts, std::move(insert->groups));
      }
      inserts_seen = true;
    } else if (auto* remove = std::get_if<RemoveHashes>(&*next)) {
      if (inserts_seen) {
        if (!net) net = build_net(batch.inserts, batch.removes);
        insert_groups_into_net(*net, std::move(remove->groups), false);
      } else {
        append_groups(batch.removes, std::move(remove->groups));
      }
      removes_seen = true;
    } else {
      return std::move(std::get<ShutdownLoop>(*next));
    }
    auto more = commands.try_recv();
    if (more) {
      next.emplace(std::move(*more));
    } else {
      next.reset();  // empty or closed
    }
  }
  if (net) {
    while (!net->empty()) {
      // extract gives a mutable key, so the hash can be moved out instead of copied. For example,
      // insert A{1,2} followed by remove A{2} leaves 1 as true and 2 as false, which becomes
      // inserts A{1} and removes A{2}.
      auto node = net->extract(net->begin());
      PendingMap& target = node.mapped() ? batch.inserts : batch.removes;
      target[node.key().namespace_].push_back(std::move(node.key().hash));
    }
  }
  return batch;
}

}  // namespace nimbra::core::internode
