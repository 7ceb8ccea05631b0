// `tarnivolk init`, run as the built command: its console report, the files it writes and its refusals.

#include "server/init.hpp"

#include "base/fs.hpp"
#include "support/run_tarnivolk.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using server::testing::run_tarnivolk;

// Each run tested here prints this first, even one that then fails, so every expectation on
// standard output begins with it.
const std::string kBanner = "\n  \x1b[1m\x1b[95mTarni\x1b[0m\n  \x1b[1m\x1b[94m   volk\x1b[0m\n\n";

std::string created(const std::string& path) {
  return "  \x1b[92mcreated\x1b[0m " + path + "\n";
}
// Warnings go to standard error and created lines to standard output, so the tests compare the two
// streams separately.
std::string warning(const std::string& path) {
  return "  \x1b[93m\x1b[1mwarning:\x1b[0m " + path + " already exists, skipping\n";
}
// The target is repeated exactly as typed: a run on "demo/" must end with "tarnivolk open demo/",
// its separator kept.
std::string closing(const std::string& target) {
  return "\n  \x1b[1m\x1b[92minitialized\x1b[0m project in \x1b[1m" + target + "\x1b[0m\n" +
         "\n  open your project with:\n\n     \x1b[1mtarnivolk open " + target + "\x1b[0m\n\n";
}

// An unreadable file turns into a marker text, so the comparison fails visibly and the test goes
// on.
std::string read(const fs::path& path) {
  return base::fs::read_regular_file(path).value_or("<unreadable>");
}

// GoogleTest builds a new fixture object for each test, so each one starts in a directory of its
// own.
class InitTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  base::fs::TempDirGuard dir_ = base::fs::TempDirGuard::create("tarnivolk-init-").value();
};

struct TargetCase {
  std::string name;
  std::string target;   // as written on the command line, run in a fresh directory
  std::string prefix;   // how the starter files' paths begin in the report
  std::string project;  // the project directory, relative to the run's directory
};
// GoogleTest finds this overload by the argument's type and shows the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << c.name;
}

// InitTest is already a Test, so the parameter comes in through WithParamInterface; TestWithParam
// would add a second Test base.
class FreshTarget : public InitTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(FreshTarget, CreatesTheProjectAndReportsEachFile) {
  const auto& c = GetParam();
  const auto run = run_tarnivolk({"init", c.target}, root());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::string expected = kBanner;
  for (const auto& entry : server::PROJECT_TEMPLATES) expected += created(c.prefix + std::string(entry.path));
  expected += closing(c.target);
  EXPECT_EQ(run.out, expected);

  const fs::path project = root() / c.project;
  // Byte counts in the order of PROJECT_TEMPLATES. The file check above compares with the template
  // itself, so only these numbers notice an edited template; a template added to the list needs
  // its size here too.
  const std::vector<std::size_t> sizes{92, 100, 51, 52};
  for (std::size_t i = 0; i < server::PROJECT_TEMPLATES.size(); ++i) {
    const auto& entry = server::PROJECT_TEMPLATES[i];
    EXPECT_EQ(read(project / entry.path), entry.contents) << entry.path;
    EXPECT_EQ(entry.contents.size(), sizes[i]) << entry.path;
  }
  // Exactly one entry in each directory leaves no room for a stray temporary file beside the
  // starter file.
  for (std::string_view sub : server::PROJECT_DIRS)
    EXPECT_EQ(std::distance(fs::directory_iterator(project / sub), fs::directory_iterator()), 1) << sub;
}

// The prefix gains a separator only where the target lacks one: "demo" and "demo/" both report
// "demo/tarnivolk.toml", and "." reports "./tarnivolk.toml".
INSTANTIATE_TEST_SUITE_P(Targets, FreshTarget,
                         ::testing::Values(TargetCase{"plain", "demo", "demo/", "demo"},
                                           TargetCase{"missing_parents", "a/b/demo", "a/b/demo/", "a/b/demo"},
                                           TargetCase{"trailing_separator", "demo/", "demo/", "demo"},
                                           TargetCase{"current_directory", ".", "./", "."}),
                         [](const auto& info) { return info.param.name; });

