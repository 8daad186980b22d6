/*
 * Holds the process-wide state and the list of emulated devices, both built on first use and kept
 * until exit. Devices come from the configuration, with port addresses derived from the pid, so
 * state must exist before them. Fork handlers hold the state mutex across fork and then give the
 * child an empty state and its own addresses. publish_locked turns the current contexts, queue
 * pairs and memory regions into this process's record, and the find functions map the caller's
 * verbs pointers back to the objects that contain them.
 */
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "emu/verbs/objects.h"

namespace nimbra::emu::rdma {
namespace {

// Read by peers at open to check that they may read this process's memory.
volatile std::uint64_t probe_word = 0x6e696d627261;  // NOLINT: read through process_vm_readv

// Builds ::ffff:a.x.y.z with low24 in network byte order: a = 127 and low24 = 0x0004D2 give
// ::ffff:127.0.4.210.
Gid ipv4_mapped(std::uint8_t a, std::uint32_t low24) {
  Gid g{};
  g[10] = 0xff;
  g[11] = 0xff;
  g[12] = a;
  g[13] = static_cast<std::uint8_t>(low24 >> 16);
  g[14] = static_cast<std::uint8_t>(low24 >> 8);
  g[15] = static_cast<std::uint8_t>(low24);
  return g;
}

Gid link_local(std::uint64_t interface_id) {
  Gid g{};
  g[0] = 0xfe;
  g[1] = 0x80;
  // Highest byte first: i = 0 shifts by 56 and i = 7 by 0.
  for (int i = 0; i < 8; ++i) g[8 + i] = static_cast<std::uint8_t>(interface_id >> (56 - 8 * i));
  return g;
}

// The GIDs and LID of one port, unique to this process, device and port:
// ::ffff:127.x.y.z for port 1 of the first four devices (x.y.z: the pid and
// the device index), fe80::<pid, device, port> for link-local and IB ones.
Port make_port(const DeviceSpec& spec, std::size_t dev, std::uint32_t port, pid_t pid) {
  Port p;
  // Ports are numbered from 1 while the vector starts at 0, so port must lie between 1 and
  // port_active.size().
  p.active = spec.port_active[port - 1];
  const auto upid = static_cast<std::uint32_t>(pid);
  // The pid takes the low 22 bits and the device index modulo 4 the top two. Pid 1234 on device 1
  // gives 0x4004D2, which reads as x.y.z = 64.4.210.
  const std::uint32_t low24 = (upid & 0x3FFFFF) | (static_cast<std::uint32_t>(dev & 3) << 22);
  // Device indexes that are equal modulo 4 share low24, so the first octet tells them apart: it
  // drops by one per port and by four per group of four devices. Device 5, port 2 gets 127 - 1 - 4
  // = 122. This keeps addresses distinct only while a device has at most four ports.
  const auto a = static_cast<std::uint8_t>(127 - (port - 1) - 4 * (dev >> 2));
  // The port fills the lowest byte, the device index the next and the pid the 32 bits above. Pid
  // 1234, device 1, port 2 gives 0x0200000004D20102.
  const std::uint64_t iid = (std::uint64_t{0x02} << 56) | (std::uint64_t{upid} << 16) |
                            ((dev & 0xFF) << 8) | port;
  if (spec.link_layer == IBV_LINK_LAYER_INFINIBAND) {
    // A configured LID applies to port 1 only. Otherwise the result lies between 1 and 0xBFFE,
    // within the InfiniBand unicast range and never 0: pid 1234, device 0, port 1 gives 1 + 19744
    // = 19745. Ports of other link layers skip this and keep the default.
    p.lid = spec.lid && port == 1
                ? *spec.lid
                : static_cast<std::uint16_t>(1 + (upid * 16 + dev * 4 + port - 1) % 0xBFFE);
  }
  // The order of spec.gids becomes the GID index that local_gid looks up through sgid_index, so
  // reordering the list changes which address a queue pair uses.
  for (GidKind kind : spec.gids) {
    GidEntry e{};
    Gid g{};
    switch (kind) {
      case GidKind::kRoceV1: g = ipv4_mapped(a, low24); e.type = IBV_GID_TYPE_ROCE_V1; break;
      case GidKind::kRoceV2: g = ipv4_mapped(a, low24); e.type = IBV_GID_TYPE_ROCE_V2; break;
      case GidKind::kRoceV1LinkLocal: g = link_local(iid); e.type = IBV_GID_TYPE_ROCE_V1; break;
      case GidKind::kRoceV2LinkLocal: g = link_local(iid); e.type = IBV_GID_TYPE_ROCE_V2; break;
      case GidKind::kIb: g = link_local(iid); e.type = IBV_GID_TYPE_IB; break;
      // Leaves g all zero, yet still adds an entry so that later GIDs keep their index.
      case GidKind::kZero: e.type = IBV_GID_TYPE_ROCE_V2; break;
    }
    std::memcpy(e.gid.raw, g.data(), 16);
    p.gids.push_back(e);
  }
  return p;
}

// Taking the array by reference lets sizeof see its full length; longer text is cut and still ends
// in a null byte.
void copy_name(char (&out)[IBV_SYSFS_NAME_MAX], const std::string& text) {
  std::snprintf(out, sizeof(out), "%s", text.c_str());
}

// Lays out the sysfs files that describe where the NICs sit:
//   <root>/devices/pci0000:00/0000:00:01.0/<pci>/{numa_node,max_link_speed,max_link_width}
//   <root>/bus/pci/devices/<pci> -> that directory
//   <root>/class/infiniband/<name>/device -> that directory
void write_sysfs(const std::string& root, const std::vector<Device>& devs) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const Device& d : devs) {
    const fs::path dev_dir = fs::path(root) / "devices/pci0000:00/0000:00:01.0" / d.spec->pci;
    fs::create_directories(dev_dir, ec);
    std::ofstream(dev_dir / "numa_node") << d.spec->numa << "\n";
    std::ofstream(dev_dir / "max_link_speed") << "16.0 GT/s PCIe\n";
    std::ofstream(dev_dir / "max_link_width") << "16\n";
    const fs::path bus = fs::path(root) / "bus/pci/devices";
    fs::create_directories(bus, ec);
    // Creating a symlink fails if the name exists, so a link from an earlier run is removed first.
    fs::remove(bus / d.spec->pci, ec);
    fs::create_directory_symlink(dev_dir, bus / d.spec->pci, ec);
    const fs::path ib = fs::path(root) / "class/infiniband" / d.spec->name;
    fs::create_directories(ib, ec);
    fs::remove(ib / "device", ec);
    fs::create_directory_symlink(dev_dir, ib / "device", ec);
    if (ec) std::fprintf(stderr, "nimbra-emu-rdma: fake sysfs %s: %s\n", root.c_str(), ec.message().c_str());
  }
}

