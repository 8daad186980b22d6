// The emulated RDMA NICs' test controls, for C++ tests.
//
// The controls are functions exported by the emulated libibverbs.so.1 (see
// emu/README.md); RdmaControl finds them in the verbs library that the
// process loads by name, i.e. the same one the transfer engine uses.
// attach() fails on a real libibverbs (no controls), so a test can tell.
//
// Thread safety: all members may be called from any thread; the detail text
// is the calling thread's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::emu {

class RdmaControl {
 public:
  // The controls of the emulated "libibverbs.so.1", or nothing.
  static std::optional<RdmaControl> attach();

  // Arms a fault plan: "VERB:ERRNO:N[+]" and "wr:STATUS[/VENDOR]:N[+]" items,
  // comma-separated. False when an item is malformed (see last_detail()).
  bool arm_faults(std::string_view plan) const;
  void clear_faults() const;

  // Calls of a verb since the process started.
  std::uint64_t call_count(std::string_view verb) const;
  // Live objects of a kind ("context", "pd", "mr", "cq", "qp"), all kinds for "all".
  std::uint64_t live(std::string_view kind = "all") const;

  // While on, ibv_poll_cq delivers nothing; completions are kept in order.
  void stall(bool on) const;

  std::string last_detail() const;
  std::string rendezvous_dir() const;

 private:
  struct Entries {
    int (*fault_arm_plan)(const char*);
    void (*fault_clear)();
    unsigned long long (*call_count)(const char*);
    unsigned long long (*live)(const char*);
    void (*stall)(int);
    const char* (*last_detail)();
    const char* (*dir)();
  };
  explicit RdmaControl(const Entries& entries) : e_(entries) {}
  Entries e_;
};

}  // namespace nimbra::emu
