// The NUMA node of the pages behind virtual addresses of this process.
//
// Thread safety: stateless; may run on any thread at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nimbra::common::numa {

// One entry per address, in input order: the node of the page that holds the
// address, or -1 when the page is not present or not mapped. All pages are
// asked in one move_pages call in query mode (nothing is moved); when that call
// fails every entry is -1. An empty input makes no system call.
std::vector<std::int32_t> query_pages_numa(std::span<const std::uint64_t> addresses);

}  // namespace nimbra::common::numa
