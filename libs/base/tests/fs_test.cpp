/*
 * Tests the file helpers against a real file system: temporary directories, checked reads, atomic
 * replacement, and the naming and sweeping of temporary files. Tests that touch files work in a
 * directory held by a TempDirGuard, which also clears up when an ASSERT leaves the test early.
 * Many checks come in pairs: what the call returned, then what the directory holds, since a
 * leftover temporary or a replaced link shows up there and not in the result. Expected error texts
 * carry Linux error numbers, and FIFOs and devices stand for paths where a careless open or read
 * would hang.
 */
#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(TempDirGuard, RemovesItsDirectoryAfterSuccessAndAfterAnException) {
  fs::path kept;
  {
    // The inner scope ends the guard's life before the check that the directory is gone.
    auto guard = base::fs::TempDirGuard::create("tarnivolk-test-");
    ASSERT_TRUE(guard) << guard.error().message;
    kept = guard->path();
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file and a subdirectory make the removal recursive: a plain rmdir fails on a directory
    // that is not empty.
    std::ofstream(kept / "frame0.png") << "x";
    fs::create_directory(kept / "sub");
  }
  EXPECT_FALSE(fs::exists(kept));

  try {
    auto guard = base::fs::TempDirGuard::create("tarnivolk-test-");
    ASSERT_TRUE(guard);
    kept = guard->path();
    // Unwinding destroys the guard before the handler runs. `kept` was reassigned above, so the
    // last check looks at this second directory, not the first.
    throw std::runtime_error("job failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(CreateUniqueDir, NeverReusesAnExistingEntry) {
  auto parent = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(parent);
  auto a = base::fs::create_unique_dir(parent->path(), "x-");
  // Same parent and same prefix, so the difference has to come from the part the function adds.
  auto b = base::fs::create_unique_dir(parent->path(), "x-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // A missing parent is an error and is not created on the way.
  auto missing = base::fs::create_unique_dir(parent->path() / "nope", "x-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(CreateNewDir, TakesTheNameOrAddsASuffixWhenItIsTaken) {
  auto parent = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(parent);
  const fs::path wanted = parent->path() / "frames-17";
  EXPECT_EQ(base::fs::create_new_dir(wanted).value(), wanted);
  // A marker: if the taken directory were emptied or replaced later, this file would be gone at
  // the end of the test.
  std::ofstream(wanted / "mine") << "x";
  fs::create_directory_symlink(wanted, parent->path() / "link");

  // The link resolves to a directory, yet its name counts as taken just as the directory's own
  // does. Both rounds must give a new, empty sibling.
  for (const fs::path& taken : {wanted, parent->path() / "link"}) {
    auto other = base::fs::create_new_dir(taken);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_NE(*other, taken);
    EXPECT_EQ(other->parent_path(), parent->path());
    EXPECT_TRUE(fs::is_empty(*other));
    struct stat st {};
    // lstat does not follow links, so a link to a directory would fail the S_ISDIR check where
    // stat would let it pass.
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
  // The file has 5 bytes; over the limit the read fails and does not return a shortened text.
  EXPECT_FALSE(base::fs::read_regular_file(dir->path() / "a.txt", 3));
  EXPECT_FALSE(base::fs::read_regular_file(dir->path()));
  // No writer ever opens this FIFO, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir->path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(base::fs::read_regular_file(dir->path() / "fifo"));  // must not block
  EXPECT_FALSE(base::fs::read_regular_file("/dev/zero"));
}

// The checks themselves are read_file's (the table below); here, what the caller gets to keep.
TEST(OpenFile, HandsOverTheCheckedFileAndWriteAllFillsIt) {
  auto dir = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(dir);
  const fs::path path = dir->path() / "big.bin";
  // 1 MiB, so the size check below compares a value that no small buffer would match by chance.
  const std::string bytes(1 << 20, 'x');
  {
    // The scope closes the writing descriptor before the file is opened again for reading.
    base::process::OwnedFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    ASSERT_TRUE(base::fs::write_all(out.get(), bytes));
  }
  auto opened = base::fs::open_file(path);
  ASSERT_TRUE(opened) << opened.error().error.message;
  EXPECT_EQ(opened->size, bytes.size());
  char first = 0;
  // Getting the first byte here shows that the descriptor is handed over at offset 0, with nothing
  // consumed by the checks.
  EXPECT_EQ(::read(opened->fd.get(), &first, 1), 1);
  EXPECT_EQ(first, 'x');
  // One byte under the file's size is enough to be refused; a limit equal to the size passes, as
  // the table's AtTheLimit case shows.
  EXPECT_EQ(base::fs::open_file(path, {.max_bytes = bytes.size() - 1}).error().fault,
            base::fs::ReadFault::too_large);
  // The descriptor is open for reading only, so the kernel answers a write with EBADF, and
  // write_all must pass that error on.
  EXPECT_EQ(base::fs::write_all(opened->fd.get(), "y").error().message, "Bad file descriptor (os error 9)");
}

TEST(WriteFileAtomic, ReplacesWholeAndKeepsTheOldFileOnFailure) {
  auto dir = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(dir);
  auto target = dir->path() / "out.pdf";
  ASSERT_TRUE(base::fs::write_file_atomic(target, "one"));
  ASSERT_TRUE(base::fs::write_file_atomic(target, "two"));
  EXPECT_EQ(base::fs::read_regular_file(target).value(), "two");
  EXPECT_FALSE(base::fs::write_file_atomic(dir->path() / "missing" / "x", "y"));
  // One entry, out.pdf: neither the two good writes nor the failed one left a temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator{}), 1);
}

// Turns a failed read into a marker text, so a comparison fails with a readable message instead of
// value() ending the test.
std::string read(const fs::path& path) {
  return base::fs::read_regular_file(path).value_or("<unreadable>");
}

// Follows links, so for a link this is the mode of the file it names. The mask 07777 keeps the
// set-id and sticky bits along with the permissions.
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
  // 0640 differs from what the usual umask 022 would leave of 0666, which is 0644, so the check
  // below can tell a kept mode from a fresh one.
  ASSERT_EQ(::chmod((d / "private.txt").c_str(), 0640), 0);
  ASSERT_TRUE(base::fs::write_file_atomic(d / "private.txt", "new"));
  EXPECT_EQ(read(d / "private.txt"), "new");
  EXPECT_EQ(mode_of(d / "private.txt"), 0640u);

  // 0666 without the bits of 027 is 0640. The umask belongs to the whole process, so the earlier
  // value is put back before the test goes on.
  const mode_t previous = ::umask(027);
  ASSERT_TRUE(base::fs::write_file_atomic(d / "fresh.txt", "x"));
  ::umask(previous);
  EXPECT_EQ(mode_of(d / "fresh.txt"), 0640u) << "a new file gets what the umask leaves of 0666";

  // A chain of links, one relative to a directory of its own: the file at the end is replaced.
  fs::create_directory(d / "sub");
  // The target text counts from the link's own directory: from `sub`, "../private.txt" is the file
  // in `d`. Resolved from `d` instead, it would point outside the test's directory.
  fs::create_symlink("../private.txt", d / "sub" / "inner");
  fs::create_symlink("sub/inner", d / "outer");
  ASSERT_TRUE(base::fs::write_file_atomic(d / "outer", "through links"));
  EXPECT_EQ(read(d / "private.txt"), "through links");
  // A rename onto the link's own name would have turned the link into a plain file; both links
  // must outlive the write.
  EXPECT_TRUE(fs::is_symlink(d / "outer"));
  EXPECT_TRUE(fs::is_symlink(d / "sub" / "inner"));
  EXPECT_EQ(mode_of(d / "private.txt"), 0640u);

  // A dangling link gets its file made where it points; a link to a directory and a FIFO are refused
  // before anything is written (the FIFO neither blocks nor is replaced by a plain file).
  fs::create_symlink("made.txt", d / "dangling");
  ASSERT_TRUE(base::fs::write_file_atomic(d / "dangling", "made"));
  EXPECT_EQ(read(d / "made.txt"), "made");
  // Replacing this link by a file would succeed as a plain rename, so the refusal has to come from
  // looking at what the link names.
  fs::create_directory_symlink("sub", d / "to_dir");
  EXPECT_EQ(base::fs::write_file_atomic(d / "to_dir", "x").error().message, "Is a directory (os error 21)");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(base::fs::write_file_atomic(d / "fifo", "x").error().message, "not a regular file");
  EXPECT_EQ(fs::status(d / "fifo").type(), fs::file_type::fifo);
  // A link to itself: following it must end in an error and not go round for ever.
  fs::create_symlink("loop", d / "loop");
  EXPECT_FALSE(base::fs::write_file_atomic(d / "loop", "x"));

  std::set<std::string> names;
  // The iterator lists links to directories but does not enter them by default, so what lies under
  // `sub` is visited once, not again through `to_dir`.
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
  // The directory itself stays writable, and that is all a rename needs. The refusal therefore has
  // to come from the old file's own mode, not from the rename.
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
    // Destroyed without a commit at the end of this scope: the half-written temporary goes and the
    // older package keeps its bytes.
    auto pending = base::fs::PendingFile::create(target);
    ASSERT_TRUE(pending) << pending.error().message;
    EXPECT_TRUE(base::fs::is_temp_name(pending->temp().filename().string()));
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
  // Wider than the target's 0600 on purpose: the commit must bring back the old file's mode, not
  // take over the one the writer chose.
  ASSERT_EQ(::chmod(beside.c_str(), 0644), 0);
  // The file now under the temporary name is not the one that `create` made. A commit has to take
  // what the name holds now; data reached through the first file would be stale.
  ASSERT_EQ(::rename(beside.c_str(), pending->temp().c_str()), 0);
  ASSERT_TRUE(pending->commit());
  EXPECT_EQ(read(target), "new package");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator{}), 1);
}

TEST(IsTempName, KnowsTheFormOfEveryProcesssNames) {
  struct Case {
    std::string name;
    bool temporary;
  };
  // The form is ".tv-", six letters or digits, then the end or a dot. The refused names break one
  // part each: five characters, seven characters, a '-' among the six, no leading dot, text before
  // the prefix, or another prefix altogether.
  for (const auto& [name, temporary] : std::vector<Case>{
           {".tv-k3J9x0.mp4", true},
           {".tv-k3J9x0", true},
           {".tv-000000.tar.gz", true},
           {".tv-k3J9x0.tvpkg.a1B2c3", true},  // a writer's own file beside the name (libzip)
           {".tv-k3J9x", false},
           {".tv-k3J9x0x.mp4", false},
           {".tv-k3J-x0.mp4", false},
           {"tv-k3J9x0.mp4", false},
           {"k.tv-k3J9x0.mp4", false},
           {".tmp-123-0", false},
           {"k.mp4", false},
       }) {
    EXPECT_EQ(base::fs::is_temp_name(name), temporary) << name;
  }
}

// Any name the directory takes saves: the temporary name beside it is short whatever the target's is.
TEST(PendingFile, TemporaryNamesAreShortHiddenAndKeepTheExtension) {
  auto dir = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(dir);
  struct Case {
    std::string target;
    std::string extension;  // what the temporary name ends with
  };
  // 251 + 4 makes the 255 bytes that a name may have, so a temporary name built by adding to the
  // target's would not fit. A leading dot alone starts no extension, so ".hidden" has none.
  for (const auto& [target, extension] : std::vector<Case>{
           {"k.mp4", ".mp4"},
           {std::string(251, 'a') + ".mp4", ".mp4"},  // 255 bytes, the longest name there is
           {std::string(239, 'b') + ".txt", ".txt"},
           {"archive.tar.gz", ".gz"},
           {"plain", ""},
           {".hidden", ""},
           {"odd." + std::string(40, 'x'), ""},  // no format is chosen by such an extension
       }) {
    const fs::path path = dir->path() / target;
    auto pending = base::fs::PendingFile::create(path);
    ASSERT_TRUE(pending) << target.size() << ": " << pending.error().message;
    const std::string name = pending->temp().filename().string();
    EXPECT_EQ(pending->temp().parent_path(), dir->path());
    // ".tv-" and six characters make 10, so the length is 14 for ".mp4" and 10 where no extension
    // is kept.
    EXPECT_EQ(name.size(), 10 + extension.size()) << name;
    EXPECT_TRUE(name.starts_with(".tv-") && name.ends_with(extension)) << name;
    EXPECT_TRUE(base::fs::is_temp_name(name)) << name;
    ASSERT_TRUE(pending->write("saved"));
    ASSERT_TRUE(pending->commit());
    EXPECT_EQ(read(path), "saved");
  }
  // The explicit length 3 keeps the NUL in the string. System calls stop at a NUL and would have
  // written a file named "a".
  const auto nul = base::fs::write_file_atomic(dir->path() / std::string("a\0b", 3), "x");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "path contains a NUL byte");
  // Seven targets from the table, and nothing from the refused name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator{}), 7)
      << "no temporary left";
}

