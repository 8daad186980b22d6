// Test helpers of the SSD tier: a scratch directory on a file system that
// honours O_DIRECT (under /var/tmp, not tmpfs), aligned buffers, and files
// opened for direct I/O.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace nimbra::core::backing::testing_support {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = "/var/tmp/nimbra-ssd-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct FreeDeleter {
  void operator()(std::byte* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<std::byte, FreeDeleter>;

// `size` bytes at a 4096-byte boundary, filled with a pattern derived from `seed`.
inline AlignedBuffer aligned_buffer(std::size_t size, std::uint8_t seed = 0) {
  auto* p = static_cast<std::byte*>(std::aligned_alloc(4096, size == 0 ? 4096 : (size + 4095) / 4096 * 4096));
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::byte>((i * 31 + seed * 7 + (i >> 9)) & 0xff);
  return AlignedBuffer(p);
}

// An fd closed on scope exit.
class TestFd {
 public:
  explicit TestFd(int fd = -1) : fd_(fd) {}
  ~TestFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestFd(TestFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TestFd(const TestFd&) = delete;
  TestFd& operator=(const TestFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A file of `size` bytes opened for direct I/O with `flags` (O_RDWR by default).
inline TestFd direct_file(const std::filesystem::path& path, std::uint64_t size, int flags = O_RDWR) {
  {
    TestFd create(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_GE(create.get(), 0) << path;
    EXPECT_EQ(::ftruncate(create.get(), static_cast<off_t>(size)), 0);
  }
  TestFd fd(::open(path.c_str(), flags | O_DIRECT | O_CLOEXEC));
  EXPECT_GE(fd.get(), 0) << path << ": " << std::strerror(errno);
  return fd;
}

}  // namespace nimbra::core::backing::testing_support
