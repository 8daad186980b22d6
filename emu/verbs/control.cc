/*
 * Turns fault plan text into records and decides, event by event, whether a verb call or a work
 * request should fail. Parsed faults live in one lazily built object, seeded from the
 * configuration; count_call and next_work_request run each event past that list under its mutex,
 * and skip the lock while nothing is armed. The same object holds the call counters, live-object
 * counters and stall flag as atomics. A parse failure leaves its reason in a per-thread text, so
 * it has to be read on the thread that got the failure.
 */
#include "emu/verbs/control.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/src/sync/mutex.h"
#include "emu/verbs/config.h"

namespace nimbra::emu::rdma {
namespace {

constexpr std::size_t kVerbCount = std::size(kVerbs);

thread_local std::string tls_detail;

struct Fault {
  std::string verb;  // "wr" for work requests
  int error = 0;
  WrFault wr{};
  std::uint64_t nth = 0;
  bool repeat = false;
  std::uint64_t seen = 0;
};

struct Control {
  std::atomic<std::uint64_t> calls[kVerbCount] = {};
  std::atomic<std::int64_t> live[static_cast<int>(Live::kCount)] = {};
  std::atomic<bool> stall{false};
  // Mirrors whether faults is non-empty, so that calls can skip mu while it is false. Fired faults
  // stay in the list, so this goes back to false only through clear_faults.
  std::atomic<bool> armed{false};
  common::Mutex mu;
  std::vector<Fault> faults NIMBRA_GUARDED_BY(mu);
};

std::optional<std::size_t> verb_index(std::string_view verb) {
  for (std::size_t i = 0; i < kVerbCount; ++i) {
    if (kVerbs[i] == verb) return i;
  }
  return std::nullopt;
}

struct Named {
  const char* name;
  int value;
};

constexpr Named kErrnos[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},         {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT},   {"EBUSY", EBUSY},
    {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC},   {"ENOSYS", ENOSYS},
    {"EOPNOTSUPP", EOPNOTSUPP}, {"ETIMEDOUT", ETIMEDOUT}, {"EPROTO", EPROTO},
};

constexpr Named kStatuses[] = {
    {"IBV_WC_SUCCESS", IBV_WC_SUCCESS},
    {"IBV_WC_LOC_LEN_ERR", IBV_WC_LOC_LEN_ERR},
    {"IBV_WC_LOC_QP_OP_ERR", IBV_WC_LOC_QP_OP_ERR},
    {"IBV_WC_LOC_PROT_ERR", IBV_WC_LOC_PROT_ERR},
    {"IBV_WC_WR_FLUSH_ERR", IBV_WC_WR_FLUSH_ERR},
    {"IBV_WC_BAD_RESP_ERR", IBV_WC_BAD_RESP_ERR},
    {"IBV_WC_LOC_ACCESS_ERR", IBV_WC_LOC_ACCESS_ERR},
    {"IBV_WC_REM_INV_REQ_ERR", IBV_WC_REM_INV_REQ_ERR},
    {"IBV_WC_REM_ACCESS_ERR", IBV_WC_REM_ACCESS_ERR},
    {"IBV_WC_REM_OP_ERR", IBV_WC_REM_OP_ERR},
    {"IBV_WC_RETRY_EXC_ERR", IBV_WC_RETRY_EXC_ERR},
    {"IBV_WC_RNR_RETRY_EXC_ERR", IBV_WC_RNR_RETRY_EXC_ERR},
    {"IBV_WC_FATAL_ERR", IBV_WC_FATAL_ERR},
    {"IBV_WC_GENERAL_ERR", IBV_WC_GENERAL_ERR},
};

// Tries the names first, then a decimal number that must use up the whole text, so "12x" is
// refused. A minus sign is accepted, which leaves range checks to the caller.
template <std::size_t N>
std::optional<int> parse_named(std::string_view text, const Named (&table)[N]) {
  for (const Named& n : table) {
    if (text == n.name) return n.value;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One VERB:ERRNO:N[+] or wr:STATUS[/VENDOR]:N[+] item.
std::optional<Fault> parse_fault(std::string_view item) {
  // Splitting at the outer colons turns "wr:5/7:3+" into "wr", "5/7" and "3+"; with a single colon
  // both searches meet and the item is refused.
  const std::size_t first = item.find(':');
  const std::size_t last = item.rfind(':');
  if (first == std::string_view::npos || first == last) {
    set_detail(fmt::format("fault {:?} is not VERB:ERRNO:N or wr:STATUS:N", item));
    return std::nullopt;
  }
  Fault f;
  f.verb = std::string(item.substr(0, first));
  const std::string_view what = item.substr(first + 1, last - first - 1);
  std::string_view count = item.substr(last + 1);
  f.repeat = !count.empty() && count.back() == '+';
  if (f.repeat) count.remove_suffix(1);
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), f.nth);
  if (ec != std::errc() || end != count.data() + count.size() || f.nth == 0) {
    set_detail(fmt::format("fault {:?}: {:?} is not a count from 1", item, count));
    return std::nullopt;
  }
  if (f.verb == "wr") {
    const std::size_t slash = what.find('/');
    auto status = parse_named(what.substr(0, slash), kStatuses);
    std::uint32_t vendor = 0;
    bool vendor_ok = true;
    if (slash != std::string_view::npos) {
      const std::string_view v = what.substr(slash + 1);
      auto [vend, vec] = std::from_chars(v.data(), v.data() + v.size(), vendor);
      vendor_ok = !v.empty() && vec == std::errc() && vend == v.data() + v.size();
    }
    // Numbers need not appear in kStatuses; the bounds keep the cast below inside the enum.
    if (!status || !vendor_ok || *status < 0 || *status > IBV_WC_TM_RNDV_INCOMPLETE) {
      set_detail(fmt::format("fault {:?}: bad work completion status {:?}", item, what));
      return std::nullopt;
    }
    f.wr = WrFault{static_cast<ibv_wc_status>(*status), vendor};
    return f;
  }
  if (!verb_index(f.verb)) {
    set_detail(fmt::format("fault {:?}: no verb {:?}", item, f.verb));
    return std::nullopt;
  }
  auto error = parse_named(what, kErrnos);
  // Zero is refused because verbs that return the errno itself would report it as success.
  if (!error || *error <= 0) {
    set_detail(fmt::format("fault {:?}: bad errno {:?}", item, what));
    return std::nullopt;
  }
  f.error = *error;
  return f;
}

bool parse_plan(std::string_view plan, std::vector<Fault>& out) {
  while (!plan.empty()) {
    const std::size_t comma = plan.find(',');
    const std::string_view item = plan.substr(0, comma);
    // Without the npos case, npos + 1 wraps to 0 and the last item would be parsed again without
    // end.
    plan = comma == std::string_view::npos ? std::string_view() : plan.substr(comma + 1);
    if (item.empty()) continue;
    auto fault = parse_fault(item);
    if (!fault) return false;
    out.push_back(std::move(*fault));
  }
  return true;
}

Control& control() {
  static Control* const instance = [] {
    auto* c = new Control();  // never destroyed
    common::MutexLock lock(c->mu);
    // No caller can receive this failure, so it is printed; items before the malformed one are
    // armed all the same.
    if (!parse_plan(config().faults, c->faults)) {
      std::fprintf(stderr, "nimbra-emu-rdma: NIMBRA_EMU_RDMA_FAULTS: %s\n", tls_detail.c_str());
    }
    c->armed.store(!c->faults.empty());
    c->stall.store(config().stall);
    return c;
  }();
  return *instance;
}

// Counts one event of `verb` against the armed faults; the first that fires.
const Fault* fire(Control& c, std::string_view verb) NIMBRA_REQUIRES(c.mu) {
  const Fault* hit = nullptr;
  for (Fault& f : c.faults) {
    if (f.verb != verb) continue;
    // Each fault for the verb counts the event, even once a hit is found. With
    // "ibv_reg_mr:ENOMEM:2,ibv_reg_mr:EIO:2+", call 1 passes, call 2 meets both and gives ENOMEM,
    // and call 3 gives EIO.
    ++f.seen;
    if (hit == nullptr && (f.seen == f.nth || (f.repeat && f.seen > f.nth))) hit = &f;
  }
  return hit;
}

}  // namespace

