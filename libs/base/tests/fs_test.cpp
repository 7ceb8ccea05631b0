#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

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

std::string read(const fs::path& path) { return base::fs::read_regular_file(path).value_or("<unreadable>"); }

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, KeepsThePermissionBitsAndWritesIntoTheFileALinkNames) {
  auto dir = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(dir);
  const fs::path d = dir->path();
  std::ofstream(d / "private.txt") << "old";
  ASSERT_EQ(::chmod((d / "private.txt").c_str(), 0640), 0);
  ASSERT_TRUE(base::fs::write_file_atomic(d / "private.txt", "new"));
  EXPECT_EQ(read(d / "private.txt"), "new");
  EXPECT_EQ(mode_of(d / "private.txt"), 0640u);

  const mode_t previous = ::umask(027);
  ASSERT_TRUE(base::fs::write_file_atomic(d / "fresh.txt", "x"));
  ::umask(previous);
  EXPECT_EQ(mode_of(d / "fresh.txt"), 0640u) << "a new file gets what the umask leaves of 0666";

  // A chain of links, one relative to a directory of its own: the file at the end is replaced.
  fs::create_directory(d / "sub");
  fs::create_symlink("../private.txt", d / "sub" / "inner");
  fs::create_symlink("sub/inner", d / "outer");
  ASSERT_TRUE(base::fs::write_file_atomic(d / "outer", "through links"));
  EXPECT_EQ(read(d / "private.txt"), "through links");
  EXPECT_TRUE(fs::is_symlink(d / "outer"));
  EXPECT_TRUE(fs::is_symlink(d / "sub" / "inner"));
  EXPECT_EQ(mode_of(d / "private.txt"), 0640u);

  // A dangling link gets its file made where it points; a link to a directory and a FIFO are refused
  // before anything is written (the FIFO neither blocks nor is replaced by a plain file).
  fs::create_symlink("made.txt", d / "dangling");
  ASSERT_TRUE(base::fs::write_file_atomic(d / "dangling", "made"));
  EXPECT_EQ(read(d / "made.txt"), "made");
  fs::create_directory_symlink("sub", d / "to_dir");
  EXPECT_EQ(base::fs::write_file_atomic(d / "to_dir", "x").error().message, "Is a directory (os error 21)");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(base::fs::write_file_atomic(d / "fifo", "x").error().message, "not a regular file");
  EXPECT_EQ(fs::status(d / "fifo").type(), fs::file_type::fifo);
  fs::create_symlink("loop", d / "loop");
  EXPECT_FALSE(base::fs::write_file_atomic(d / "loop", "x"));

  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(d))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"private.txt", "fresh.txt", "sub", "inner", "outer", "dangling",
                                          "made.txt", "to_dir", "fifo", "loop"}))
      << "no temporary name left";
}

// Root may write any file, so only an ordinary user sees the refusal.
TEST(WriteFileAtomic, LeavesAReadOnlyFileAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
  auto dir = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(dir);
  const fs::path file = dir->path() / "kept.txt";
  std::ofstream(file) << "kept";
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  const auto written = base::fs::write_file_atomic(file, "replaced");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Permission denied (os error 13)");
  EXPECT_EQ(read(file), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator{}), 1);
}

TEST(PendingFile, AnUncommittedFileVanishesAndACommitTakesWhatTheWriterLeftUnderTheName) {
  auto dir = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(dir);
  const fs::path target = dir->path() / "talk.tvpkg";
  std::ofstream(target) << "older package";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  {
    auto pending = base::fs::PendingFile::create(target);
    ASSERT_TRUE(pending) << pending.error().message;
    EXPECT_TRUE(base::fs::is_own_temp_name(pending->temp().filename().string()));
    EXPECT_EQ(mode_of(pending->temp()), 0600u) << "private before the first byte";
    ASSERT_TRUE(pending->write("half of a pack"));
  }
  EXPECT_EQ(read(target), "older package");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator{}), 1);

  // As libzip closes an archive: its own file beside the name, renamed over it.
  auto pending = base::fs::PendingFile::create(target);
  ASSERT_TRUE(pending);
  const fs::path beside = pending->temp().string() + ".a1B2c3";
  std::ofstream(beside) << "new package";
  ASSERT_EQ(::chmod(beside.c_str(), 0644), 0);
  ASSERT_EQ(::rename(beside.c_str(), pending->temp().c_str()), 0);
  ASSERT_TRUE(pending->commit());
  EXPECT_EQ(read(target), "new package");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator{}), 1);
}

TEST(IsOwnTempName, KnowsOnlyThisProcesssNames) {
  const std::string pid = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    std::string name;
    bool own;
  };
  for (const auto& [name, own] : std::vector<Case>{
           {"talk.tvpkg.tmp-" + pid + "-0", true},
           {"scene.tvpy.tmp-" + pid + "-17", true},
           {"talk.tvpkg.tmp-" + pid + "-3.XyZ123", true},  // a writer's own file beside the name
           {".tmp-" + pid + "-4", true},
           {"talk.tvpkg.tmp-" + other + "-0", false},
           {"talk.tvpkg.tmp-" + pid + "-", false},
           {"talk.tvpkg.tmp-" + pid + "-2x", false},
           {"talk.tvpkg.tmp-" + pid, false},
           {"notes.tmp", false},
           {"talk.tvpkg", false},
       }) {
    EXPECT_EQ(base::fs::is_own_temp_name(name), own) << name;
  }
}

}  // namespace
