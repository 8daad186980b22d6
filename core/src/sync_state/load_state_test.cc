// The load-state record: every attach error with its exact text, names that
// are refused before any system call, the single state store, and a client
// that shrinks its record after the server attached it.
#include "core/src/sync_state/load_state.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/sync_state/load_state_record_for_test.h"

namespace nimbra::core::sync_state {
namespace {

using ::testing::MatchesRegex;
using testing_support::LoadStateRecord;
using testing_support::RecordLayout;

// Creates a real object for each layout and checks both the kind and the complete text of the
// error that attach returns.
TEST(LoadStateTest, AttachErrorsAndTheirTexts) {
  struct Case {
    const char* what;
    RecordLayout layout;
    LoadStateError::Kind kind;
    std::string text;  // a regex for the texts that hold an address
  };
  // A record at offset 8 ends at byte 24, so the 32 required of the 24-byte object is a minimum
  // size, not the record's end. At offset 24 the end is 24 + 16 = 40, past 32. Offset 12 leaves a
  // last hex digit of c, since a mapping starts on a page boundary. The maximum minus 8, plus 16,
  // wraps round to 7, hence the overflow. The empty object counts as a failed open with EINVAL,
  // not as too small.
  const Case cases[] = {
      {"24-byte object", {.size = 24, .offset = 8}, LoadStateError::Kind::kMappingTooSmall,
       "shared memory too small \\(actual=24 bytes, required=32 bytes\\)"},
      {"offset inside the offset word", {.size = 32, .offset = 4},
       LoadStateError::Kind::kInvalidOffset,
       "invalid LoadState offset \\(offset=4, len=32\\) recorded in shared memory"},
      {"record past the end", {.size = 32, .offset = 24}, LoadStateError::Kind::kMappingTooSmall,
       "shared memory too small \\(actual=32 bytes, required=40 bytes\\)"},
      {"misaligned record", {.size = 64, .offset = 12}, LoadStateError::Kind::kMisaligned,
       "aligned pointer 0x[0-9a-f]*c is not 8-byte aligned"},
      {"wrong version", {.size = 64, .offset = 8, .version = 2},
       LoadStateError::Kind::kInvalidHeader,
       "invalid LoadState header \\(magic=0x4b56534d, version=2, expected magic=0x4b56534d, "
       "version=1\\)"},
      {"wrong magic", {.size = 64, .offset = 16, .magic = 0x12345678},
       LoadStateError::Kind::kInvalidHeader,
       "invalid LoadState header \\(magic=0x12345678, version=1, expected magic=0x4b56534d, "
       "version=1\\)"},
      {"largest offset", {.size = 64, .offset = std::numeric_limits<std::uint64_t>::max()},
       LoadStateError::Kind::kOverflow,
       "address calculation overflowed when aligning LoadState mapping"},
      {"offset whose end overflows", {.size = 64, .offset = std::numeric_limits<std::uint64_t>::max() - 8},
       LoadStateError::Kind::kOverflow,
       "address calculation overflowed when aligning LoadState mapping"},
      {"zero-length object", {.size = 0, .offset = 8}, LoadStateError::Kind::kOpenShmem,
       fmt::format("failed to open shared memory: Opening the shared memory failed, os error {}",
                   EINVAL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives to the end of the iteration, so the name still exists when attach looks it up.
    const LoadStateRecord record(c.layout);
    const auto attached = LoadState::attach(record.name());
    // Stops the test on an unexpected success, since error() below may only be read when there is
    // no value.
    ASSERT_FALSE(attached) << c.what;
    EXPECT_EQ(attached.error().kind(), c.kind) << c.what;
    // MatchesRegex must match the whole text, which is why the parentheses in the table are
    // escaped.
    EXPECT_THAT(attached.error().display_text(), MatchesRegex(c.text)) << c.what;
  }
}

// Builds the errors through their factories, which also reaches kCreateShmem and kNullPointer,
// kinds that no row of the attach table provokes.
TEST(LoadStateTest, DebugFormsNameTheVariantAndItsFields) {
  EXPECT_EQ(LoadStateError::mapping_too_small(16, 32).debug_text(),
            "MappingTooSmall { actual: 16, required: 32 }");
  EXPECT_EQ(LoadStateError::invalid_offset(4, 32).debug_text(), "InvalidOffset { offset: 4, len: 32 }");
  EXPECT_EQ(LoadStateError::open_shmem({2}).debug_text(), "OpenShmem(OpenFailed(2))");
  EXPECT_EQ(LoadStateError::overflow().debug_text(), "Overflow");
  EXPECT_EQ(LoadStateError::null_pointer().display_text(), "aligned LoadState pointer resolved to null");
  EXPECT_EQ(LoadStateError::create_shmem({12}).display_text(),
            "failed to create shared memory: Opening the shared memory failed, os error 12");
  EXPECT_EQ(LoadStateError::misaligned(0x1004, 8).display_text(),
            "aligned pointer 0x1004 is not 8-byte aligned");
}

// Each bad name must come back as an open failure with its own errno, which tells a missing object
// from an overlong or malformed name.
TEST(LoadStateTest, UnknownAndUnsafeNamesAreRefused) {
  // The slash does not count towards the limit: NAME_MAX characters after it still give ENOENT,
  // and one more gives ENAMETOOLONG.
  const std::string at_limit = "/" + std::string(NAME_MAX, 'n');
  struct Case {
    const char* what;
    std::string name;
    int os_error;
  };
  // fresh_name() creates nothing, so its row finds no object. The explicit length 12 keeps the NUL
  // and the four characters after it; without it the string would end at "/nimbra".
  const Case cases[] = {
      {"no such object", LoadStateRecord::fresh_name(), ENOENT},
      {"longest name the system takes, not created", at_limit, ENOENT},
      {"one byte past the system's limit", at_limit + "n", ENAMETOOLONG},
      {"4096 bytes", "/" + std::string(4095, 'n'), ENAMETOOLONG},
      {"a NUL byte", std::string("/nimbra\0load", 12), EINVAL},
      {"a slash inside", "/dev/../nimbra", EINVAL},
      {"a second leading slash", "//nimbra", EINVAL},
      {"empty", "", EINVAL},
      {"only a slash", "/", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto attached = LoadState::attach(c.name);
    ASSERT_FALSE(attached) << c.what;
    // Compares whole values, so the kind, the errno and the two unused numbers must all agree.
    EXPECT_EQ(attached.error(), LoadStateError::open_shmem({c.os_error})) << c.what;
    EXPECT_EQ(attached.error().display_text(),
              fmt::format("failed to open shared memory: Opening the shared memory failed, os error {}",
                          c.os_error))
        << c.what;
  }
}

// The record at 128 has its header in bytes 128 to 135 and its state in 136 to 143. The marker
// words at 120 and 144 touch it on both sides, so a write that is too wide or misplaced changes
// one of them.
TEST(LoadStateTest, AttachWritesNothingAndStoreWritesOnlyTheStateWord) {
  const LoadStateRecord record({.size = 4096, .offset = 128, .state = 7});
  // The explicit type matters: a plain literal would be deduced as int and write only 4 bytes.
  record.write_at<std::uint64_t>(120, 0x1111);  // client bytes outside the record
  record.write_at<std::uint64_t>(144, 0x2222);
  auto attached = LoadState::attach(record.name());
  ASSERT_TRUE(attached) << attached.error().display_text();
  EXPECT_EQ(attached->record_offset(), 128u);
  // Still the 7 from the layout, so attaching has not reset the state.
  EXPECT_EQ(record.state(128), 7);

  ASSERT_TRUE(attached->store(kLoadStateDone));
  EXPECT_EQ(record.state(128), 1);
  EXPECT_EQ(record.read_at<std::uint64_t>(120), 0x1111u);
  EXPECT_EQ(record.read_at<std::uint64_t>(144), 0x2222u);
  EXPECT_EQ(record.read_at<std::uint32_t>(128), kLoadStateMagic);

  // A client sees the word through its own mapping.
  void* client = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, record.fd(), 0);
  ASSERT_NE(client, MAP_FAILED);
  ASSERT_TRUE(attached->store(kLoadStateFailed));
  // The state word is at 128 + 8 = 136. The volatile access makes the compiler really load from
  // the mapping.
  EXPECT_EQ(*reinterpret_cast<const volatile std::int64_t*>(static_cast<char*>(client) + 136), -1);
  ::munmap(client, 4096);
}

// Touching a mapped page that lies wholly beyond the object's end raises SIGBUS, so store has to
// report a shrunken record as an error instead of writing to it.
TEST(LoadStateTest, ARecordShrunkAfterAttachIsNotWrittenAndDoesNotFault) {
  struct Case {
    const char* what;
    std::uint64_t shrink_to;
    bool stored;
  };
  // The record starts at 8 and its state word fills bytes 16 to 23. A size of 20 cuts that word in
  // half, while 24 just holds it, so the bound is inclusive.
  const Case cases[] = {
      {"shrunk to the offset word", 8, false},
      {"shrunk into the state word", 20, false},
      {"shrunk to nothing", 0, false},
      {"shrunk to exactly the record's end", 24, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LoadStateRecord record({.size = 4096, .offset = 8});
    auto attached = LoadState::attach(record.name());
    ASSERT_TRUE(attached) << c.what;
    // Must come after attach, which would otherwise refuse the small object itself.
    record.resize(c.shrink_to);
    const auto stored = attached->store(kLoadStateDone);
    EXPECT_EQ(stored.has_value(), c.stored) << c.what;
    // Also catches a store that writes through the descriptor and so grows the object again.
    EXPECT_EQ(record.size(), c.shrink_to) << c.what << ": the server never resizes the record";
    if (!c.stored) {
      EXPECT_EQ(stored.error(),
                fmt::format("load-state record shrank to {} bytes, below its state word's end at "
                            "byte 24",
                            c.shrink_to))
          << c.what;
    } else {
      EXPECT_EQ(record.state(), 1) << c.what;
    }
  }
}

// Unlinking removes only the name; the object itself lasts as long as a descriptor or mapping
// refers to it.
TEST(LoadStateTest, AnUnlinkedRecordStaysWritableWhileAttached) {
  // Held in an optional so that reset() can run the destructor in the middle of the test.
  std::optional<LoadStateRecord> record(std::in_place);
  auto attached = LoadState::attach(record->name());
  ASSERT_TRUE(attached);
  // Duplicated before the reset, because the destructor closes the record's own descriptor and the
  // name can no longer be opened afterwards.
  const int client_fd = ::dup(record->fd());
  record.reset();  // the client unlinks its name
  EXPECT_TRUE(attached->store(kLoadStateDone));
  std::int64_t state = 0;
  // With the default layout the state is at 8 + 8 = 16, and all 8 of its bytes must be read.
  EXPECT_EQ(::pread(client_fd, &state, sizeof state, 16), 8);
  EXPECT_EQ(state, 1);
  ::close(client_fd);
}

}  // namespace
}  // namespace nimbra::core::sync_state
