// The steps shared by the sequence exports: file names, sequence files, work and exports directories.

#include "server/export/shared.hpp"

#include "support/scratch_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <fstream>
#include <ostream>

namespace server::exports {

// Checks the steps the sequence exports share, from the file name and the sequence file to the
// directories and the JSON of the result. Failures are compared as whole values, so status and
// wording are both fixed: 400 for a bad name or sequence, 500 for a directory that cannot be made.
// This printer makes such a mismatch readable, and it stands outside the unnamed namespace so that
// GoogleTest finds it through the type's own namespace. The file tests use relative paths and need
// the scratch directory to be current.
void PrintTo(const ExportFailure& failure, std::ostream* os) {
  *os << failure.status << " " << failure.message;
}

namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// An unset member leaves its key out instead of writing null, and quotes inside a message are
// escaped.
TEST(ExportResultTest, WritesOnlyThePresentKeysInOrder) {
  EXPECT_EQ((ExportResult{true, "exports/talk.pdf", std::nullopt}.to_json()),
            R"({"success":true,"path":"exports/talk.pdf"})");
  EXPECT_EQ((ExportFailure{500, "Failed to \"x\""}.result().to_json()),
            R"({"success":false,"error":"Failed to \"x\""})");
}

// `with_pdf` is the name after both steps, the check with its trimming and then the suffix.
struct NameCase {
  std::string requested;
  std::optional<std::string> with_pdf;  // empty: refused
};

TEST(CheckExportFilenameTest, TrimsAndRefusesPathsAndParents) {
  // Trimming covers Unicode blanks such as U+3000. Two dots in a row are refused even inside a
  // name, while a single dot passes and becomes `..pdf`. The suffix match heeds case, so
  // `talk.PDF` gets a second one. The NUL case gives its length, since the literal would otherwise
  // end at the NUL.
  for (const auto& [requested, with_pdf] : std::vector<NameCase>{
           {" talk ", "talk.pdf"},
           {"talk.pdf", "talk.pdf"},
           {"talk.PDF", "talk.PDF.pdf"},
           {"\u3000talk\u2003\n", "talk.pdf"},
           {".", "..pdf"},
           {"", std::nullopt},
           {"  \t ", std::nullopt},
           {"a/b", std::nullopt},
           {"a\\b", std::nullopt},
           {"..", std::nullopt},
           {"a..b", std::nullopt},
           {"take..2", std::nullopt},
           {std::string("a\0b", 3), std::nullopt},
       }) {
    const auto name = check_export_filename(requested);
    if (with_pdf) {
      ASSERT_TRUE(name) << '"' << requested << '"';
      EXPECT_EQ(with_suffix(*name, ".pdf"), *with_pdf);
    } else {
      ASSERT_FALSE(name) << '"' << requested << '"';
      EXPECT_EQ(name.error(), (ExportFailure{400, "Invalid filename"}));
    }
  }
  EXPECT_EQ(with_suffix("talk", ".tvpkg"), "talk.tvpkg");
  EXPECT_EQ(with_suffix("talk.tvpkg", ".tvpkg"), "talk.tvpkg");
}

// Within this namespace the plain name means this class, which adds a file writer to the shared
// fixture.
class ScratchDirTest : public server::testing::ScratchDirTest {
 protected:
  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
};

struct SequenceCase {
  std::string name;
  std::optional<std::string> text;  // none: no file
  std::vector<std::string> scenes;  // empty: the read fails with `message`
  std::string message;
  // GoogleTest finds this friend through its argument and prints the case name instead of the raw
  // contents.
  friend void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }
};

