// Test helper: a client's load-state record, created in POSIX shared memory
// under a name unique to the process, laid out as asked, and unlinked when
// the helper goes.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/sync_state/load_state_error.h"

namespace nimbra::core::testing_support {

// The defaults describe a record that attaches: the offset word in bytes 0 to 7, the header at 8
// and the state at 16. Tests override single fields with designated initializers, which must
// follow the declaration order.
struct RecordLayout {
  std::uint64_t size = 64;
  std::uint64_t offset = 8;
  std::uint32_t magic = sync_state::kLoadStateMagic;
  std::uint32_t version = sync_state::kLoadStateVersion;
  std::int64_t state = 0;
};

class LoadStateRecord {
 public:
  // O_EXCL makes creation fail if the name already exists, so a leftover object is not reused.
  explicit LoadStateRecord(const RecordLayout& layout = {}) : name_(fresh_name()) {
    fd_ = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd_, 0) << name_ << ": " << std::strerror(errno);
    EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(layout.size)), 0);
    // Skipped for smaller objects, because a write past the end would grow the object and spoil
    // the size under test.
    if (layout.size >= 8) write_at(0, layout.offset);
    // Subtracting instead of adding keeps offsets near 2^64 from wrapping. Offset 24 in 32 bytes
    // leaves 8, less than the 16 a record takes, so nothing is written; offset 4 would overwrite
    // the offset word.
    if (layout.offset >= 8 && layout.offset < layout.size && layout.size - layout.offset >= 16) {
      write_at(layout.offset, layout.magic);
      write_at(layout.offset + 4, layout.version);
      write_at(layout.offset + 8, layout.state);
    }
  }
  ~LoadStateRecord() {
    ::close(fd_);
    ::shm_unlink(name_.c_str());
  }
  LoadStateRecord(const LoadStateRecord&) = delete;
  LoadStateRecord& operator=(const LoadStateRecord&) = delete;

  const std::string& name() const { return name_; }
  int fd() const { return fd_; }

  // The state follows the 4-byte magic and 4-byte version, so a record at 8 has it at byte 16.
  std::int64_t state(std::uint64_t offset = 8) const { return read_at<std::int64_t>(offset + 8); }
  std::uint64_t size() const {
    struct stat st {};
    EXPECT_EQ(::fstat(fd_, &st), 0);
    return static_cast<std::uint64_t>(st.st_size);
  }
  void resize(std::uint64_t size) const { EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(size)), 0); }

  template <class T>
  void write_at(std::uint64_t offset, T value) const {
    // Takes an explicit position, and a short write fails the test.
    EXPECT_EQ(::pwrite(fd_, &value, sizeof value, static_cast<off_t>(offset)),
              static_cast<ssize_t>(sizeof value));
  }
  template <class T>
  T read_at(std::uint64_t offset) const {
    T value{};
    EXPECT_EQ(::pread(fd_, &value, sizeof value, static_cast<off_t>(offset)),
              static_cast<ssize_t>(sizeof value));
    return value;
  }

  static std::string fresh_name() {
    // Shared by all records in the process; with the process id it keeps names distinct. The name
    // is only composed here, so it can also stand for an object that does not exist.
    static std::atomic<int> counter{0};
    return fmt::format("/nimbra-load-state-{}-{}", ::getpid(), counter.fetch_add(1));
  }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace nimbra::core::testing_support
