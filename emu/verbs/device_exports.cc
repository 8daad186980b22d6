// Devices, contexts, port and GID queries, protection domains and memory
// registration.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "emu/verbs/control.h"
#include "emu/verbs/objects.h"

// The header wraps these in inline functions; the library exports the real ones.
#undef ibv_query_port
#undef ibv_reg_mr
#undef ibv_reg_mr_iova

using namespace nimbra::emu::rdma;

namespace {

// The verbs below report failure mostly in one of three ways: a null pointer with errno set, -1
// with errno set, or the errno itself as the result. This helper and the next two cover them in
// that order and serve as the on_fault argument of NIMBRA_EMU_RDMA_VERB, so an injected fault
// comes back in the verb's usual form.
template <class T>
T* null_with(int error) {
  errno = error;
  return nullptr;
}

int minus_one_with(int error) {
  errno = error;
  return -1;
}

int same(int error) { return error; }

// Compares addresses without reading through dev, so a null or foreign pointer simply finds
// nothing.
Device* find_device(ibv_device* dev) {
  for (Device& d : devices()) {
    if (&d.dev == dev) return &d;
  }
  return nullptr;
}

// The lock covers the lookup alone, so the context must stay open until the caller is done with
// the result. Code that already holds State::mu calls find_context directly.
Context* context_of(ibv_context* c) {
  State& s = state();
  nimbra::common::MutexLock lock(s.mu);
  return find_context(s, c);
}

// Peers must be able to read this process and it them; says loudly when not.
bool check_memory_access() {
#ifdef PR_SET_PTRACER
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);  // for Yama's ptrace_scope 1
#endif
  const pid_t self = state().pid;
  for (const ProcessRecord& peer : live_records(config().dir)) {
    std::uint64_t word = 0;
    iovec local{&word, sizeof(word)};
    iovec remote{reinterpret_cast<void*>(peer.probe), sizeof(word)};
    if (::process_vm_readv(peer.pid, &local, 1, &remote, 1, 0) >= 0) continue;
    const int error = errno;
    // Gone meanwhile, or a record left behind by a program the process exec'd.
    if (error != EPERM && error != EACCES && error != ENOSYS) continue;
    std::fprintf(stderr,
                 "nimbra-emu-rdma: process %d cannot read the memory of process %d "
                 "(process_vm_readv: %s); emulated RDMA needs ptrace access between the "
                 "processes of one user (kernel.yama.ptrace_scope 0 or 1, or CAP_SYS_PTRACE)\n",
                 static_cast<int>(self), static_cast<int>(peer.pid), std::strerror(error));
    set_detail(fmt::format("cannot read the memory of process {}: {}", peer.pid,
                           std::strerror(error)));
    // Assigned last because the printing and formatting above may change errno, and
    // ibv_open_device returns null without setting it again. EACCES is folded into EPERM.
    errno = error == ENOSYS ? ENOSYS : EPERM;
    return false;
  }
  return true;
}

void fill_port_attr(const Device& d, const Port& p, ibv_port_attr& a) {
  const bool ib = d.spec->link_layer == IBV_LINK_LAYER_INFINIBAND;
  a.state = p.active ? IBV_PORT_ACTIVE : IBV_PORT_DOWN;
  a.max_mtu = IBV_MTU_4096;
  a.active_mtu = d.spec->mtu;
  a.gid_tbl_len = static_cast<int>(p.gids.size());
  a.port_cap_flags = 0;
  a.max_msg_sz = kMaxMsgSize;
  a.pkey_tbl_len = 1;
  a.lid = p.lid;
  a.sm_lid = ib ? 1 : 0;
  a.lmc = 0;
  a.max_vl_num = 1;
  a.active_width = 2;   // 4x
  a.active_speed = 32;  // EDR
  a.phys_state = p.active ? 5 : 3;  // LinkUp, Disabled
  a.link_layer = d.spec->link_layer;
  a.flags = 0;
}