void set_detail(std::string text) { tls_detail = std::move(text); }
const std::string& detail() { return tls_detail; }

std::optional<int> count_call(std::string_view verb) {
  Control& c = control();
  // Counted before the fault check, so injected failures show up in call_count too.
  if (auto i = verb_index(verb)) c.calls[*i].fetch_add(1, std::memory_order_relaxed);
  if (!c.armed.load(std::memory_order_acquire)) return std::nullopt;
  common::MutexLock lock(c.mu);
  // The pointer leads into c.faults, so the error is copied out while the lock is held.
  if (const Fault* f = fire(c, verb)) return f->error;
  return std::nullopt;
}

std::uint64_t call_count(std::string_view verb) {
  auto i = verb_index(verb);
  return i ? control().calls[*i].load(std::memory_order_relaxed) : 0;
}

std::optional<WrFault> next_work_request() {
  Control& c = control();
  if (!c.armed.load(std::memory_order_acquire)) return std::nullopt;
  common::MutexLock lock(c.mu);
  if (const Fault* f = fire(c, "wr")) return f->wr;
  return std::nullopt;
}

bool arm_fault_plan(std::string_view plan) {
  std::vector<Fault> parsed;
  const bool ok = parse_plan(plan, parsed);
  Control& c = control();
  common::MutexLock lock(c.mu);
  // Appended behind faults armed earlier, which therefore win a tie in fire. After a malformed
  // item, the ones before it are still armed while the result is false.
  for (Fault& f : parsed) c.faults.push_back(std::move(f));
  c.armed.store(!c.faults.empty(), std::memory_order_release);
  return ok;
}

void clear_faults() {
  Control& c = control();
  common::MutexLock lock(c.mu);
  // Drops the seen counts with the faults, so a plan armed again counts from 1.
  c.faults.clear();
  c.armed.store(false, std::memory_order_release);
}

void live_add(Live kind, int delta) {
  control().live[static_cast<int>(kind)].fetch_add(delta, std::memory_order_relaxed);
}

std::uint64_t live(Live kind) {
  const auto v = control().live[static_cast<int>(kind)].load(std::memory_order_relaxed);
  // A negative balance reads as 0; cast directly, -1 would become the largest value, which
  // nimbra_emu_rdma_live returns for an unknown kind.
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

std::optional<Live> live_kind(std::string_view name) {
  if (name == "context") return Live::kContext;
  if (name == "pd") return Live::kPd;
  if (name == "mr") return Live::kMr;
  if (name == "cq") return Live::kCq;
  if (name == "qp") return Live::kQp;
  return std::nullopt;
}

void set_stall(bool on) { control().stall.store(on, std::memory_order_release); }
bool stalled() { return control().stall.load(std::memory_order_acquire); }

}  // namespace nimbra::emu::rdma
