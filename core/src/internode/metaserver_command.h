// The commands of the MetaServer client's queue and the assembly of one
// batch from them by the registration loop.
//
// A batch starts with an Insert or Remove command and takes every command
// already queued, without waiting. While it holds only one kind, every hash
// keeps its arrival order, duplicates included. Once both kinds occur, each
// (namespace, hash) pair is kept once and the command that came last for it
// decides whether it is registered or withdrawn. A Shutdown command ends the
// assembly; its batch is discarded and the commands behind it stay unread.
//
// Thread safety: values; a batch belongs to the loop that assembles it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/src/block/block_key.h"
#include "common/src/runtime/mpsc.h"
#include "common/src/runtime/oneshot.h"
#include "core/src/internode/metaserver_port.h"

namespace nimbra::core::internode {

// (namespace, hashes) groups.
using HashGroups = std::vector<std::pair<std::string, std::vector<Hash>>>;

struct InsertHashes {
  HashGroups groups;
};
struct RemoveHashes {
  HashGroups groups;
};
// Unregister the node session and end the loop; `ack` is signalled once the
// unregistration has been attempted.
struct ShutdownLoop {
  explicit ShutdownLoop(common::rt::oneshot::Sender<std::monostate> a) : ack(std::move(a)) {}
  common::rt::oneshot::Sender<std::monostate> ack;
};

using MetaServerCommand = std::variant<InsertHashes, RemoveHashes, ShutdownLoop>;
using CommandSender = common::rt::mpsc::Sender<MetaServerCommand>;
using CommandReceiver = common::rt::mpsc::Receiver<MetaServerCommand>;

// namespace -> hashes in append order (map order carries no meaning).
using PendingMap = std::map<std::string, std::vector<Hash>>;
// (namespace, hash) -> true for register, false for withdraw.
using NetMap = std::unordered_map<common::BlockKey, bool>;

// Appends each group's hashes to the pending list of its namespace.
void append_groups(PendingMap& pending, HashGroups groups);
// Sets (namespace, hash) to `flag` for every hash of every group.
void insert_groups_into_net(NetMap& net, HashGroups groups, bool flag);
// insert_groups_into_net for every entry of `pending`, consuming it.
void insert_map_into_net(NetMap& net, PendingMap& pending, bool flag);
// A new net from both maps (registrations first), consuming them.
NetMap build_net(PendingMap& pending_inserts, PendingMap& pending_removes);

std::size_t hash_count(const PendingMap& pending);
std::size_t hash_count(const HashGroups& groups);

struct Batch {
  PendingMap inserts;
  PendingMap removes;
};

// Assembles one batch from `first` (Insert or Remove) and every command
// waiting in `commands`. Returns the batch, or the Shutdown command met on
// the way (the batch is then discarded).
std::variant<Batch, ShutdownLoop> assemble_batch(MetaServerCommand first, CommandReceiver& commands);

}  // namespace nimbra::core::internode
