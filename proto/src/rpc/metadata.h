// Custom metadata of a gRPC call: header names (lower case) to values.
#pragma once

#include <map>
#include <string>

namespace nimbra::proto {

using Metadata = std::multimap<std::string, std::string>;

}  // namespace nimbra::proto
