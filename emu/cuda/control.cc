/*
 * Counts calls per entry point and decides which of them get an injected result. A call site is
 * looked up by name and passed to count_call, which bumps its counter and checks it against the
 * armed faults. Faults come from the environment's plan on first use and from the arm functions
 * later. Sites, faults and the trace each have their own mutex in one shared Control, while the
 * detail text is separate for each thread.
 */
#include "emu/cuda/control.h"

#include <charconv>
#include <cstdio>
#include <deque>
#include <mutex>

#include "common/src/cuda/result_names.h"
#include "common/src/sync/mutex.h"
#include "emu/cuda/config.h"
#include "emu/cuda/entry_points.h"

namespace nimbra::emu {
namespace {

thread_local std::string tls_detail;

struct Fault {
  std::string entry;
  int result;
  std::uint64_t nth;
  bool repeat;
  // Counts matching calls since this fault was armed, so two faults on one entry point armed at
  // different times count differently.
  std::uint64_t seen = 0;
};

struct Control {
  common::Mutex sites_mu;
  std::deque<CallSite> sites NIMBRA_GUARDED_BY(sites_mu);  // deque keeps addresses stable

  // Tells whether any fault is armed, so count_call can skip the mutex when there is none. It is
  // updated under faults_mu together with the list.
  std::atomic<bool> armed{false};
  common::Mutex faults_mu;
  std::vector<Fault> faults NIMBRA_GUARDED_BY(faults_mu);
  std::atomic<bool> tracing{false};
  common::Mutex trace_mu;
  std::string trace NIMBRA_GUARDED_BY(trace_mu);
};

Control& control();

// Driver names are tried before runtime names, so a name in both tables gives the driver's code.
// Anything else must be a plain integer.
std::optional<int> parse_result(std::string_view text) {
  if (auto code = nimbra::cuda::driver_result_from_name(text)) return code;
  if (auto code = nimbra::cuda::runtime_result_from_name(text)) return code;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Parses one ENTRY:RESULT:N[+] item; the reason goes to the detail on failure.
std::optional<Fault> parse_fault(std::string_view item) {
  const std::size_t first = item.find(':');
  // A missing first colon carries over as npos, so the single check below covers both. The item
  // cuInit:1:3+ splits into entry cuInit, result 1 and count 3 with repeat set.
  const std::size_t second =
      first == std::string_view::npos ? first : item.find(':', first + 1);
  if (second == std::string_view::npos) {
    set_detail(fmt::format("fault {:?} is not ENTRY:RESULT:N", item));
    return std::nullopt;
  }
  const std::string_view entry = item.substr(0, first);
  const std::string_view result_text = item.substr(first + 1, second - first - 1);
  std::string_view count = item.substr(second + 1);
  const bool repeat = !count.empty() && count.back() == '+';
  if (repeat) count.remove_suffix(1);
  if (!is_entry_point(entry)) {
    set_detail(fmt::format("fault {:?}: no entry point {:?}", item, entry));
    return std::nullopt;
  }
  const auto result = parse_result(result_text);
  if (!result) {
    set_detail(fmt::format("fault {:?}: unknown result {:?}", item, result_text));
    return std::nullopt;
  }
  std::uint64_t nth = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), nth);
  // Zero is refused because a fault compares its count after incrementing it, so the first call is
  // number 1.
  if (ec != std::errc() || end != count.data() + count.size() || nth == 0) {
    set_detail(fmt::format("fault {:?}: {:?} is not a call number from 1", item, count));
    return std::nullopt;
  }
  return Fault{std::string(entry), *result, nth, repeat};
}

// Parses a comma-separated plan; stops at the first malformed item.
bool parse_plan(std::string_view plan, std::vector<Fault>& out) {
  while (!plan.empty()) {
    const std::size_t comma = plan.find(',');
    const std::string_view item = plan.substr(0, comma);
    plan = comma == std::string_view::npos ? std::string_view() : plan.substr(comma + 1);
    // Empty items are skipped, so doubled or trailing commas do no harm.
    if (item.empty()) continue;
    auto fault = parse_fault(item);
    // Items parsed before the bad one stay in the output, and both callers arm them.
    if (!fault) return false;
    out.push_back(std::move(*fault));
  }
  return true;
}

Control& control() {
  static Control* const instance = [] {
    auto* c = new Control();  // never destroyed, like the rest of the emulator
    // The environment's plan is armed before any entry point can count a call.
    common::MutexLock lock(c->faults_mu);  // not shared yet; taken for the analysis
    // A malformed plan is only printed here and does not stop the emulator. The text is the detail
    // parse_fault just set on this thread.
    if (!parse_plan(config().faults, c->faults)) {
      std::fprintf(stderr, "nimbra-emu: NIMBRA_EMU_FAULTS: %s\n", tls_detail.c_str());
    }
    c->armed.store(!c->faults.empty());
    return c;
  }();
  return *instance;
}

}  // namespace

