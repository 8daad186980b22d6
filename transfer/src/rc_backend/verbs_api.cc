/*
 * Builds the table of libibverbs functions by looking up each exported symbol in a dlopen handle
 * and putting a failing stub wherever the lookup finds nothing. Verbs that the public header makes
 * inline have no exported symbol to look up, so they are dispatched here through the function
 * pointers the provider placed in the device context. Callers go through the table in both cases
 * and see the same EOPNOTSUPP convention when something is absent.
 */
#include "transfer/src/rc_backend/verbs_api.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/src/error/result.h"

namespace nimbra::transfer {
namespace {

// ---- stubs for verbs the library lacks: EOPNOTSUPP, never a crash ----

ibv_device** stub_get_device_list(int* num) {
  // A zero count lets a caller that loops over the count see an empty list.
  if (num) *num = 0;
  errno = EOPNOTSUPP;
  return nullptr;
}
void stub_free_device_list(ibv_device**) {}
const char* stub_get_device_name(ibv_device*) {
  errno = EOPNOTSUPP;
  return nullptr;
}
ibv_context* stub_open_device(ibv_device*) {
  errno = EOPNOTSUPP;
  return nullptr;
}
// Integer verbs hand back the error number itself and leave errno alone.
int stub_int_ctx(ibv_context*) { return EOPNOTSUPP; }
int stub_query_device(ibv_context*, ibv_device_attr*) { return EOPNOTSUPP; }
int stub_query_port(ibv_context*, std::uint8_t, ibv_port_attr*) { return EOPNOTSUPP; }
int stub_query_gid(ibv_context*, std::uint8_t, int, ibv_gid*) { return EOPNOTSUPP; }
// Negative, because a result of zero or more would be read as an entry count.
ssize_t stub_query_gid_table(ibv_context*, ibv_gid_entry*, std::size_t, std::uint32_t, std::size_t) {
  return -EOPNOTSUPP;
}
int stub_query_gid_ex(ibv_context*, std::uint32_t, std::uint32_t, ibv_gid_entry*, std::uint32_t, std::size_t) {
  return EOPNOTSUPP;
}
ibv_pd* stub_alloc_pd(ibv_context*) {
  errno = EOPNOTSUPP;
  return nullptr;
}
int stub_dealloc_pd(ibv_pd*) { return EOPNOTSUPP; }
ibv_mr* stub_reg_mr(ibv_pd*, void*, std::size_t, int) {
  errno = EOPNOTSUPP;
  return nullptr;
}
int stub_dereg_mr(ibv_mr*) { return EOPNOTSUPP; }
ibv_cq* stub_create_cq(ibv_context*, int, void*, ibv_comp_channel*, int) {
  errno = EOPNOTSUPP;
  return nullptr;
}
int stub_destroy_cq(ibv_cq*) { return EOPNOTSUPP; }
int stub_destroy_qp(ibv_qp*) { return EOPNOTSUPP; }
int stub_modify_qp(ibv_qp*, ibv_qp_attr*, int) { return EOPNOTSUPP; }

// Fn is deduced from both the slot and the stub, so a stub with the wrong signature does not
// compile. The library symbol is only cast, so its name must be paired with the right slot by
// hand.
template <class Fn>
void resolve(void* lib, const char* name, Fn& slot, Fn stub) {
  // A null handle must not reach dlsym: on Linux it equals RTLD_DEFAULT and would search whatever
  // the process has already loaded.
  void* sym = lib ? dlsym(lib, name) : nullptr;
  slot = sym ? reinterpret_cast<Fn>(sym) : stub;
}

// The verbs_context behind a context, when the provider has the extended
// layout and `op_offset` lies inside the part it filled in (verbs_get_ctx_op).
verbs_context* extended_context(ibv_context* ctx, std::size_t op_offset) {
  // Must come before the pointer arithmetic: only an extended context is embedded in a
  // verbs_context, and otherwise the bytes in front of it belong to something else.
  if (ctx == nullptr || ctx->abi_compat != __VERBS_ABI_IS_EXTENDED) return nullptr;
  auto* vctx = reinterpret_cast<verbs_context*>(reinterpret_cast<std::uint8_t*>(ctx) -
                                                offsetof(verbs_context, context));
  // The struct grows at its front, so an older provider lacks the lowest offsets. With a struct of
  // 400 bytes and an operation at offset 100, sz must be at least 300 for that slot to exist.
  if (vctx->sz < sizeof(*vctx) - op_offset) return nullptr;
  return vctx;
}

}  // namespace

// Takes the function from the queue pair's own context, so no stub stands in here; qp and its
// context must be alive.
int dispatch_post_send(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr) {
  return qp->context->ops.post_send(qp, wr, bad_wr);
}

int dispatch_poll_cq(ibv_cq* cq, int num_entries, ibv_wc* wc) {
  return cq->context->ops.poll_cq(cq, num_entries, wc);
}

ibv_qp* dispatch_create_qp_ex(ibv_context* context, ibv_qp_init_attr_ex* attr) {
  verbs_context* vctx = extended_context(context, offsetof(verbs_context, create_qp_ex));
  // Two separate cases: the provider's struct is too old to have the slot, or it has the slot and
  // left it empty.
  if (vctx == nullptr || vctx->create_qp_ex == nullptr) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return vctx->create_qp_ex(context, attr);
}

int VerbsApi::query_port(ibv_context* context, std::uint8_t port, ibv_port_attr* attr) const {
  verbs_context* vctx = extended_context(context, offsetof(verbs_context, query_port));
  if (vctx == nullptr || vctx->query_port == nullptr) {
    // The exported function fills only the older, shorter layout, so without zeroing the remaining
    // fields would hold whatever the caller's memory contained.
    std::memset(attr, 0, sizeof(*attr));
    return query_port_compat(context, port, attr);
  }
  // Passing the size tells the provider how much of the struct this build knows.
  return vctx->query_port(context, port, attr, sizeof(*attr));
}

ssize_t VerbsApi::query_gid_table(ibv_context* context, ibv_gid_entry* entries, std::size_t max_entries,
                                  std::uint32_t flags) const {
  return query_gid_table_sized(context, entries, max_entries, flags, sizeof(ibv_gid_entry));
}

VerbsApi VerbsApi::load(const char* soname, std::string* load_error) {
  void* lib = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  // dlerror clears its message once read, so it is fetched a single time, directly after the
  // failed dlopen.
  if (lib == nullptr && load_error != nullptr) {
    const char* why = dlerror();
    *load_error = why ? why : fmt::format("cannot open {}", soname);
  }
  // The library stays loaded for the rest of the process: providers start
  // threads and register process-wide state, and tables live that long.
  return table_from(lib);
}

// Each symbol is resolved independently, so an older library yields a mix of real functions and
// stubs. post_send, poll_cq and create_qp_ex are not looked up and keep the defaults from their
// member initialisers.
VerbsApi VerbsApi::table_from(void* lib) {
  VerbsApi api;
  resolve(lib, "ibv_get_device_list", api.get_device_list, &stub_get_device_list);
  resolve(lib, "ibv_free_device_list", api.free_device_list, &stub_free_device_list);
  resolve(lib, "ibv_get_device_name", api.get_device_name, &stub_get_device_name);
  resolve(lib, "ibv_open_device", api.open_device, &stub_open_device);
  resolve(lib, "ibv_close_device", api.close_device, &stub_int_ctx);
  resolve(lib, "ibv_query_device", api.query_device, &stub_query_device);
  resolve(lib, "ibv_query_port", api.query_port_compat, &stub_query_port);
  resolve(lib, "ibv_query_gid", api.query_gid, &stub_query_gid);
  resolve(lib, "_ibv_query_gid_table", api.query_gid_table_sized, &stub_query_gid_table);
  resolve(lib, "_ibv_query_gid_ex", api.query_gid_ex_sized, &stub_query_gid_ex);
  resolve(lib, "ibv_alloc_pd", api.alloc_pd, &stub_alloc_pd);
  resolve(lib, "ibv_dealloc_pd", api.dealloc_pd, &stub_dealloc_pd);
  resolve(lib, "ibv_reg_mr", api.reg_mr, &stub_reg_mr);
  resolve(lib, "ibv_dereg_mr", api.dereg_mr, &stub_dereg_mr);
  resolve(lib, "ibv_create_cq", api.create_cq, &stub_create_cq);
  resolve(lib, "ibv_destroy_cq", api.destroy_cq, &stub_destroy_cq);
  resolve(lib, "ibv_destroy_qp", api.destroy_qp, &stub_destroy_qp);
  resolve(lib, "ibv_modify_qp", api.modify_qp, &stub_modify_qp);
  return api;
}

VerbsApi VerbsApi::unavailable() { return table_from(nullptr); }

// Initialisation of a local static runs once even with concurrent first callers. A failed load is
// kept as well: the stubs stay for the life of the process and the reason is not recorded.
const VerbsApi& VerbsApi::system() {
  static const VerbsApi api = load("libibverbs.so.1");
  return api;
}

// Takes the code as an argument because some verbs return it and others leave it in errno.
std::string verb_error_text(std::string_view verb, int err) {
  return fmt::format("{} failed: {}", verb, common::os_error_text(err));
}

}  // namespace nimbra::transfer