// Fills the first `size` bytes of a caller's port attributes.
int query_port_into(ibv_context* c, std::uint8_t port_num, void* out, std::size_t size) {
  Context* ctx = context_of(c);
  if (ctx == nullptr || out == nullptr) return fail(EINVAL, "ibv_query_port: bad context");
  const Device& d = *ctx->device;
  // Ports are numbered from 1 and stored from 0. With two ports, 1 and 2 pass and 3 is refused; 0
  // has to be refused as well, or the subtraction below would index outside the array.
  if (port_num == 0 || port_num > d.ports.size()) {
    return fail(EINVAL, "ibv_query_port: no port {} on {}", port_num, d.spec->name);
  }
  ibv_port_attr a{};
  fill_port_attr(d, d.ports[port_num - 1], a);
  // Built in a local struct and cut to size, so a caller with a shorter struct is not written past
  // its end and one with a longer struct keeps its extra bytes unchanged.
  std::memcpy(out, &a, std::min(size, sizeof(a)));
  return 0;
}

// ibv_open_device installs this in the context, where the header's inline ibv_query_port finds it.
// It counts under the same name as the exported function, so a fault plan sees both routes as one
// verb.
int vctx_query_port(ibv_context* c, std::uint8_t port_num, ibv_port_attr* attr,
                    std::size_t attr_size) {
  NIMBRA_EMU_RDMA_VERB("ibv_query_port", same);
  return query_port_into(c, port_num, attr, attr_size);
}

int vctx_query_device_ex(ibv_context* c, const ibv_query_device_ex_input* input,
                         ibv_device_attr_ex* attr, std::size_t attr_size) {
  if (input != nullptr && input->comp_mask != 0) return EINVAL;
  if (attr == nullptr || attr_size < sizeof(attr->orig_attr)) return EINVAL;
  // Clearing the caller's whole size makes the extended attributes read as zero; ibv_query_device
  // then fills the original part, and does the call counting and fault injection.
  std::memset(attr, 0, attr_size);
  return ibv_query_device(c, &attr->orig_attr);
}

// Accepts a null context, so callers can pass the result of context_of unchecked. port counts from
// 1, index from 0.
const GidEntry* gid_at(Context* ctx, std::uint32_t port, std::uint32_t index) {
  if (ctx == nullptr) return nullptr;
  const Device& d = *ctx->device;
  if (port == 0 || port > d.ports.size()) return nullptr;
  const auto& gids = d.ports[port - 1].gids;
  return index < gids.size() ? &gids[index] : nullptr;
}

// The pid sits from bit 16 up and the low byte of the device index in bits 8 to 15. Pid 0x1234
// with index 1 gives 0x0200000012340100. The value is in host order; callers convert it to big
// endian.
std::uint64_t node_guid(const Device& d) {
  return (std::uint64_t{0x02} << 56) | (std::uint64_t(static_cast<std::uint32_t>(state().pid)) << 16) |
         ((d.index & 0xFF) << 8);
}

}  // namespace

// ---- devices ----

NIMBRA_EMU_RDMA_EXPORT ibv_device** ibv_get_device_list(int* num_devices) {
  // Cleared ahead of the fault check, so the count is 0 on every failing return.
  if (num_devices != nullptr) *num_devices = 0;
  NIMBRA_EMU_RDMA_VERB("ibv_get_device_list", null_with<ibv_device*>);
  if (!config().error.empty()) {
    set_detail(config().error);
    errno = EINVAL;
    return nullptr;
  }
  auto& devs = devices();
  auto** list = static_cast<ibv_device**>(std::calloc(devs.size() + 1, sizeof(ibv_device*)));
  if (list == nullptr) return null_with<ibv_device*>(ENOMEM);
  // The entries point into devices(), so ibv_free_device_list frees just the array and the handles
  // stay valid afterwards. The slot after the last one stays null from calloc and ends the list.
  for (std::size_t i = 0; i < devs.size(); ++i) list[i] = &devs[i].dev;
  if (num_devices != nullptr) *num_devices = static_cast<int>(devs.size());
  return list;
}

NIMBRA_EMU_RDMA_EXPORT void ibv_free_device_list(ibv_device** list) { std::free(list); }

