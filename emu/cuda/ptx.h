// Reading PTX text as far as the emulated driver needs: the ISA version, the
// target architecture, and each kernel entry with the byte sizes of its
// parameters (which is how the launch reads the kernel's arguments).
// Pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::emu {

struct PtxEntry {
  std::string name;
  std::vector<std::size_t> param_sizes;
};

struct PtxModule {
  int version_major = 0;
  int version_minor = 0;
  int target_sm = 0;  // 75 for ".target sm_75"
  std::vector<PtxEntry> entries;
};

// Fails with a text naming what is missing or malformed.
std::expected<PtxModule, std::string> parse_ptx(std::string_view text);

// The newest PTX ISA version (major * 10 + minor) that a driver of the given
// version (1000 * major + 10 * minor) can compile.
int max_ptx_isa_for_driver(int driver_version);

}  // namespace nimbra::emu