std::vector<Device> build_devices(pid_t pid) {
  const Config& c = config();
  // Sized once and filled in place. Each spec points into the configuration, whose device list
  // must therefore stay where it is.
  std::vector<Device> out(c.devices.size());
  const std::string sys = c.sysfs.empty() ? std::string("/sys") : c.sysfs;
  for (std::size_t i = 0; i < out.size(); ++i) {
    Device& d = out[i];
    std::memset(&d.dev, 0, sizeof(d.dev));
    d.index = i;
    d.spec = &c.devices[i];
    d.dev.node_type = IBV_NODE_CA;
    d.dev.transport_type = IBV_TRANSPORT_IB;
    copy_name(d.dev.name, d.spec->name);
    copy_name(d.dev.dev_name, fmt::format("uverbs{}", i));
    std::snprintf(d.dev.dev_path, sizeof(d.dev.dev_path), "%s/class/infiniband_verbs/uverbs%zu",
                  sys.c_str(), i);
    std::snprintf(d.dev.ibdev_path, sizeof(d.dev.ibdev_path), "%s/class/infiniband/%s",
                  sys.c_str(), d.spec->name.c_str());
    for (std::uint32_t port = 1; port <= d.spec->port_active.size(); ++port) {
      d.ports.push_back(make_port(*d.spec, i, port, pid));
    }
  }
  // With no directory configured, the paths above point into /sys but nothing is written.
  if (!c.sysfs.empty()) write_sysfs(c.sysfs, out);
  return out;
}

// A child of fork() starts with no objects of its own: what it inherited
// belongs to the parent (and is the parent's in its record). Devices are
// rebuilt so the child gets its own GIDs and LIDs.
void after_fork_in_child();

State* make_state() {
  auto* s = new State();  // never destroyed: entry points may run during exit
  s->pid = ::getpid();
  s->start = process_start(s->pid).value_or(0);
  // The mutex is held across fork(): taken before, released in both processes.
  ::pthread_atfork([]() NIMBRA_NO_THREAD_SAFETY_ANALYSIS { state().mu.lock(); },
                   []() NIMBRA_NO_THREAD_SAFETY_ANALYSIS { state().mu.unlock(); },
                   []() NIMBRA_NO_THREAD_SAFETY_ANALYSIS {
                     // The child's only thread is the copy of the one that took the lock before
                     // fork, so it may release it.
                     state().mu.unlock();
                     after_fork_in_child();
                   });
  return s;
}

// The static makes construction happen once even with several threads. make_state must not call
// state() directly, as that would re-enter this initialization; its fork handlers do so only
// later.
State*& state_ptr() {
  static State* instance = make_state();
  return instance;
}

std::vector<Device>*& devices_ptr() {
  // Calling state() here makes sure the pid is known and the fork handlers are registered before
  // any device exists.
  static std::vector<Device>* instance = new std::vector<Device>(build_devices(state().pid));
  return instance;
}

