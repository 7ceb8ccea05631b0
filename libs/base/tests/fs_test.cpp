#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

TEST(TempDirGuard, RemovesItsDirectoryAfterSuccessAndAfterAnException) {
  fs::path kept;
  {
    auto guard = base::fs::TempDirGuard::create("tarnivolk-test-");
    ASSERT_TRUE(guard) << guard.error().message;
    kept = guard->path();
    struct stat st{};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(kept / "frame0.png") << "x";
    fs::create_directory(kept / "sub");
  }
  EXPECT_FALSE(fs::exists(kept));

  try {
    auto guard = base::fs::TempDirGuard::create("tarnivolk-test-");
    ASSERT_TRUE(guard);
    kept = guard->path();
    throw std::runtime_error("job failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(CreateUniqueDir, NeverReusesAnExistingEntry) {
  auto parent = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(parent);
  auto a = base::fs::create_unique_dir(parent->path(), "x-");
  auto b = base::fs::create_unique_dir(parent->path(), "x-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto missing = base::fs::create_unique_dir(parent->path() / "nope", "x-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(CreateNewDir, TakesTheNameOrAddsASuffixWhenItIsTaken) {
  auto parent = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(parent);
  const fs::path wanted = parent->path() / "frames-17";
  EXPECT_EQ(base::fs::create_new_dir(wanted).value(), wanted);
  std::ofstream(wanted / "mine") << "x";
  fs::create_directory_symlink(wanted, parent->path() / "link");

  for (const fs::path& taken : {wanted, parent->path() / "link"}) {
    auto other = base::fs::create_new_dir(taken);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_NE(*other, taken);
    EXPECT_EQ(other->parent_path(), parent->path());
    EXPECT_TRUE(fs::is_empty(*other));
    struct stat st{};
    ASSERT_EQ(::lstat(other->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(fs::exists(wanted / "mine"));
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
  auto dir = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(dir);
  std::ofstream(dir->path() / "a.txt") << "hello";
  EXPECT_EQ(base::fs::read_regular_file(dir->path() / "a.txt").value(), "hello");
  EXPECT_FALSE(base::fs::read_regular_file(dir->path() / "a.txt", 3));
  EXPECT_FALSE(base::fs::read_regular_file(dir->path()));
  ASSERT_EQ(::mkfifo((dir->path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(base::fs::read_regular_file(dir->path() / "fifo"));  // must not block
  EXPECT_FALSE(base::fs::read_regular_file("/dev/zero"));
}

TEST(WriteFileAtomic, ReplacesWholeAndKeepsTheOldFileOnFailure) {
  auto dir = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(dir);
  auto target = dir->path() / "out.pdf";
  ASSERT_TRUE(base::fs::write_file_atomic(target, "one"));
  ASSERT_TRUE(base::fs::write_file_atomic(target, "two"));
  EXPECT_EQ(base::fs::read_regular_file(target).value(), "two");
  EXPECT_FALSE(base::fs::write_file_atomic(dir->path() / "missing" / "x", "y"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator{}), 1);
}

}  // namespace
