/*
 * Pins threads to nodes of the real host and of temporary sysfs trees, then compares the affinity
 * that the kernel reports. The trees are built from the CPUs this process may use, so the expected
 * sets fit the machine the tests run on. The later tests go through run_on_numa and check the
 * thread's name, the value or error that comes back, and whether the function ran at all.
 */
#include "common/src/numa/pin.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/src/numa/cpu_topology.h"
#include "common/src/numa/fake_host_for_test.h"
#include "common/src/numa/run_on_numa.h"

namespace nimbra::common::numa {
namespace {

using testing::FakeHost;
using Cpus = std::vector<std::uint64_t>;

// Lists the calling thread's CPUs in ascending order, so results can be compared as vectors. Only
// ids below CPU_SETSIZE fit in the set.
Cpus current_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  Cpus cpus;
  for (std::uint64_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Runs `fn` on a fresh thread so that pinning never touches the test's thread.
template <class F>
auto on_fresh_thread(F fn) {
  // Created before fn runs, so fn's result type must be default-constructible and assignable.
  // join() returns before the value is read, so the write and the read cannot overlap.
  decltype(fn()) result;
  std::thread([&] { result = fn(); }).join();
  return result;
}

TEST(PinThread, RealHostNodeZero) {
  const auto host_cpus = read_cpu_topology_from_sysfs();
  ASSERT_TRUE(host_cpus) << host_cpus.error();
  // at() throws when the host lists no node 0, which fails the test.
  const Cpus node0 = host_cpus->at(0);
  const auto [status, after] = on_fresh_thread([] {
    auto status = pin_thread_to_numa_node(NumaNode(0));
    return std::pair(status, current_affinity());
  });
  ASSERT_TRUE(status) << status.error();
  ASSERT_FALSE(after.empty());
  // Tests for a subset, not equality, because the kernel leaves out CPUs that are offline or
  // outside the process's cpuset. binary_search relies on the node's list being sorted.
  for (const std::uint64_t cpu : after) EXPECT_TRUE(std::binary_search(node0.begin(), node0.end(), cpu));
}

TEST(PinThread, RestrictsToExactlyTheNodesCpus) {
  // Up to four of the CPUs this process may use, so the kernel accepts them all.
  const Cpus allowed = current_affinity();
  // The min() keeps the range inside the vector on machines that allow fewer than four CPUs.
  const Cpus chosen(allowed.begin(), allowed.begin() + std::min<std::size_t>(4, allowed.size()));
  FakeHost host;
  host.add_node("node0", format_cpu_list(allowed) + "\n");
  host.add_node("node1", format_cpu_list(chosen) + "\n");
  host.add_node("node2", std::to_string(chosen[0]) + ",2000\n");  // beyond the 1024-bit set
  const auto pinned = [&](std::uint32_t node) {
    return on_fresh_thread([&] {
      const auto status = pin_thread_to_numa_node(NumaNode(node), host.root());
      EXPECT_TRUE(status) << status.error();
      return current_affinity();
    });
  };
  EXPECT_EQ(pinned(1), chosen);
  // Id 2000 makes the mask grow to 2048 bits. The kernel ignores a CPU it does not have as long as
  // a usable one remains, so only chosen[0] is left.
  EXPECT_EQ(pinned(2), Cpus{chosen[0]});
}

TEST(PinThread, FailureTexts) {
  FakeHost host;
  host.add_node("node0", "0\n");
  host.add_node("node1", "\n");
  host.add_node("node5", "1023\n");  // a CPU this machine does not have
  host.add_node("node6", "0,70000\n");
  FakeHost bare;  // no /sys/devices/system/node
  struct Case {
    NumaNode node;
    const FakeHost* root;
    std::string want;
  };
  // Node 5 names only an absent CPU, so the kernel itself refuses the mask. Node 6 is refused
  // before that call: one id above the limit rejects the whole list, although CPU 0 is in it.
  const Case cases[] = {
      {NumaNode::UNKNOWN, &host, "Cannot pin to unknown NUMA node"},
      {NumaNode(7), &host, "No CPUs found for NUMA node 7"},
      {NumaNode(1), &host, "CPU list is empty for NUMA node 1"},
      {NumaNode(5), &host, "sched_setaffinity failed: Invalid argument (os error 22)"},
      {NumaNode(6), &host, "CPU id 70000 of NUMA node 6 is above the supported maximum of 65535"},
      {NumaNode(0), &bare,
       "Failed to get NUMA topology: NUMA not supported: /sys/devices/system/node not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Both readings are taken on the thread that tries to pin, as that is the only thread whose
    // affinity the call could change.
    const auto [status, before, after] = on_fresh_thread([&] {
      const Cpus before = current_affinity();
      const auto status = pin_thread_to_numa_node(c.node, c.root->root());
      return std::tuple(status, before, current_affinity());
    });
    EXPECT_EQ(status, std::unexpected(c.want));
    EXPECT_EQ(before, after) << "a failed pin must leave the affinity as it was";
  }
}

// A host whose node 0 holds every CPU this process may use.
class RunOnNumaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.add_node("node0", format_cpu_list(current_affinity()) + "\n");
    // The blank list serves the empty cpulist case below.
    host_.add_node("node1", "\n");
  }
  FakeHost host_;
};

TEST_F(RunOnNumaTest, RunsPinnedOnANamedThread) {
  const auto result = run_on_numa(
      NumaNode(0),
      []() -> TextResult<std::string> {
        // Linux limits a thread name to 15 characters and a terminating zero. The name is read
        // inside the function, since pthread_self() must refer to the thread that runs it.
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        return std::string(name);
      },
      host_.root());
  EXPECT_EQ(result, std::string("numa0-init"));
}

TEST_F(RunOnNumaTest, FailureTexts) {
  struct Case {
    std::string name;
    NumaNode node;
    std::function<TextResult<int>()> fn;
    TextResult<int> want;
    // Tells errors found before the function is called from those it causes itself.
    bool fn_runs;
  };
  // Atomic because the function sets it on another thread than the one that resets and checks it.
  std::atomic<bool> ran{false};
  const auto value = [&ran]() -> TextResult<int> {
    ran = true;
    return 42;
  };
  const Case cases[] = {
      {"value", NumaNode(0), value, 42, true},
      {"unknown node", NumaNode::UNKNOWN, value, std::unexpected("Cannot run on unknown NUMA node"), false},
      {"missing node", NumaNode(7), value, std::unexpected("No CPUs found for NUMA node 7"), false},
      {"empty cpulist", NumaNode(1), value, std::unexpected("CPU list is empty for NUMA node 1"), false},
      {"function error", NumaNode(0),
       [&ran]() -> TextResult<int> {
         ran = true;
         return std::unexpected("pool creation failed: out of memory");
       },
       std::unexpected("pool creation failed: out of memory"), true},
      {"function throws", NumaNode(0),
       [&ran]() -> TextResult<int> {
         ran = true;
         throw std::runtime_error("boom");
       },
       std::unexpected("NUMA thread panicked or closed channel"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is shared by all cases; without the reset, a true left by one case would fail the
    // next one whose function must not run.
    ran = false;
    EXPECT_EQ(run_on_numa(c.node, c.fn, host_.root()), c.want) << c.name;
    EXPECT_EQ(ran, c.fn_runs) << c.name;
  }
  FakeHost bare;
  EXPECT_EQ(run_on_numa(NumaNode(0), value, bare.root()),
            std::unexpected("Failed to get NUMA topology: NUMA not supported: "
                            "/sys/devices/system/node not found"));
}

// A function object whose destructor throws once it has run: the thread ends
// abnormally after its result was sent.
struct ThrowsWhenDestroyed {
  bool armed = false;
  ThrowsWhenDestroyed() = default;
  // Moving hands the flag over and clears it in the source, so a moved-from object is destroyed
  // quietly and just one object can throw.
  ThrowsWhenDestroyed(ThrowsWhenDestroyed&& other) noexcept : armed(std::exchange(other.armed, false)) {}
  // Destructors are noexcept unless declared otherwise, and an exception leaving one would then
  // call std::terminate.
  ~ThrowsWhenDestroyed() noexcept(false) {
    if (armed) throw std::runtime_error("destructor");
  }
  TextResult<int> operator()() {
    armed = true;
    return 1;
  }
};

// The call itself returns 1, but the exception comes later, when the function object is destroyed,
// and the caller must get the error in place of that value. The text is shorter than the one for a
// function that throws while running.
TEST_F(RunOnNumaTest, AbnormalEndAfterSendingDiscardsTheResult) {
  EXPECT_EQ(run_on_numa(NumaNode(0), ThrowsWhenDestroyed{}, host_.root()),
            std::unexpected("NUMA thread panicked"));
}

TEST(RunOnNuma, RealHostNodeZero) {
  // Uses the default sysfs root and a function with no value to return, so success alone is
  // checked.
  const auto result = run_on_numa(NumaNode(0), []() -> TextStatus { return {}; });
  EXPECT_TRUE(result) << result.error();
}

}  // namespace
}  // namespace nimbra::common::numa
