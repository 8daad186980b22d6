// VerbsApi: the libibverbs entry points the transfer engine uses, as a table.
//
// VerbsApi::system() opens "libibverbs.so.1" by name (dlopen, lazy binding,
// once per process) and resolves each verb on its own; nothing links
// libibverbs. A missing library or symbol leaves a stub that fails with
// EOPNOTSUPP (pointer results: nullptr with errno = EOPNOTSUPP; int results:
// EOPNOTSUPP; query_gid_table: -EOPNOTSUPP), so a host without RDMA starts
// and fails only when NICs are named.
//
// The verbs that <infiniband/verbs.h> makes inline are dispatched the way the
// header does: post_send and poll_cq through context->ops, create_qp_ex
// through verbs_context (EOPNOTSUPP when the provider lacks it), query_port
// through verbs_context with the exported ibv_query_port as fallback, and
// query_gid_table through the exported _ibv_query_gid_table with the entry
// size of this header.
//
// The table is a seam: tests build their own (see fake_verbs_for_test.h).
// Whatever is made through a table (contexts, regions, queue pairs) keeps a
// pointer to it, so a table must outlive everything made through it;
// system() lives for the whole process.
//
// Thread safety: immutable after construction; the verbs themselves are
// thread-safe as libibverbs documents.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <infiniband/verbs.h>

namespace nimbra::transfer {

// Header-style dispatch of the inline verbs; the defaults of the table.
int dispatch_post_send(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr);
int dispatch_poll_cq(ibv_cq* cq, int num_entries, ibv_wc* wc);
ibv_qp* dispatch_create_qp_ex(ibv_context* context, ibv_qp_init_attr_ex* attr);

struct VerbsApi {
  // Exported symbols, resolved by these names.
  ibv_device** (*get_device_list)(int* num_devices) = nullptr;               // ibv_get_device_list
  void (*free_device_list)(ibv_device** list) = nullptr;                     // ibv_free_device_list
  const char* (*get_device_name)(ibv_device* device) = nullptr;              // ibv_get_device_name
  ibv_context* (*open_device)(ibv_device* device) = nullptr;                 // ibv_open_device
  int (*close_device)(ibv_context* context) = nullptr;                       // ibv_close_device
  int (*query_device)(ibv_context* context, ibv_device_attr* attr) = nullptr;  // ibv_query_device
  // ibv_query_port, the exported fallback (its attr is the compat layout,
  // a prefix of ibv_port_attr); use query_port() below.
  int (*query_port_compat)(ibv_context* context, std::uint8_t port, ibv_port_attr* attr) = nullptr;
  int (*query_gid)(ibv_context* context, std::uint8_t port, int index, ibv_gid* gid) = nullptr;  // ibv_query_gid
  // _ibv_query_gid_table; use query_gid_table() below.
  ssize_t (*query_gid_table_sized)(ibv_context* context, ibv_gid_entry* entries, std::size_t max_entries,
                                   std::uint32_t flags, std::size_t entry_size) = nullptr;
  // _ibv_query_gid_ex: one entry, for libraries without the table query.
  int (*query_gid_ex_sized)(ibv_context* context, std::uint32_t port, std::uint32_t index, ibv_gid_entry* entry,
                            std::uint32_t flags, std::size_t entry_size) = nullptr;
  ibv_pd* (*alloc_pd)(ibv_context* context) = nullptr;                       // ibv_alloc_pd
  int (*dealloc_pd)(ibv_pd* pd) = nullptr;                                   // ibv_dealloc_pd
  ibv_mr* (*reg_mr)(ibv_pd* pd, void* addr, std::size_t length, int access) = nullptr;  // ibv_reg_mr
  int (*dereg_mr)(ibv_mr* mr) = nullptr;                                     // ibv_dereg_mr
  ibv_cq* (*create_cq)(ibv_context* context, int cqe, void* cq_context, ibv_comp_channel* channel,
                       int comp_vector) = nullptr;                           // ibv_create_cq
  int (*destroy_cq)(ibv_cq* cq) = nullptr;                                   // ibv_destroy_cq
  int (*destroy_qp)(ibv_qp* qp) = nullptr;                                   // ibv_destroy_qp
  int (*modify_qp)(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask) = nullptr;  // ibv_modify_qp

  // Inline in the header; these defaults dispatch as the header does.
  int (*post_send)(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr) = &dispatch_post_send;
  int (*poll_cq)(ibv_cq* cq, int num_entries, ibv_wc* wc) = &dispatch_poll_cq;
  ibv_qp* (*create_qp_ex)(ibv_context* context, ibv_qp_init_attr_ex* attr) = &dispatch_create_qp_ex;

  // The port's attributes: through verbs_context when the provider has
  // query_port there, else query_port_compat on a zeroed attr.
  int query_port(ibv_context* context, std::uint8_t port, ibv_port_attr* attr) const;
  // Every valid GID entry of the device (query_gid_table_sized with this
  // header's entry size): the entry count, or a negative errno.
  ssize_t query_gid_table(ibv_context* context, ibv_gid_entry* entries, std::size_t max_entries,
                          std::uint32_t flags) const;

  // The process's libibverbs table, opened once on first use.
  static const VerbsApi& system();

  // Opens `soname` and builds a table from it; every verb it lacks (all of
  // them when it does not load) is a stub. `load_error` (optional) receives
  // the dlopen failure text, or stays empty.
  static VerbsApi load(const char* soname, std::string* load_error = nullptr);

  // A table of stubs only.
  static VerbsApi unavailable();

 private:
  static VerbsApi table_from(void* lib);  // null: stubs only
};

// "<verb> failed: <description> (os error <n>)" for an errno value.
std::string verb_error_text(std::string_view verb, int err);

}  // namespace nimbra::transfer
