/*
 * Names the calling thread after its NUMA node, cutting a longer name because pthread_setname_np
 * rejects it whole.
 */
#include "common/src/numa/run_on_numa.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace nimbra::common::numa::detail {

void name_numa_thread(NumaNode node) {
  std::string name = fmt::format("numa{}-init", node.value());
  name.resize(std::min<std::size_t>(name.size(), 15));
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace nimbra::common::numa::detail