NIMBRA_EMU_RDMA_EXPORT const char* ibv_get_device_name(ibv_device* device) {
  return find_device(device) != nullptr ? device->name : nullptr;
}

NIMBRA_EMU_RDMA_EXPORT int ibv_get_device_index(ibv_device* device) {
  Device* d = find_device(device);
  return d != nullptr ? static_cast<int>(d->index) : -1;
}

NIMBRA_EMU_RDMA_EXPORT __be64 ibv_get_device_guid(ibv_device* device) {
  Device* d = find_device(device);
  return d != nullptr ? htobe64(node_guid(*d)) : 0;
}

NIMBRA_EMU_RDMA_EXPORT ibv_context* ibv_open_device(ibv_device* device) {
  NIMBRA_EMU_RDMA_VERB("ibv_open_device", null_with<ibv_context>);
  Device* d = find_device(device);
  if (d == nullptr) {
    set_detail("ibv_open_device: not a device of this library");
    return null_with<ibv_context>(ENODEV);
  }
  if (!ensure_dir(config().dir)) {
    const int error = errno;
    std::fprintf(stderr, "nimbra-emu-rdma: cannot use the rendezvous directory %s: %s\n",
                 config().dir.c_str(), std::strerror(error));
    set_detail(fmt::format("rendezvous directory {}: {}", config().dir, std::strerror(error)));
    return null_with<ibv_context>(error);
  }
  // Runs before the context is allocated, so a refusal leaves no object to undo; errno and the
  // detail are already set.
  if (!check_memory_access()) return nullptr;
  auto* ctx = new (std::nothrow) Context();
  if (ctx == nullptr) return null_with<ibv_context>(ENOMEM);
  std::memset(&ctx->v, 0, sizeof(ctx->v));
  ctx->device = d;
  // The header's inline functions check sz before using an extended operation, and reach
  // verbs_context at all only when abi_compat below holds the extended marker.
  ctx->v.sz = sizeof(verbs_context);
  ctx->v.query_port = vctx_query_port;
  ctx->v.query_device_ex = vctx_query_device_ex;
  ibv_context& c = ctx->v.context;
  c.device = &d->dev;
  c.cmd_fd = -1;
  c.async_fd = -1;
  c.num_comp_vectors = 1;
  c.abi_compat = __VERBS_ABI_IS_EXTENDED;
  pthread_mutex_init(&c.mutex, nullptr);
  fill_queue_ops(*ctx);
  State& s = state();
  nimbra::common::MutexLock lock(s.mu);
  // The context is complete by now: once it is in the set, lookups on other threads accept the
  // handle. Count and record are updated under the same lock as the set.
  s.contexts.insert(ctx);
  live_add(Live::kContext, 1);
  publish_locked(s);
  return &c;
}

NIMBRA_EMU_RDMA_EXPORT int ibv_close_device(ibv_context* context) {
  NIMBRA_EMU_RDMA_VERB("ibv_close_device", minus_one_with);
  State& s = state();
  nimbra::common::MutexLock lock(s.mu);
  Context* ctx = find_context(s, context);
  if (ctx == nullptr) return minus_one_with(EINVAL);
  s.contexts.erase(ctx);
  live_add(Live::kContext, -1);
  publish_locked(s);
  pthread_mutex_destroy(&ctx->v.context.mutex);
  delete ctx;
  return 0;
}

