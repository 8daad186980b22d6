// RAII owners of verbs objects made through a VerbsApi table.
//
// Contexts and protection domains are shared (every queue pair and memory
// region of a NIC keeps its NIC's objects alive); a region handle keeps its
// protection domain, and so its context, alive until the last holder goes
// (a batch in flight holds the regions it reads into). Completion queues and
// queue pairs have one owner each.
//
// Thread safety: handles are values; the verbs they call are thread-safe.
#pragma once

#include <memory>

#include "transfer/src/rc_backend/verbs_api.h"

namespace nimbra::transfer {

using ContextHandle = std::shared_ptr<ibv_context>;
using PdHandle = std::shared_ptr<ibv_pd>;
using MrHandle = std::shared_ptr<ibv_mr>;

inline ContextHandle own_context(const VerbsApi& api, ibv_context* ctx) {
  return ContextHandle(ctx, [api = &api](ibv_context* c) { api->close_device(c); });
}

inline PdHandle own_pd(const VerbsApi& api, ibv_pd* pd, ContextHandle context) {
  return PdHandle(pd, [api = &api, context = std::move(context)](ibv_pd* p) { api->dealloc_pd(p); });
}

inline MrHandle own_mr(const VerbsApi& api, ibv_mr* mr, PdHandle pd) {
  return MrHandle(mr, [api = &api, pd = std::move(pd)](ibv_mr* m) { api->dereg_mr(m); });
}

struct CqDeleter {
  const VerbsApi* api;
  void operator()(ibv_cq* cq) const noexcept {
    if (cq) api->destroy_cq(cq);
  }
};
using CqPtr = std::unique_ptr<ibv_cq, CqDeleter>;

struct QpDeleter {
  const VerbsApi* api;
  void operator()(ibv_qp* qp) const noexcept {
    if (qp) api->destroy_qp(qp);
  }
};
using QpPtr = std::unique_ptr<ibv_qp, QpDeleter>;

}  // namespace nimbra::transfer
