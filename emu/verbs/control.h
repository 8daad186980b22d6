// The emulated NICs' controls for tests: injected faults, call counts,
// live-object counters, held completions and why the last call failed.
//
// Fault plan (NIMBRA_EMU_RDMA_FAULTS, nimbra_emu_rdma_fault_arm_plan), items
// separated by commas, N counted from 1 from when the item was armed, "+" for
// "and every later one":
//   VERB:ERRNO:N[+]        the verb fails with ERRNO (a name such as ENOMEM,
//                          EOPNOTSUPP, or a number) on its Nth call; VERB is
//                          one of kVerbs (ibv_query_gid_table stands for
//                          _ibv_query_gid_table, which returns -ERRNO)
//   wr:STATUS[/VENDOR]:N[+] the Nth work request posted in this process
//                          completes with STATUS (IBV_WC_... name or number)
//                          and vendor error VENDOR, and its QP goes to the
//                          error state (later work requests are flushed)
// An injected verb failure returns at once and changes nothing.
//
// Thread safety: everything may be called from any thread; the detail text
// is per thread.
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nimbra::emu::rdma {

// Verbs that count calls and can be faulted.
inline constexpr std::string_view kVerbs[] = {
    "ibv_get_device_list", "ibv_open_device",  "ibv_close_device", "ibv_query_device",
    "ibv_query_port",      "ibv_query_gid",    "ibv_query_gid_table", "ibv_alloc_pd",
    "ibv_dealloc_pd",      "ibv_reg_mr",       "ibv_dereg_mr",     "ibv_create_cq",
    "ibv_destroy_cq",      "ibv_create_qp",    "ibv_destroy_qp",   "ibv_modify_qp",
    "ibv_query_qp",        "ibv_post_send",    "ibv_poll_cq",
};

enum class Live : int { kContext, kPd, kMr, kCq, kQp, kCount };

void set_detail(std::string text);
const std::string& detail();

// Sets the detail and returns `code`.
template <class Code, class... Args>
Code fail(Code code, fmt::format_string<Args...> format, Args&&... args) {
  set_detail(fmt::format(format, std::forward<Args>(args)...));
  return code;
}

// Counts one call of `verb` (one of kVerbs); the errno to inject, if any.
std::optional<int> count_call(std::string_view verb);
std::uint64_t call_count(std::string_view verb);

// A status to inject for the next work request, if the plan says so.
struct WrFault {
  ibv_wc_status status;
  std::uint32_t vendor_err;
};
std::optional<WrFault> next_work_request();

bool arm_fault_plan(std::string_view plan);
void clear_faults();

void live_add(Live kind, int delta);
std::uint64_t live(Live kind);
// "context", "pd", "mr", "cq", "qp"; nothing for other names.
std::optional<Live> live_kind(std::string_view name);

void set_stall(bool on);
bool stalled();

}  // namespace nimbra::emu::rdma

// Begins an exported verb: counts the call and returns an injected fault
// through `on_fault(errno)`.
#define NIMBRA_EMU_RDMA_VERB(name, on_fault)                                        \
  if (auto nimbra_fault_ = ::nimbra::emu::rdma::count_call(name)) {                 \
    ::nimbra::emu::rdma::set_detail(fmt::format("{}: injected fault", name));       \
    return on_fault(*nimbra_fault_);                                                \
  }
