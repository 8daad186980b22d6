/*
 * Checks the naming, sizing and opening of cache files on a real file system, where modes, flags
 * and descriptors can be observed. Each test that opens files works in its own scratch directory,
 * builds its settings with config_of and compares what open_cache_files reports with what stat,
 * fcntl or a plain read finds. Failure cases also look at what remains: the error text, the files
 * left on disk and the number of open descriptors.
 */
#include "core/src/backing/ssd_cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/backing/ssd_files_for_test.h"

namespace nimbra::core::backing {
namespace {

using testing_support::ScratchDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = 1ULL << 30;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so comparing with
  // 0600 is exact.
  return st.st_mode & 07777;
}

int open_fd_count() {
  int n = 0;
  // The iterator's own descriptor is counted as well. It is there in each call, so the difference
  // between two counts is still right.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

SsdCacheConfig config_of(std::vector<fs::path> paths, std::uint32_t shards, std::uint64_t capacity) {
  SsdCacheConfig c;
  c.paths = std::move(paths);
  c.shards_per_path = shards;
  c.capacity_bytes = capacity;
  return c;
}

TEST(SsdCacheFiles, FileNamesAndPerFileCapacity) {
  EXPECT_EQ(cache_file_name(0), "shard-000000.dat");
  EXPECT_EQ(cache_file_name(42), "shard-000042.dat");
  EXPECT_EQ(cache_file_name(1000000), "shard-1000000.dat");

  // (4 GiB + 1000) / 4 is 1 GiB + 250, and the 250 is rounded away. 1000 / 2 = 500 is less than
  // one unit of 512 and is refused, while 1024 / 2 just fits. Zero files are refused whatever the
  // capacity.
  struct Case {
    std::uint64_t capacity, files, each;  // each 0: refused
  } cases[] = {
      {4 * kGiB + 1000, 4, kGiB},
      {1000, 2, 0},
      {1024, 2, 512},
      {1535, 1, 1024},
      {511, 1, 0},
      {1ULL << 40, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    auto each = per_file_capacity(c.capacity, c.files);
    if (c.each == 0) {
      ASSERT_FALSE(each.has_value()) << c.capacity;
      EXPECT_EQ(each.error(), "SSD cache capacity is too small for the requested shard count");
    } else {
      ASSERT_TRUE(each.has_value()) << c.capacity;
      EXPECT_EQ(*each, c.each);
    }
  }
}

TEST(SsdCacheFiles, OnePathOneShardIsTheFileItself) {
  ScratchDir dir;
  // Neither parent directory exists yet, so both must be created while the last part stays a file
  // name.
  const fs::path file = dir / "nested/deeper/cache.dat";
  auto files = open_cache_files(config_of({file}, 1, 1 << 20));
  ASSERT_TRUE(files.has_value()) << files.error();
  ASSERT_EQ(files->fds.size(), 1u);
  EXPECT_EQ(files->files[0], file);
  EXPECT_EQ(fs::file_size(file), 1u << 20);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir / "nested"), 0700u);
  EXPECT_EQ(mode_of(dir / "nested/deeper"), 0700u);
  // Close-on-exec belongs to the descriptor and is read with F_GETFD; O_DIRECT belongs to the open
  // file and is read with F_GETFL.
  EXPECT_TRUE(::fcntl(files->fds[0].get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(files->fds[0].get(), F_GETFL) & O_DIRECT);
  EXPECT_FALSE(fs::exists(dir / "nested/deeper/cache.dat" / cache_file_name(0)));
}

TEST(SsdCacheFiles, OnePathOneShardThatIsADirectoryGetsItsFileInside) {
  ScratchDir dir;
  const fs::path cache = dir / "cache";
  fs::create_directory(cache);
  auto files = open_cache_files(config_of({cache}, 1, 1 << 20));
  ASSERT_TRUE(files.has_value()) << files.error();
  ASSERT_EQ(files->fds.size(), 1u);
  EXPECT_EQ(files->files[0], cache / "shard-000000.dat");
  EXPECT_EQ(fs::file_size(cache / "shard-000000.dat"), 1u << 20);
  EXPECT_EQ(mode_of(cache / "shard-000000.dat"), 0600u);
}

TEST(SsdCacheFiles, ShardsAreNumberedAcrossPathsInOrder) {
  ScratchDir dir;
  const fs::path a = dir / "a", b = dir / "b";
  fs::create_directory(a);  // an existing directory is fine
  // The extra 1000 bytes give each file 250 more, which rounding removes. ftruncate only sets the
  // length, so four files of 1 GiB need little disk space where sparse files are supported.
  auto files = open_cache_files(config_of({a, b}, 2, 4 * kGiB + 1000));
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(files->per_file_capacity, kGiB);
  const std::vector<fs::path> expected = {a / "shard-000000.dat", a / "shard-000001.dat",
                                          b / "shard-000002.dat", b / "shard-000003.dat"};
  EXPECT_EQ(files->files, expected);
  for (const fs::path& f : expected) {
    EXPECT_EQ(fs::file_size(f), kGiB) << f;
    EXPECT_EQ(mode_of(f), 0600u) << f;
  }
  // Only `b` is checked, because `a` was made by the test and keeps the mode it had.
  EXPECT_EQ(mode_of(b), 0700u);
  EXPECT_EQ(files->raw_fds().size(), 4u);
}

TEST(SsdCacheFiles, ReopeningDiscardsOldContents) {
  ScratchDir dir;
  const fs::path file = dir / "cache.dat";
  { std::ofstream(file) << std::string(10000, 'x'); }
  // The file shrinks from 10000 to 4096 bytes. Without O_TRUNC, ftruncate alone would keep the
  // first 4096 'x' characters, which the content check below would notice.
  auto files = open_cache_files(config_of({file}, 1, 4096));
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(fs::file_size(file), 4096u);
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string(4096, '\0'));
}

TEST(SsdCacheFiles, SetUpFailuresAndTheirTexts) {
  ScratchDir dir;
  const fs::path plain = dir / "plain";
  { std::ofstream(plain) << "x"; }
  // A directory holds the name that the cache file needs, so opening it for writing fails.
  fs::create_directories(dir / "taken" / cache_file_name(0));
  // In the row with `plain` as a parent, mkdir reports that the name exists and stat finds no
  // directory, so the error becomes "Not a directory".
  struct Case {
    SsdCacheConfig config;
    std::string text;
  } cases[] = {
      {config_of({}, 1, kGiB), "SSD cache paths cannot be empty"},
      {config_of({dir / "x"}, 0, kGiB), "SSD cache needs at least one shard per path"},
      {config_of({dir / "x", dir / "y"}, 1, 1000), "SSD cache capacity is too small for the requested shard count"},
      {config_of({dir / "ok", plain}, 2, kGiB),
       fmt::format("SSD cache path {} must be a directory when using multiple paths or shards", plain.string())},
      {config_of({plain / "below.dat"}, 1, kGiB), "Not a directory (os error 20)"},
      // One path that is a directory takes its file inside; here that name
      // is taken by a directory.
      {config_of({dir / "taken"}, 1, kGiB), "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto files = open_cache_files(c.config);
    ASSERT_FALSE(files.has_value()) << c.text;
    EXPECT_EQ(files.error(), c.text);
  }
  // `ok` comes before `plain` in its row, so its directory has been created by now, but it must
  // hold no file.
  EXPECT_FALSE(fs::exists(dir / "ok" / cache_file_name(0))) << "paths are checked before any file is made";
}

TEST(SsdCacheFiles, FailureHalfwayClosesWhatWasOpened) {
  ScratchDir dir;
  fs::create_directories(dir / "d" / cache_file_name(2));  // the third file cannot be opened
  const int before = open_fd_count();
  // Four shards of 1 MiB: numbers 0 and 1 are opened, number 2 fails and number 3 is not tried.
  auto files = open_cache_files(config_of({dir / "d"}, 4, 4 << 20));
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error(), "Is a directory (os error 21)");
  // `files` is still alive here, so an equal count shows that the error result itself holds no
  // descriptor.
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_TRUE(fs::exists(dir / "d" / cache_file_name(1))) << "files already created stay";
}

}  // namespace
}  // namespace nimbra::core::backing