NIMBRA_EMU_RDMA_EXPORT int ibv_query_device(ibv_context* context, ibv_device_attr* a) {
  NIMBRA_EMU_RDMA_VERB("ibv_query_device", same);
  Context* ctx = context_of(context);
  if (ctx == nullptr || a == nullptr) return fail(EINVAL, "ibv_query_device: bad context");
  const Device& d = *ctx->device;
  std::memset(a, 0, sizeof(*a));
  std::snprintf(a->fw_ver, sizeof(a->fw_ver), "1.0.0 (nimbra emulated)");
  a->node_guid = htobe64(node_guid(d));
  a->sys_image_guid = a->node_guid;
  a->max_mr_size = ~std::uint64_t{0};
  a->page_size_cap = ~std::uint64_t{0xFFF};
  a->max_qp = 262144;
  a->max_qp_wr = kMaxQpWr;
  a->max_sge = kMaxSge;
  a->max_sge_rd = kMaxSge;
  a->max_cq = 16777216;
  a->max_cqe = kMaxCqe;
  a->max_mr = 16777216;
  a->max_pd = 16777216;
  a->max_qp_rd_atom = kMaxRdAtomic;
  // One share of kMaxRdAtomic for each of the max_qp QPs: 16 * 262144 = 4194304. A change to
  // max_qp above has to be repeated here.
  a->max_res_rd_atom = kMaxRdAtomic * 262144;
  a->max_qp_init_rd_atom = kMaxRdAtomic;
  a->atomic_cap = IBV_ATOMIC_NONE;
  a->max_pkeys = 1;
  a->local_ca_ack_delay = 16;
  a->phys_port_cnt = static_cast<std::uint8_t>(d.ports.size());
  return 0;
}

// The symbol the header falls back to: a port attribute struct of the layout
// before port_cap_flags2 was added, so only the fields before it are written.
NIMBRA_EMU_RDMA_EXPORT int ibv_query_port(ibv_context* context, std::uint8_t port_num,
                                          struct _compat_ibv_port_attr* port_attr) {
  NIMBRA_EMU_RDMA_VERB("ibv_query_port", same);
  return query_port_into(context, port_num, port_attr, offsetof(ibv_port_attr, port_cap_flags2));
}

NIMBRA_EMU_RDMA_EXPORT int ibv_query_gid(ibv_context* context, std::uint8_t port_num, int index,
                                         ibv_gid* gid) {
  NIMBRA_EMU_RDMA_VERB("ibv_query_gid", minus_one_with);
  const GidEntry* e = index < 0 ? nullptr
                                : gid_at(context_of(context), port_num,
                                         static_cast<std::uint32_t>(index));
  if (e == nullptr || gid == nullptr) {
    set_detail(fmt::format("ibv_query_gid: no GID {} on port {}", index, port_num));
    return minus_one_with(EINVAL);
  }
  *gid = e->gid;
  return 0;
}

NIMBRA_EMU_RDMA_EXPORT int _ibv_query_gid_ex(ibv_context* context, std::uint32_t port_num,
                                             std::uint32_t gid_index, ibv_gid_entry* entry,
                                             std::uint32_t flags, std::size_t entry_size) {
  // Shares its count and its faults with ibv_query_gid, though it returns the errno itself where
  // that one returns -1 and sets errno.
  NIMBRA_EMU_RDMA_VERB("ibv_query_gid", same);
  // A larger entry_size is accepted for callers whose struct has more fields; the memset below
  // zeroes those.
  if (flags != 0 || entry == nullptr || entry_size < sizeof(ibv_gid_entry)) return EINVAL;
  const GidEntry* e = gid_at(context_of(context), port_num, gid_index);
  if (e == nullptr) return EINVAL;
  std::memset(entry, 0, entry_size);
  entry->gid = e->gid;
  entry->gid_index = gid_index;
  entry->port_num = port_num;
  entry->gid_type = e->type;
  return 0;
}