// Leftovers of killed writers go; what a live PendingFile holds stays, with a writer's own file beside it.
TEST(RemoveStaleTempFiles, RemovesWhatNoProcessHoldsAndNothingElse) {
  auto dir = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(dir);
  const fs::path d = dir->path();
  fs::create_directories(d / "scenes" / "deep");
  // Written by a plain stream, with no PendingFile behind it, so these names look like those of a
  // writer that died.
  auto touch = [](const fs::path& path) { std::ofstream(path) << "left"; };
  // Two levels down, so the sweep has to descend. This file and the next two are the ones it
  // should remove.
  touch(d / "scenes" / "deep" / ".tv-AAAAAA.tvpy");
  touch(d / ".tv-BBBBBB.tvpkg");
  touch(d / ".tv-BBBBBB.tvpkg.x1Y2z3");
  touch(d / "notes.txt");
  // Three characters after the prefix instead of six: not a temporary name, so it stays.
  touch(d / ".tv-CCC.txt");
  // This directory and the link and FIFO after it have names of the right form but are not regular
  // files, so the sweep must leave them.
  fs::create_directory(d / ".tv-DDDDDD");
  fs::create_symlink("notes.txt", d / ".tv-EEEEEE.txt");
  ASSERT_EQ(::mkfifo((d / ".tv-FFFFFF").c_str(), 0600), 0);
  auto live = base::fs::PendingFile::create(d / "scenes" / "live.tvpkg");
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->write("half"));
  // Nobody holds this file itself; it is spared because the name it extends belongs to a live
  // PendingFile. The same kind of file beside .tv-BBBBBB.tvpkg goes.
  const fs::path beside = live->temp().string() + ".q9R8s7";
  touch(beside);

  EXPECT_EQ(base::fs::remove_stale_temp_files(d), 3u);
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(d))
    names.insert(entry.path().lexically_relative(d).string());
  EXPECT_EQ(names, (std::set<std::string>{"scenes", "scenes/deep", "notes.txt", ".tv-CCC.txt", ".tv-DDDDDD",
                                          ".tv-EEEEEE.txt", ".tv-FFFFFF",
                                          live->temp().lexically_relative(d).string(),
                                          beside.lexically_relative(d).string()}));
  // A commit after the sweep shows that the live temporary was left whole, not just still listed.
  ASSERT_TRUE(live->commit());
  EXPECT_EQ(read(d / "scenes" / "live.tvpkg"), "half");
  EXPECT_EQ(read(d / "notes.txt"), "left");
}

