#include "core/src/sync_state/load_state.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace nimbra::core::sync_state {
namespace {

// Names of 4,096 bytes or more are refused outright, whatever the system's
// own limit.
constexpr std::size_t kNameHardLimit = 4096;

// 0 for a name the system resolves inside its shared-memory directory, else
// the errno it is refused with. shm_open would accept several leading
// slashes; a slash anywhere after the first character is refused here, so a
// name can never reach another directory.
int check_name(std::string_view name) {
  if (name.size() >= kNameHardLimit) return ENAMETOOLONG;
  if (name.find('\0') != std::string_view::npos) return EINVAL;
  std::string_view rest = name;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return EINVAL;
  if (rest.size() > NAME_MAX) return ENAMETOOLONG;
  return 0;
}

// Unmaps on every early return of attach().
class ScopedMapping {
 public:
  ScopedMapping(void* address, std::size_t length) : address_(address), length_(length) {}
  ~ScopedMapping() {
    if (address_ != nullptr) ::munmap(address_, length_);
  }
  ScopedMapping(const ScopedMapping&) = delete;
  ScopedMapping& operator=(const ScopedMapping&) = delete;
  void* release() { return std::exchange(address_, nullptr); }

 private:
  void* address_;
  std::size_t length_;
};

// Reads one word at `offset`; false when the object ends before it.
template <class T>
bool read_word(int fd, std::uint64_t offset, T* out) {
  const ssize_t n = ::pread(fd, out, sizeof(T), static_cast<off_t>(offset));
  return n == static_cast<ssize_t>(sizeof(T));
}

std::uint64_t current_size(int fd, std::uint64_t fallback) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fallback;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::expected<LoadState, LoadStateError> LoadState::attach(std::string_view name) {
  if (const int err = check_name(name); err != 0) {
    return std::unexpected(LoadStateError::open_shmem({err}));
  }
  const std::string path(name);
  // glibc opens with O_NOFOLLOW and O_CLOEXEC.
  common::UniqueFd fd(::shm_open(path.c_str(), O_RDWR, 0));
  if (fd.get() < 0) return std::unexpected(LoadStateError::open_shmem({errno}));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(LoadStateError::open_shmem({errno}));
  const auto len = static_cast<std::uint64_t>(st.st_size);
  void* address = ::mmap(nullptr, static_cast<std::size_t>(len), PROT_READ | PROT_WRITE,
                         MAP_SHARED, fd.get(), 0);
  if (address == MAP_FAILED) return std::unexpected(LoadStateError::open_shmem({errno}));
  ScopedMapping mapping(address, static_cast<std::size_t>(len));

  if (len < kLoadStateMinMapping) {
    return std::unexpected(LoadStateError::mapping_too_small(len, kLoadStateMinMapping));
  }
  std::uint64_t offset = 0;
  if (!read_word(fd.get(), 0, &offset)) {
    return std::unexpected(
        LoadStateError::mapping_too_small(current_size(fd.get(), 0), sizeof offset));
  }
  if (offset < 8) return std::unexpected(LoadStateError::invalid_offset(offset, len));
  const auto base = reinterpret_cast<std::uint64_t>(address);
  std::uint64_t record = 0;
  if (__builtin_add_overflow(base, offset, &record)) {
    return std::unexpected(LoadStateError::overflow());
  }
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, std::uint64_t{16}, &end)) {
    return std::unexpected(
        LoadStateError::mapping_too_small(len, std::numeric_limits<std::uint64_t>::max()));
  }
  if (end > len) return std::unexpected(LoadStateError::mapping_too_small(len, end));
  if (record % 8 != 0) return std::unexpected(LoadStateError::misaligned(record, 8));
  if (record == 0) return std::unexpected(LoadStateError::null_pointer());

  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  if (!read_word(fd.get(), offset, &magic) || !read_word(fd.get(), offset + 4, &version)) {
    // The client shrank the object since it was sized.
    return std::unexpected(LoadStateError::mapping_too_small(current_size(fd.get(), 0), end));
  }
  if (magic != kLoadStateMagic || version != kLoadStateVersion) {
    return std::unexpected(LoadStateError::invalid_header(magic, version));
  }
  return LoadState(std::move(fd), mapping.release(), len, offset);
}

LoadState::LoadState(LoadState&& other) noexcept
    : fd_(std::move(other.fd_)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_len_(std::exchange(other.mapping_len_, 0)),
      record_offset_(other.record_offset_) {}

LoadState& LoadState::operator=(LoadState&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_len_ = std::exchange(other.mapping_len_, 0);
    record_offset_ = other.record_offset_;
  }
  return *this;
}

LoadState::~LoadState() { release(); }

void LoadState::release() {
  if (mapping_ != nullptr) ::munmap(mapping_, static_cast<std::size_t>(mapping_len_));
  mapping_ = nullptr;
  fd_.reset();  // after the unmap
}

common::TextStatus LoadState::store(std::int64_t value) const {
  const std::uint64_t word = record_offset_ + 8;
  const std::uint64_t word_end = word + sizeof value;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    return std::unexpected(
        fmt::format("load-state record cannot be sized: {}", common::os_error_text(errno)));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < word_end) {
    return std::unexpected(fmt::format(
        "load-state record shrank to {} bytes, below its state word's end at byte {}", size,
        word_end));
  }
  // One 8-byte write into the aligned word. Should the client shrink the
  // object right after the check, the write fails or re-extends the object;
  // it never faults.
  const ssize_t n = ::pwrite(fd_.get(), &value, sizeof value, static_cast<off_t>(word));
  if (n < 0) {
    return std::unexpected(
        fmt::format("load-state record write failed: {}", common::os_error_text(errno)));
  }
  if (n != static_cast<ssize_t>(sizeof value)) {
    return std::unexpected(
        fmt::format("load-state record write was cut short at {} of 8 bytes", n));
  }
  return {};
}

}  // namespace nimbra::core::sync_state