// Every port's GID table in one call: the number of entries, or -errno.
NIMBRA_EMU_RDMA_EXPORT ssize_t _ibv_query_gid_table(ibv_context* context, ibv_gid_entry* entries,
                                                    std::size_t max_entries, std::uint32_t flags,
                                                    std::size_t entry_size) {
  if (auto fault = count_call("ibv_query_gid_table")) {
    set_detail("ibv_query_gid_table: injected fault");
    return -*fault;
  }
  Context* ctx = context_of(context);
  if (ctx == nullptr || flags != 0 || entry_size < sizeof(ibv_gid_entry)) return -EINVAL;
  std::size_t total = 0;
  for (const Port& p : ctx->device->ports) total += p.gids.size();
  // Checked before the first write, so a short buffer gets nothing instead of part of the table.
  // Ports with 3 and 2 GIDs need max_entries of at least 5; with no GIDs at all, entries may be
  // null.
  if (total > max_entries || (total > 0 && entries == nullptr)) return -EINVAL;
  auto* out = reinterpret_cast<std::uint8_t*>(entries);
  std::size_t n = 0;
  for (std::uint32_t port = 1; port <= ctx->device->ports.size(); ++port) {
    const auto& gids = ctx->device->ports[port - 1].gids;
    for (std::uint32_t i = 0; i < gids.size(); ++i, ++n) {
      // Steps by the caller's entry_size, which may exceed sizeof(ibv_gid_entry). n runs on across
      // ports while i restarts at 0 for each, so gid_index is the index within the port.
      auto* e = reinterpret_cast<ibv_gid_entry*>(out + n * entry_size);
      std::memset(e, 0, entry_size);
      e->gid = gids[i].gid;
      e->gid_index = i;
      e->port_num = port;
      e->gid_type = gids[i].type;
    }
  }
  return static_cast<ssize_t>(n);
}

NIMBRA_EMU_RDMA_EXPORT int ibv_query_pkey(ibv_context* context, std::uint8_t port_num, int index,
                                          __be16* pkey) {
  Context* ctx = context_of(context);
  if (ctx == nullptr || port_num == 0 || port_num > ctx->device->ports.size() || index != 0 ||
      pkey == nullptr) {
    return minus_one_with(EINVAL);
  }
  *pkey = htobe16(0xFFFF);
  return 0;
}

// ---- protection domains ----

NIMBRA_EMU_RDMA_EXPORT ibv_pd* ibv_alloc_pd(ibv_context* context) {
  NIMBRA_EMU_RDMA_VERB("ibv_alloc_pd", null_with<ibv_pd>);
  State& s = state();
  nimbra::common::MutexLock lock(s.mu);
  // The lock is held from this check to the insert, so the context cannot be closed in between.
  if (find_context(s, context) == nullptr) return null_with<ibv_pd>(EINVAL);
  auto* pd = new (std::nothrow) Pd();
  if (pd == nullptr) return null_with<ibv_pd>(ENOMEM);
  pd->id = s.next_pd++;
  pd->pd.context = context;
  pd->pd.handle = pd->id;
  s.pds.insert(pd);
  live_add(Live::kPd, 1);
  return &pd->pd;
}

NIMBRA_EMU_RDMA_EXPORT int ibv_dealloc_pd(ibv_pd* handle) {
  NIMBRA_EMU_RDMA_VERB("ibv_dealloc_pd", same);
  State& s = state();
  nimbra::common::MutexLock lock(s.mu);
  Pd* pd = find_pd(s, handle);
  if (pd == nullptr) return fail(EINVAL, "ibv_dealloc_pd: not a live PD");
  // Each MR keeps a pointer to its PD and lowers users through it in ibv_dereg_mr, so freeing a PD
  // in use would leave that pointer dangling.
  if (pd->users > 0) return fail(EBUSY, "ibv_dealloc_pd: {} MRs or QPs still use it", pd->users);
  s.pds.erase(pd);
  live_add(Live::kPd, -1);
  delete pd;
  return 0;
}

// ---- memory regions ----

