/*
 * Finds the node of each page with a single move_pages call and turns the kernel's per-page status
 * into a node number or -1.
 */
#include "common/src/numa/page_numa.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace nimbra::common::numa {

std::vector<std::int32_t> query_pages_numa(std::span<const std::uint64_t> addresses) {
  if (addresses.empty()) return {};
  const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<void*> pages;
  pages.reserve(addresses.size());
  for (const std::uint64_t address : addresses) {
    // Rounds the address down to the start of its page. The mask needs a power-of-two page size:
    // with 4096, 0x12345 becomes 0x12000.
    pages.push_back(reinterpret_cast<void*>(address & ~(page_size - 1)));
  }
  std::vector<int> status(addresses.size(), 0);
  // move_pages(pid 0 = this process, count, pages, nodes = null: query only,
  // status, flags 0).
  const long rc = ::syscall(SYS_move_pages, 0, pages.size(), pages.data(), nullptr, status.data(), 0);
  std::vector<std::int32_t> nodes(addresses.size(), -1);
  if (rc != 0) return nodes;
  for (std::size_t i = 0; i < status.size(); ++i) {
    // A negative status is an error code for that page alone, so its entry keeps the -1.
    if (status[i] >= 0) nodes[i] = status[i];
  }
  return nodes;
}

}  // namespace nimbra::common::numa