// One row of the table. With `text` set, the read must succeed and the fields after it are not
// looked at; without it, all three are compared with the error.
struct ReadFileCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  std::string name;
  std::string path;  // in the test's directory, unless absolute
  base::fs::ReadOptions options;
  std::optional<std::string> text;  // none: refused
  base::fs::ReadFault fault = base::fs::ReadFault::other;
  std::string message = {};
  // The S_IF* type bits of a path refused as not regular; 0 for other refusals, a directory
  // included.
  unsigned file_type = 0;
};
// GoogleTest finds this by argument lookup, so it must stay in the namespace of ReadFileCase;
// without it a failing case would be shown as raw bytes.
void PrintTo(const ReadFileCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadFile : public ::testing::TestWithParam<ReadFileCase> {};

// Every refusal comes before a read, so none of these blocks.
TEST_P(ReadFile, AnswersAsTheTableSays) {
  const auto& c = GetParam();
  auto dir = base::fs::TempDirGuard::create("tarnivolk-test-");
  ASSERT_TRUE(dir);
  const fs::path d = dir->path();
  std::ofstream(d / "a.txt") << "hello";
  // Neither FF nor FE can occur in UTF-8, so this file is refused as text but readable as bytes.
  std::ofstream(d / "bad.txt") << "\xff\xfe";
  fs::create_symlink("a.txt", d / "link");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (d / "sock").string();
  // sun_path is a small fixed array, so the length is checked before the copy. Strictly less
  // leaves room for the closing NUL, which the zeroed struct provides.
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
  // Binding creates the socket's entry in the directory, and it stays there after the close below,
  // which is what the Socket case reads.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);

  const auto read = base::fs::read_file(c.path.starts_with('/') ? fs::path(c.path) : d / c.path, c.options);
  if (c.text) {
    ASSERT_TRUE(read) << read.error().error.message;
    EXPECT_EQ(*read, *c.text);
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, c.fault);
    EXPECT_EQ(read.error().error.message, c.message);
    EXPECT_EQ(read.error().file_type, c.file_type);
    // What a caller with only the error can branch on.
    EXPECT_EQ(read.error().error.kind == base::ErrorKind::not_found, c.fault == base::fs::ReadFault::missing);
  }
}