NIMBRA_EMU_RDMA_EXPORT ibv_mr* ibv_reg_mr_iova2(ibv_pd* handle, void* addr, std::size_t length,
                                                std::uint64_t iova, unsigned int access) {
  // ibv_reg_mr and ibv_reg_mr_iova both end up here, so one registration counts once whichever
  // entry point is used.
  NIMBRA_EMU_RDMA_VERB("ibv_reg_mr", null_with<ibv_mr>);
  if (length == 0 || addr == nullptr) {
    set_detail("ibv_reg_mr: empty range");
    return null_with<ibv_mr>(EINVAL);
  }
  // Remote write or atomic access requires local write access too: IBV_ACCESS_REMOTE_WRITE alone
  // is refused, IBV_ACCESS_REMOTE_READ alone passes.
  if ((access & ~kKnownAccess) != 0 ||
      ((access & (IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_ATOMIC)) != 0 &&
       (access & IBV_ACCESS_LOCAL_WRITE) == 0)) {
    set_detail(fmt::format("ibv_reg_mr: access flags {:#x} are not allowed", access));
    return null_with<ibv_mr>(EINVAL);
  }
  const auto start = reinterpret_cast<std::uintptr_t>(addr);
  // Unsigned sums wrap, so a result below its start means the range runs off the address space.
  if (start + length < start || iova + length < iova) return null_with<ibv_mr>(EINVAL);
  // A NIC pins the pages: every page of the range must be mapped.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // msync wants a page-aligned start, so the range is widened downwards. With 4096-byte pages,
  // start 0x12345 and length 0x100 give first 0x12000 and a length of 0x445.
  const std::uintptr_t first = start & ~(page - 1);
  // Serves as a mapping test: msync fails when part of the range is unmapped. It tells about this
  // moment alone; memory unmapped later is not noticed here.
  if (::msync(reinterpret_cast<void*>(first), start + length - first, MS_ASYNC) != 0) {
    set_detail(fmt::format("ibv_reg_mr: [{:#x}, +{}) is not mapped memory", start, length));
    return null_with<ibv_mr>(EFAULT);
  }
  State& s = state();
  nimbra::common::MutexLock lock(s.mu);
  Pd* pd = find_pd(s, handle);
  if (pd == nullptr) return null_with<ibv_mr>(EINVAL);
  auto* mr = new (std::nothrow) Mr();
  if (mr == nullptr) return null_with<ibv_mr>(ENOMEM);
  // 24 bits, so that shifting left by 8 below loses none in a 32-bit key. Index 5 gives lkey 0x511
  // and rkey 0x577.
  const std::uint32_t index = s.next_mr++ & 0xFFFFFF;
  mr->pd = pd;
  mr->access = access;
  mr->iova = iova;
  mr->mr.context = handle->context;
  mr->mr.pd = handle;
  mr->mr.addr = addr;
  mr->mr.length = length;
  mr->mr.handle = index;
  // Local and remote keys differ, so one used for the other is caught.
  mr->mr.lkey = (index << 8) | 0x11;
  mr->mr.rkey = (index << 8) | 0x77;
  // Filed under lkey, the key ibv_dereg_mr looks up. Raising users under the same lock that found
  // the PD keeps ibv_dealloc_pd from freeing it in between.
  s.mrs[mr->mr.lkey] = mr;
  ++pd->users;
  live_add(Live::kMr, 1);
  publish_locked(s);
  return &mr->mr;
}

NIMBRA_EMU_RDMA_EXPORT ibv_mr* ibv_reg_mr(ibv_pd* pd, void* addr, std::size_t length, int access) {
  return ibv_reg_mr_iova2(pd, addr, length, reinterpret_cast<std::uintptr_t>(addr),
                          static_cast<unsigned>(access));
}

NIMBRA_EMU_RDMA_EXPORT ibv_mr* ibv_reg_mr_iova(ibv_pd* pd, void* addr, std::size_t length,
                                               std::uint64_t iova, int access) {
  return ibv_reg_mr_iova2(pd, addr, length, iova, static_cast<unsigned>(access));
}

NIMBRA_EMU_RDMA_EXPORT int ibv_dereg_mr(ibv_mr* handle) {
  NIMBRA_EMU_RDMA_VERB("ibv_dereg_mr", same);
  State& s = state();
  nimbra::common::MutexLock lock(s.mu);
  if (handle == nullptr) return EINVAL;
  auto it = s.mrs.find(handle->lkey);
  // The key stored in the handle selects an entry and the address comparison confirms it, so a
  // struct that merely carries a live lkey is refused.
  if (it == s.mrs.end() || &it->second->mr != handle) return fail(EINVAL, "ibv_dereg_mr: not a live MR");
  Mr* mr = it->second;
  s.mrs.erase(it);
  --mr->pd->users;
  live_add(Live::kMr, -1);
  publish_locked(s);
  delete mr;
  return 0;
}
