// The key under which the prefetch scheduler keeps a query's task and its
// failed-remote mark: the request id scoped by the namespace, so that one
// instance's request id can never collect the blocks fetched for another
// namespace. The form "<namespace length>:<namespace>/<req_id>" is
// injective (the length delimits the namespace) and still readable in the
// scheduler's own log lines.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nimbra::core::offload {

inline std::string prefetch_task_key(std::string_view namespace_, std::string_view req_id) {
  return fmt::format("{}:{}/{}", namespace_.size(), namespace_, req_id);
}

}  // namespace nimbra::core::offload