using base::fs::ReadFault;
// a.txt holds 5 bytes: a limit of 5 passes and 4 is refused. A path below a plain file counts as
// missing although its error is "Not a directory". In the last case the length 10 covers "a.txt",
// the NUL and "junk"; cut at the NUL, the path would name a.txt and the read would wrongly
// succeed.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadFile,
    ::testing::Values(
        ReadFileCase{"Text", "a.txt", {.utf8 = true}, "hello"},
        ReadFileCase{"AtTheLimit", "a.txt", {.max_bytes = 5}, "hello"},
        ReadFileCase{
            "OverTheLimit", "a.txt", {.max_bytes = 4}, std::nullopt, ReadFault::too_large, "file too large"},
        // Its size says 0: what it holds counts, not what it says.
        ReadFileCase{"GrowsPastTheLimit",
                     "/proc/self/status",
                     {.max_bytes = 10},
                     std::nullopt,
                     ReadFault::too_large,
                     "file too large"},
        ReadFileCase{"BytesThatAreNoText", "bad.txt", {}, "\xff\xfe"},
        ReadFileCase{"NotUtf8",
                     "bad.txt",
                     {.utf8 = true},
                     std::nullopt,
                     ReadFault::not_utf8,
                     "stream did not contain valid UTF-8"},
        ReadFileCase{"Missing",
                     "none.txt",
                     {},
                     std::nullopt,
                     ReadFault::missing,
                     "No such file or directory (os error 2)"},
        ReadFileCase{
            "BelowAFile", "a.txt/x", {}, std::nullopt, ReadFault::missing, "Not a directory (os error 20)"},
        ReadFileCase{"Directory", ".", {}, std::nullopt, ReadFault::other, "Is a directory (os error 21)"},
        ReadFileCase{"Fifo", "fifo", {}, std::nullopt, ReadFault::not_regular, "not a regular file", S_IFIFO},
        ReadFileCase{
            "Socket", "sock", {}, std::nullopt, ReadFault::not_regular, "not a regular file", S_IFSOCK},
        ReadFileCase{
            "Device", "/dev/zero", {}, std::nullopt, ReadFault::not_regular, "not a regular file", S_IFCHR},
        ReadFileCase{"Link", "link", {}, "hello"},
        ReadFileCase{"LinkNotFollowed",
                     "link",
                     {.follow_links = false},
                     std::nullopt,
                     ReadFault::other,
                     "Too many levels of symbolic links (os error 40)"},
        ReadFileCase{"NulInThePath",
                     std::string("a.txt\0junk", 10),
                     {},
                     std::nullopt,
                     ReadFault::other,
                     "path contains a NUL byte"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
