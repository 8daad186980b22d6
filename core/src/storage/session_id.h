// Random version-4 UUIDs in their standard text form: 36 characters, lower-case
// hexadecimal digits in groups of 8-4-4-4-12 separated by hyphens.
#pragma once

#include <string>

namespace nimbra::core {

std::string new_uuid_v4();

}  // namespace nimbra::core
