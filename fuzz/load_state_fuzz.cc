// Fuzz target: the load-state record check (LoadState::attach and store).
//
// Input: the whole content of a client's shared-memory object, written to an
// object of this process's own before each attach. Checked on every input:
// an accepted record lies where the rules allow (offset at least 8, a
// multiple of 8, its 16 bytes within the object) and carries the magic and
// version; store() then writes exactly the state word.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "core/src/sync_state/load_state.h"

namespace {

using nimbra::core::sync_state::LoadState;

using nimbra::fuzz::check;

const std::string& object_name() {
  static const std::string name = "/nimbra-load-state-fuzz-" + std::to_string(::getpid());
  return name;
}

struct Unlink {
  ~Unlink() { ::shm_unlink(object_name().c_str()); }
};

template <class T>
T word_at(const std::uint8_t* data, std::size_t offset) {
  T v;
  std::memcpy(&v, data + offset, sizeof(T));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Unlink unlink_at_exit;
  const std::string& name = object_name();
  const int fd = ::shm_open(name.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  check(fd >= 0, "shm_open failed");
  check(::ftruncate(fd, static_cast<off_t>(size)) == 0, "ftruncate failed");
  check(size == 0 || ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "pwrite failed");

  auto attached = LoadState::attach(name);
  if (attached) {
    const std::uint64_t offset = attached->record_offset();
    check(size >= nimbra::core::sync_state::kLoadStateMinMapping, "accepted an object under 32 bytes");
    check(offset >= 8 && offset % 8 == 0, "accepted an offset below 8 or not a multiple of 8");
    check(offset <= size && size - offset >= 16, "accepted a record past the object's end");
    check(word_at<std::uint64_t>(data, 0) == offset, "the offset is not the object's first word");
    check(word_at<std::uint32_t>(data, offset) == 0x4B56534D, "accepted a wrong magic");
    check(word_at<std::uint32_t>(data, offset + 4) == 1, "accepted a wrong version");
    check(attached->store(nimbra::core::sync_state::kLoadStateDone).has_value(), "store failed");
    std::int64_t state = 0;
    check(::pread(fd, &state, sizeof state, static_cast<off_t>(offset + 8)) == sizeof state, "pread failed");
    check(state == nimbra::core::sync_state::kLoadStateDone, "store did not write the state word");
    std::string after(size, '\0');
    check(::pread(fd, after.data(), size, 0) == static_cast<ssize_t>(size), "pread failed");
    check(std::memcmp(after.data(), data, offset + 8) == 0 &&
              std::memcmp(after.data() + offset + 16, data + offset + 16, size - offset - 16) == 0,
          "store wrote outside the state word");
  }
  ::close(fd);
  return 0;
}