void set_detail(std::string text) { tls_detail = std::move(text); }
const std::string& detail() { return tls_detail; }

// Finds the site for a name or appends one. Sites are not removed, so the returned reference stays
// valid.
CallSite& call_site(std::string_view name) {
  Control& c = control();
  common::MutexLock lock(c.sites_mu);
  for (CallSite& site : c.sites) {
    if (site.name == name) return site;
  }
  CallSite& site = c.sites.emplace_back();
  site.name = name;
  return site;
}

std::optional<int> count_call(CallSite& site) {
  // Counted before the armed check, so call_count includes calls made with no fault armed.
  site.calls.fetch_add(1, std::memory_order_relaxed);
  Control& c = control();
  if (!c.armed.load(std::memory_order_acquire)) return std::nullopt;
  common::MutexLock lock(c.faults_mu);
  std::optional<int> hit;
  for (Fault& f : c.faults) {
    if (f.entry != site.name) continue;
    ++f.seen;
    // With count 3, the third call is hit, and with repeat the fourth and later ones too. The loop
    // goes on after a hit so that other faults on this entry point keep counting; the one armed
    // first decides the result.
    if (!hit && (f.seen == f.nth || (f.repeat && f.seen > f.nth))) hit = f.result;
  }
  return hit;
}

// Counting starts at arming: nth 1 means the next call, however many were made before.
bool arm_fault(std::string_view entry, int result, std::uint64_t nth, bool repeat) {
  if (!is_entry_point(entry)) {
    set_detail(fmt::format("no entry point {:?} to fault", entry));
    return false;
  }
  if (nth == 0) {
    set_detail("faults count calls from 1");
    return false;
  }
  Control& c = control();
  common::MutexLock lock(c.faults_mu);
  c.faults.push_back(Fault{std::string(entry), result, nth, repeat});
  c.armed.store(true, std::memory_order_release);
  return true;
}

bool arm_fault_plan(std::string_view plan) {
  // Parsed into a local list first, so the lock is held only while the faults are appended.
  std::vector<Fault> parsed;
  const bool ok = parse_plan(plan, parsed);
  Control& c = control();
  common::MutexLock lock(c.faults_mu);
  for (Fault& f : parsed) c.faults.push_back(std::move(f));
  if (!c.faults.empty()) c.armed.store(true, std::memory_order_release);
  return ok;
}

// Drops the environment's faults too, but leaves the call counts alone.
void clear_faults() {
  Control& c = control();
  common::MutexLock lock(c.faults_mu);
  c.faults.clear();
  c.armed.store(false, std::memory_order_release);
}

std::uint64_t call_count(std::string_view entry) {
  Control& c = control();
  common::MutexLock lock(c.sites_mu);
  for (const CallSite& site : c.sites) {
    if (site.name == entry) return site.calls.load(std::memory_order_relaxed);
  }
  // A name without a site reads as 0, and no site is created for it.
  return 0;
}

void set_trace(bool on) { control().tracing.store(on, std::memory_order_relaxed); }
bool trace_on() { return control().tracing.load(std::memory_order_relaxed); }

// Appends whether or not tracing is on; trace_on is for the caller to ask.
void trace_line(std::string line) {
  Control& c = control();
  common::MutexLock lock(c.trace_mu);
  c.trace += line;
  c.trace += '\n';
}

std::string take_trace() {
  Control& c = control();
  common::MutexLock lock(c.trace_mu);
  std::string out;
  // Swapping under the lock takes the text and empties the buffer in one step, so a line added
  // meanwhile lands in the next take.
  out.swap(c.trace);
  return out;
}

}  // namespace nimbra::emu
