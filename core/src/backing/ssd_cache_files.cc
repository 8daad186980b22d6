/*
 * Divides the configured capacity evenly over the cache files, then creates, empties and sizes
 * each file for direct I/O. open_cache_files checks the settings and works out the size before it
 * touches the disk. A single file may be named by the path itself; otherwise the paths are
 * directories, and all of them are checked and created before the first file is opened. Failures
 * come back as text, with descriptors closed by their owners on the way out.
 */
#include "core/src/backing/ssd_cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/src/backing/direct_io.h"

namespace nimbra::core::backing {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

common::TextResult<common::UniqueFd> open_sized(const std::filesystem::path& path, std::uint64_t size) {
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return std::unexpected(common::os_error_text(errno));
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    // The text is made before `fd` is destroyed, so closing the file cannot change errno first.
    return std::unexpected(common::os_error_text(errno));  // `fd` closes itself
  }
  return fd;
}

}  // namespace

// `fds` still owns the descriptors, so the returned numbers are valid only as long as their owners
// live.
std::vector<int> CacheFiles::raw_fds() const {
  std::vector<int> out;
  out.reserve(fds.size());
  for (const common::UniqueFd& fd : fds) out.push_back(fd.get());
  return out;
}

std::string cache_file_name(std::uint64_t number) { return fmt::format("shard-{:06}.dat", number); }

common::TextResult<std::uint64_t> per_file_capacity(std::uint64_t capacity_bytes, std::uint64_t files) {
  // Both divisions round down: 1535 bytes for one file hold two whole units of 512, so the file
  // gets 1024. Zero files are caught before the division.
  const std::uint64_t each = files == 0 ? 0 : capacity_bytes / files / kDirectIoAlignment * kDirectIoAlignment;
  if (each == 0) return std::unexpected(std::string("SSD cache capacity is too small for the requested shard count"));
  return each;
}

common::TextStatus create_private_directories(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  // Works through growing prefixes: for /a/b it tries /a, then /a/b.
  for (const auto& part : path) {
    prefix /= part;
    if (part.empty() || part == "/" || part == ".") continue;
    if (::mkdir(prefix.c_str(), kDirMode) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // Checking only after mkdir has failed also accepts a directory that another process makes in
    // the meantime. stat follows links, so a link to a directory counts too.
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // already there
    return std::unexpected(common::os_error_text(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

common::TextResult<CacheFiles> open_cache_files(const SsdCacheConfig& config) {
  if (config.paths.empty()) return std::unexpected(std::string("SSD cache paths cannot be empty"));
  if (config.shards_per_path == 0) {
    return std::unexpected(std::string("SSD cache needs at least one shard per path"));
  }
  const std::uint64_t n = config.paths.size() * std::uint64_t{config.shards_per_path};
  CacheFiles out;
  NIMBRA_ASSIGN_OR_RETURN(out.per_file_capacity, per_file_capacity(config.capacity_bytes, n));

  if (n == 1) {
    std::filesystem::path path = config.paths.front();
    struct stat st {};
    // A path that does not exist fails stat and is taken as the name of the file itself, so only
    // its parent directories are made.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A directory: the one file goes inside it, named as with more shards.
      path /= cache_file_name(0);
    } else if (path.has_parent_path()) {
      NIMBRA_RETURN_IF_ERROR(create_private_directories(path.parent_path()));
    }
    NIMBRA_ASSIGN_OR_RETURN(common::UniqueFd fd, open_sized(path, out.per_file_capacity));
    out.fds.push_back(std::move(fd));
    out.files.push_back(std::move(path));
    return out;
  }

  for (const std::filesystem::path& path : config.paths) {
    struct stat st {};
    // Each path is created before the next one is checked, so directories of earlier paths may
    // exist when a later path is refused.
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return std::unexpected(fmt::format(
          "SSD cache path {} must be a directory when using multiple paths or shards", path.string()));
    }
    NIMBRA_RETURN_IF_ERROR(create_private_directories(path));
  }
  out.fds.reserve(n);
  std::uint64_t number = 0;
  for (const std::filesystem::path& dir : config.paths) {
    for (std::uint32_t i = 0; i < config.shards_per_path; ++i, ++number) {
      std::filesystem::path file = dir / cache_file_name(number);
      // On failure `out` goes out of scope and closes what was opened.
      NIMBRA_ASSIGN_OR_RETURN(common::UniqueFd fd, open_sized(file, out.per_file_capacity));
      out.fds.push_back(std::move(fd));
      out.files.push_back(std::move(file));
    }
  }
  return out;
}

}  // namespace nimbra::core::backing
