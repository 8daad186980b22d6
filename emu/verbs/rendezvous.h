// Where the processes of one host find each other's emulated NICs.
//
// Every process with an open device keeps one record file, <dir>/<pid>.rec,
// rewritten whole (temporary file + rename) whenever its ports, queue pairs
// or memory regions change, so a reader always sees one consistent version.
// A work request finds its responder by reading the record of the process
// that holds the destination QP. Records of processes that are gone (or
// zombies, or a reused pid with another start time) are ignored and removed.
// QP numbers come from <dir>/qpn, a counter under an exclusive file lock, so
// they are unique on the host.
//
// Record text, one item per line (GIDs as 32 hex digits):
//   pid PID START PROBE_ADDR
//   port DEVICE PORT LINK_LAYER LID GID...
//   qp QPN DEVICE PORT PD STATE ACCESS DEST_QPN DGID DLID RQ_PSN SQ_PSN
//   mr RKEY PD IOVA ADDR LEN ACCESS
//
// Thread safety: the functions touch only files and their arguments.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::emu::rdma {

using Gid = std::array<std::uint8_t, 16>;

struct PortRecord {
  std::string device;
  std::uint32_t port = 0;
  std::uint32_t link_layer = 0;
  std::uint32_t lid = 0;
  std::vector<Gid> gids;
};

struct QpRecord {
  std::uint32_t qpn = 0;
  std::string device;
  std::uint32_t port = 0;
  std::uint32_t pd = 0;
  std::uint32_t state = 0;
  std::uint32_t access = 0;
  std::uint32_t dest_qpn = 0;
  Gid dgid{};
  std::uint32_t dlid = 0;
  std::uint32_t rq_psn = 0;
  std::uint32_t sq_psn = 0;
};

struct MrRecord {
  std::uint32_t rkey = 0;
  std::uint32_t pd = 0;
  std::uint64_t iova = 0;
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
  std::uint32_t access = 0;
};

struct ProcessRecord {
  pid_t pid = 0;
  std::uint64_t start = 0;
  std::uint64_t probe = 0;  // an address in the process that may be read
  std::vector<PortRecord> ports;
  std::vector<QpRecord> qps;
  std::vector<MrRecord> mrs;
};

std::string record_text(const ProcessRecord& record);
std::optional<ProcessRecord> parse_record(std::string_view text);

// The start time of a running, non-zombie process (clock ticks since boot),
// or nothing.
std::optional<std::uint64_t> process_start(pid_t pid);

// Creates the directory (mode 0700) if missing; false with errno on failure.
bool ensure_dir(const std::string& dir);
// Writes the record of this process atomically; false with errno on failure.
bool publish_record(const std::string& dir, const ProcessRecord& record);
void withdraw_record(const std::string& dir, pid_t pid);
// The record of a live process, or nothing.
std::optional<ProcessRecord> read_record(const std::string& dir, pid_t pid);
// Every live process's record; removes the files of dead ones.
std::vector<ProcessRecord> live_records(const std::string& dir);
// The next host-unique QP number (24 bits, never 0 or 1); nothing with errno.
std::optional<std::uint32_t> next_host_qpn(const std::string& dir);

std::string gid_hex(const Gid& gid);

}  // namespace nimbra::emu::rdma
