/*
 * Turns the per-node cpulist files of sysfs into a map from node number to CPU ids, and lists of
 * ids back into compact text. The sysfs reader lists the node directory, picks the entries that
 * begin with "node", reads the cpulist of each and passes the text to the list parser. A bad name,
 * an unreadable file or a malformed list ends the whole read with an error text, so a caller never
 * gets a partial map in its place. A node whose cpulist cannot be found is merely left out.
 */
#include "common/src/numa/cpu_topology.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "common/src/text/text.h"
#include "common/src/text/utf8.h"

namespace nimbra::common::numa {
namespace {

// Closes the directory stream on every return path; unique_ptr does not call it for a null
// pointer, as after a failed opendir.
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The names in `dir`, in listing order; entries that cannot be read end the
// listing early, as readdir reports them.
std::vector<std::string> list_names(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Copied, because the next readdir may overwrite the entry that `name` points into.
    names.emplace_back(name);
  }
  return names;
}

// Reads until a short count instead of asking for the size first, as sysfs files do not report the
// length of their content.
TextResult<std::string> read_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return std::unexpected(os_error_text(errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(file, &std::fclose);
  std::string text;
  char buf[4096];
  while (true) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file);
    text.append(buf, n);
    // fread returns less than asked only at the end or on an error, and ferror tells the two
    // apart. A file of exactly 4096 bytes takes a second pass that reads 0.
    if (n < sizeof buf) {
      if (std::ferror(file)) return std::unexpected(os_error_text(errno));
      break;
    }
  }
  if (!is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

// Splits at commas; a piece with a dash is a range, any other a single id. Only the ends of the
// whole text are trimmed, so "0, 1" fails on the piece " 1".
TextResult<std::vector<std::uint64_t>> parse_cpu_list(std::string_view text) {
  std::vector<std::uint64_t> cpus;
  text = trim_whitespace(text);
  if (text.empty()) return cpus;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view piece =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (piece.find('-') != std::string_view::npos) {
      const std::size_t dash = piece.find('-');
      if (piece.find('-', dash + 1) != std::string_view::npos) {
        return std::unexpected(fmt::format("Invalid CPU range format: {}", piece));
      }
      const std::string_view first_text = piece.substr(0, dash);
      const std::string_view last_text = piece.substr(dash + 1);
      const auto first = parse_u64(first_text);
      if (!first) return std::unexpected(fmt::format("Invalid CPU ID: {}", first_text));
      const auto last = parse_u64(last_text);
      if (!last) return std::unexpected(fmt::format("Invalid CPU ID: {}", last_text));
      // A reversed range such as "5-3" adds nothing and is no error. The test also keeps the
      // subtraction below from wrapping.
      if (*first <= *last) {
        // The difference is one less than the number of ids, so "0-65535" passes with 65536 ids
        // and "0-65536" fails. Adding one instead would overflow for the full 64-bit range.
        if (*last - *first >= kMaxCpuRangeIds) {
          return std::unexpected(fmt::format("CPU range too large: {}", piece));
        }
        // The exit test follows the push because `id <= *last` would hold forever when the last id
        // is the largest 64-bit value.
        for (std::uint64_t id = *first;; ++id) {
          cpus.push_back(id);
          if (id == *last) break;
        }
      }
    } else {
      const auto id = parse_u64(piece);
      if (!id) return std::unexpected(fmt::format("Invalid CPU ID: {}", piece));
      cpus.push_back(*id);
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals the text's length, where substr still yields an empty
    // piece, so "0," fails with an empty id.
    pos = comma + 1;
  }
  // unique drops only neighbouring equals, hence the sort first: 3,1,1 becomes 1,1,3 and then 1,3.
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

TextResult<CpuTopologyMap> read_cpu_topology_from_sysfs(const std::filesystem::path& sys_root) {
  const std::filesystem::path node_dir = sys_root / "devices/system/node";
  struct stat st{};
  // Checked apart from opendir so that a missing directory gets its own message; a path that
  // exists but is no directory fails at opendir.
  if (::stat(node_dir.c_str(), &st) != 0) {
    return std::unexpected("NUMA not supported: /sys/devices/system/node not found");
  }
  DirPtr dir(::opendir(node_dir.c_str()));
  if (!dir) {
    return std::unexpected(fmt::format("Failed to read node directory: {}", os_error_text(errno)));
  }
  CpuTopologyMap topology;
  for (const std::string& name : list_names(dir.get())) {
    // Entries such as "online" or "possible" are passed over, but whatever begins with "node" must
    // go on with a 32-bit number, or the read fails.
    if (!is_valid_utf8(name) || name.size() < 4 || !name.starts_with("node")) continue;
    const auto node = parse_u32(std::string_view(name).substr(4));
    if (!node) return std::unexpected(fmt::format("Invalid node directory name: {}", name));

    const std::filesystem::path cpulist = node_dir / name / "cpulist";
    struct stat file_st{};
    if (::stat(cpulist.c_str(), &file_st) != 0) continue;
    auto text = read_file(cpulist);
    if (!text) {
      return std::unexpected(fmt::format("Failed to read {}: {}", cpulist.string(), text.error()));
    }
    NIMBRA_ASSIGN_OR_RETURN(std::vector<std::uint64_t> cpus, parse_cpu_list(*text));
    // An empty list is stored too, which keeps memory-only nodes in the map.
    topology[*node] = std::move(cpus);
  }
  if (topology.empty()) return std::unexpected("No NUMA nodes found");
  return topology;
}

// Extends the run first..last while the next id is one above `last`, and writes it out when the
// chain breaks. For 0,1,2,3,8 the 8 writes "0-3" and opens a run that the final close_run writes.
std::string format_cpu_list(std::span<const std::uint64_t> cpus) {
  std::string out;
  if (cpus.empty()) return out;
  const auto close_run = [&out](std::uint64_t first, std::uint64_t last) {
    if (!out.empty()) out += ',';
    if (first == last) {
      fmt::format_to(std::back_inserter(out), "{}", first);
    } else {
      fmt::format_to(std::back_inserter(out), "{}-{}", first, last);
    }
  };
  std::uint64_t first = cpus[0];
  std::uint64_t last = cpus[0];
  for (std::size_t i = 1; i < cpus.size(); ++i) {
    // Without the first test, `last + 1` would wrap to 0 at the largest id, and a following 0
    // would join the run.
    if (last != UINT64_MAX && cpus[i] == last + 1) {
      last = cpus[i];
    } else {
      close_run(first, last);
      first = last = cpus[i];
    }
  }
  close_run(first, last);
  return out;
}

}  // namespace nimbra::common::numa