TEST_F(InitTest, SecondRunWarnsAndKeepsEdits) {
  ASSERT_EQ(run_tarnivolk({"init", "demo"}, root()).status, 0);
  // The edit has 9 bytes and the smallest template 51, so the last check can tell a kept file from
  // one written anew.
  ASSERT_TRUE(base::fs::write_file_atomic(root() / "demo/tarnivolk.toml", "fps = 30\n"));

  const auto run = run_tarnivolk({"init", "demo"}, root());
  EXPECT_EQ(run.status, 0);
  std::string warnings;
  for (const auto& entry : server::PROJECT_TEMPLATES) warnings += warning("demo/" + std::string(entry.path));
  EXPECT_EQ(run.err, warnings);
  EXPECT_EQ(run.out, kBanner + closing("demo"));
  EXPECT_EQ(read(root() / "demo/tarnivolk.toml"), "fps = 30\n");
}

// A directory or a dangling symbolic link where a starter file belongs is kept; nothing is written
// through the link, which could point outside the project.
TEST_F(InitTest, TakenNamesOfAnyKindAreSkipped) {
  // The link's target does not exist, so a check that follows links, as fs::exists does, would
  // take the name for free.
  fs::create_directories(root() / "demo/prologue.py");
  fs::create_symlink(root() / "outside.toml", root() / "demo/tarnivolk.toml");

  const auto run = run_tarnivolk({"init", "demo"}, root());
  EXPECT_EQ(run.status, 0);
  // Warnings follow the order of the templates, not the order in which the names were taken above.
  EXPECT_EQ(run.err, warning("demo/tarnivolk.toml") + warning("demo/prologue.py"));
  EXPECT_EQ(run.out, kBanner + created("demo/scenes/scene1.tvpy") + created("demo/sequences/sequence1.tvsq") +
                         closing("demo"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "outside.toml")));
  EXPECT_TRUE(fs::is_symlink(root() / "demo/tarnivolk.toml"));
}

struct BlockedCase {
  std::string name;
  std::string file;    // a regular file placed in the way, relative to the run's directory
  std::string failed;  // the directory the error names
};
void PrintTo(const BlockedCase& c, std::ostream* os) {
  *os << c.name;
}

class BlockedDirectory : public InitTest, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(BlockedDirectory, EndsWithStatusOneAndCreatesNothingMore) {
  // For "demo" the parent is the run's own directory, which already exists; for "demo/scenes" this
  // makes demo first.
  fs::create_directories((root() / GetParam().file).parent_path());
  ASSERT_TRUE(base::fs::write_file_atomic(root() / GetParam().file, "in the way"));

  const auto run = run_tarnivolk({"init", "demo"}, root());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kBanner);
  // On Linux 20 is ENOTDIR, whereas a plain mkdir on a name held by a file gives EEXIST, so the
  // wording here is not simply mkdir's result.
  EXPECT_EQ(run.err, "  \x1b[91m\x1b[1merror:\x1b[0m failed to create directory " + GetParam().failed +
                         ": Not a directory (os error 20)\n");
  // Directories come before files, so a failure at the first of them leaves no starter file. Where
  // demo itself is a file, fs::exists answers false for paths below it and does not throw.
  EXPECT_FALSE(fs::exists(root() / "demo/sequences"));
  EXPECT_FALSE(fs::exists(root() / "demo/tarnivolk.toml"));
}

INSTANTIATE_TEST_SUITE_P(Files, BlockedDirectory,
                         ::testing::Values(BlockedCase{"target_is_a_file", "demo", "demo"},
                                           BlockedCase{"scenes_is_a_file", "demo/scenes", "demo/scenes"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