// Runs in the child's only thread, so needs no lock.
void after_fork_in_child() NIMBRA_NO_THREAD_SAFETY_ANALYSIS {
  State& s = *state_ptr();
  // Only the child's lists are emptied. No file is touched: the parent's record is stored under
  // the parent's pid, and the child gets one when publish_locked runs with a context open.
  s.contexts.clear();
  s.pds.clear();
  s.mrs.clear();
  s.cqs.clear();
  s.qps.clear();
  // Must come before devices_ptr(): if the parent never built its devices, that call builds them
  // now from this pid.
  s.pid = ::getpid();
  s.start = process_start(s.pid).value_or(0);
  // Device structs the parent handed out stay valid; their ports get this
  // process's identity.
  for (Device& d : *devices_ptr()) {
    for (std::uint32_t port = 1; port <= d.ports.size(); ++port) {
      d.ports[port - 1] = make_port(*d.spec, d.index, port, s.pid);
    }
  }
}

}  // namespace

State& state() { return *state_ptr(); }
std::vector<Device>& devices() { return *devices_ptr(); }

Gid to_gid(const ibv_gid& g) {
  Gid out{};
  std::memcpy(out.data(), g.raw, 16);
  return out;
}

// Rebuilds the whole record from the current state, so it must run after the change it is to show,
// with the state mutex held. With no open context the process has nothing to offer and its file is
// removed.
void publish_locked(State& s) {
  const std::string& dir = config().dir;
  if (s.contexts.empty()) {
    withdraw_record(dir, s.pid);
    return;
  }
  ProcessRecord r;
  r.pid = s.pid;
  r.start = s.start;
  r.probe = reinterpret_cast<std::uintptr_t>(&probe_word);
  // A device opened several times has several contexts; the set lists its ports only once.
  std::set<Device*> open;
  for (Context* c : s.contexts) open.insert(c->device);
  for (Device* d : open) {
    for (std::uint32_t port = 1; port <= d->ports.size(); ++port) {
      PortRecord p;
      p.device = d->spec->name;
      p.port = port;
      p.link_layer = d->spec->link_layer;
      p.lid = d->ports[port - 1].lid;
      for (const GidEntry& e : d->ports[port - 1].gids) p.gids.push_back(to_gid(e.gid));
      r.ports.push_back(std::move(p));
    }
  }
  for (const auto& [qpn, qp] : s.qps) {
    QpRecord q;
    q.qpn = qpn;
    q.device = qp->ctx->device->spec->name;
    q.port = qp->attr.port_num;
    q.pd = qp->pd->id;
    q.state = qp->attr.qp_state;
    q.access = qp->attr.qp_access_flags;
    q.dest_qpn = qp->attr.dest_qp_num;
    q.dgid = to_gid(qp->attr.ah_attr.grh.dgid);
    q.dlid = qp->attr.ah_attr.dlid;
    q.rq_psn = qp->attr.rq_psn;
    q.sq_psn = qp->attr.sq_psn;
    r.qps.push_back(q);
  }
  // The map is keyed by lkey, but the record carries the rkey, which is what a remote work request
  // names.
  for (const auto& [lkey, mr] : s.mrs) {
    r.mrs.push_back(MrRecord{mr->mr.rkey, mr->pd->id, mr->iova,
                             reinterpret_cast<std::uintptr_t>(mr->mr.addr), mr->mr.length,
                             mr->access});
  }
  // A failure is only printed, so the caller carries on and peers keep seeing the previous record,
  // if there was one.
  if (!publish_record(dir, r)) {
    std::fprintf(stderr, "nimbra-emu-rdma: cannot write the record in %s: %s\n", dir.c_str(),
                 std::strerror(errno));
  }
}

// Compares addresses without reading through c, so a pointer that belongs to no open context
// simply gives null.
Context* find_context(State& s, ibv_context* c) {
  if (c == nullptr) return nullptr;
  for (Context* ctx : s.contexts) {
    if (&ctx->v.context == c) return ctx;
  }
  return nullptr;
}

Qp* find_qp(State& s, ibv_qp* q) {
  if (q == nullptr) return nullptr;
  // Unlike the other lookups this reads q, so q must point to a real ibv_qp. The address
  // comparison then rejects a different object that carries the same number.
  auto it = s.qps.find(q->qp_num);
  return it != s.qps.end() && &it->second->qpx.qp_base == q ? it->second : nullptr;
}

Pd* find_pd(State& s, ibv_pd* pd) {
  for (Pd* p : s.pds) {
    if (&p->pd == pd) return p;
  }
  return nullptr;
}

Cq* find_cq(State& s, ibv_cq* cq) {
  for (Cq* c : s.cqs) {
    if (&c->cq == cq) return c;
  }
  return nullptr;
}

// Gives the zero GID when the port is unset or out of range, or when the index is past the port's
// GID list.
Gid local_gid(const Qp& qp) {
  const Device& d = *qp.ctx->device;
  const std::uint32_t port = qp.attr.port_num;
  if (port == 0 || port > d.ports.size()) return Gid{};
  const auto& gids = d.ports[port - 1].gids;
  const std::uint32_t index = qp.attr.ah_attr.grh.sgid_index;
  return index < gids.size() ? to_gid(gids[index].gid) : Gid{};
}

// Fields not set here are zero, including port_num, for which local_gid returns the zero GID.
ibv_qp_attr default_qp_attr() {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_RESET;
  a.path_mtu = IBV_MTU_1024;
  return a;
}

}  // namespace nimbra::emu::rdma