class ReadSequenceTest : public ScratchDirTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(ReadSequenceTest, GivesTheStringEntriesOrTheAnswer) {
  const auto& c = GetParam();
  // Without text no file is written, which is how the missing-file case comes about.
  if (c.text) write("talk.tvsq", *c.text);
  const auto scenes = read_sequence_file("talk.tvsq");
  // An empty list can stand for failure because a sequence without string entries is itself
  // refused, so no successful read gives one.
  if (c.scenes.empty()) {
    ASSERT_FALSE(scenes);
    EXPECT_EQ(scenes.error(), (ExportFailure{400, c.message}));
  } else {
    ASSERT_TRUE(scenes) << scenes.error().message;
    EXPECT_EQ(*scenes, c.scenes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ReadSequenceTest,
    ::testing::Values(
        SequenceCase{"StringsInOrderOthersSkipped",
                     R"({"x":1,"scene_files":["a.tvpy",3,"b.tvpy",null]})",
                     {"a.tvpy", "b.tvpy"},
                     ""},
        SequenceCase{"EmptyArray", R"({"scene_files":[]})", {}, "Sequence has no scene files"},
        SequenceCase{"OnlyNumbers", R"({"scene_files":[1,2]})", {}, "Sequence has no scene files"},
        SequenceCase{"NotAnArray", R"({"scene_files":"a.tvpy"})", {}, "Sequence has no scene_files"},
        SequenceCase{"NoKey", R"({"scenes":["a.tvpy"]})", {}, "Sequence has no scene_files"},
        SequenceCase{"NotAnObject", R"(["a.tvpy"])", {}, "Sequence has no scene_files"},
        SequenceCase{"NotJson",
                     "{\n  \"scene_files\": [,]}",
                     {},
                     "Failed to parse sequence: expected value at line 2 column 19"},
        SequenceCase{"Missing",
                     std::nullopt,
                     {},
                     "Failed to read sequence talk.tvsq: No such file or directory (os error 2)"},
        SequenceCase{"NotUtf8",
                     "{\"scene_files\":[\"\xff\"]}",
                     {},
                     "Failed to read sequence talk.tvsq: stream did not contain valid UTF-8"}),
    [](const auto& info) { return info.param.name; });

using DirectoriesTest = ScratchDirTest;

TEST_F(DirectoriesTest, WorkDirectoriesAreFreshPrivateAndRemovedWithTheirGuard) {
  fs::path first_path;
  {
    // Both guards are alive at once, so the second call has to find a name that is not taken.
    auto first = create_export_temp_dir("tarnivolk-pkg-");
    auto second = create_export_temp_dir("tarnivolk-pkg-");
    ASSERT_TRUE(first && second);
    first_path = first->path();
    EXPECT_EQ(first_path.parent_path(), fs::current_path() / "tmp");
    EXPECT_THAT(first_path.filename().string(), MatchesRegex("tarnivolk-pkg-[0-9]+"));
    EXPECT_NE(first_path, second->path());  // even within one millisecond
    struct stat st {};
    ASSERT_EQ(::stat(first_path.c_str(), &st), 0);
    // The mask drops the file type bits; 0700 leaves access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // With a file inside, the guard has to remove the contents along with the directory.
    write(first_path / "scene_0.json", "{}");
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(fs::is_empty("tmp"));

  // TMPDIR then points at a regular file, so a directory cannot be made beneath it and the
  // system's reason ends up in the message.
  write("not-a-dir", "");
  ::setenv("TMPDIR", (fs::current_path() / "not-a-dir").c_str(), 1);
  const auto refused = create_export_temp_dir("tarnivolk-pkg-");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (ExportFailure{500, "Failed to create temp dir: Not a directory (os error 20)"}));
}

TEST_F(DirectoriesTest, ExportsDirectoryIsMadeOrTheAnswerSaysWhy) {
  ASSERT_EQ(create_exports_dir(), fs::path("exports"));
  EXPECT_TRUE(fs::is_directory("exports"));
  EXPECT_TRUE(create_exports_dir());  // already there
  // The directory is empty, so a plain remove suffices. A regular file then takes its name, and
  // unlike an existing directory that is an error.
  fs::remove("exports");
  write("exports", "a file");
  const auto refused = create_exports_dir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ExportFailure{500, "Failed to create exports dir: File exists (os error 17)"}));
}

// No prologue stays none, a relative path is joined to the current directory, and an absolute one
// is kept as it is.
TEST_F(DirectoriesTest, PrologueIsTakenAgainstTheCurrentDirectory) {
  EXPECT_EQ(prologue_path(std::nullopt), std::nullopt);
  EXPECT_EQ(prologue_path("lib/prologue.py"), fs::current_path() / "lib/prologue.py");
  EXPECT_EQ(prologue_path("/opt/prologue.py"), fs::path("/opt/prologue.py"));
}

}  // namespace
}  // namespace server::exports
