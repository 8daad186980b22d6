// Byte counts as log lines print them: IEC units with one decimal
// ("512 B", "1.5 KiB", "30.0 GiB").
#pragma once

#include <cstdint>
#include <string>

namespace nimbra::common {

std::string format_bytes(std::uint64_t bytes);

}  // namespace nimbra::common
