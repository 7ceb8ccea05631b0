/*
 * Runs load_package on archives written on the spot, from reading the manifest through extracting
 * images to parsing animations whose image strings then point into the extraction directory. The
 * fixtures derive from ScratchTest, which makes a scratch folder the current directory and its tmp
 * folder TMPDIR, so relative package names resolve there and listing tmp() shows what a load left
 * behind. Successful loads are inspected while the returned package lives, since its temp_dir owns
 * the extracted files. Failures come from a table pairing a package builder with the exact message
 * expected.
 */
#include "player/load_package.hpp"

#include "engine/values.hpp"
#include "package_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <functional>

namespace player::open {
namespace {

using support::image_node;
using support::scene;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The single mapping sends the string logo.png to the entry images/0.png, so loading turns
// kScene's image path into that entry's place under the temporary directory.
constexpr std::string_view kManifest =
    R"({"scenes":["scenes/s0.json"],"fps":24,"image_map":{"logo.png":"images/0.png"}})";
const std::string kScene = scene({image_node(1, R"("logo.png")")});

// The string a node's attribute holds, for attributes written as one constant.
std::string constant(const engine::nodes::StringAttr& attr) {
  // A constant yields exactly one collected string, which is its value; another count is reported
  // as a failure. ASSERT needs a void function, hence EXPECT here and the guard for an empty set
  // below.
  engine::values::StringSet strings;
  attr.expr.collect_strings(strings);
  EXPECT_EQ(strings.size(), 1u);
  return strings.empty() ? "" : strings.begin()->str();
}

// Lookups are checked: at() throws for a missing scene or node, and std::get throws when the node
// is not an image.
std::string image_path(const engine::animdef::AnimationDef& animation, std::size_t scene, std::uint32_t id) {
  const auto& node = animation.scenes.at(scene).nodes.at(engine::basictypes::NodeId{id});
  return constant(std::get<engine::nodes::Image>(node.kind).path);
}

class LoadPackageTest : public support::ScratchTest {
 protected:
  std::filesystem::path write_package(const std::string& bytes) {
    support::write_file("p.tvpkg", bytes);
    return "p.tvpkg";
  }
};

TEST_F(LoadPackageTest, WrittenPackageLoadsWithImagesExtractedAndReferencesRewritten) {
  support::write_file("img/logo.png", "logo bytes");
  support::write_file("café.png", "other");
  const std::string text_node =
      R"({"id":2,"kind":"t_span","text":"img/logo.png","font":"sans-serif","font_size":12,"font_weight":400,)"
      R"("italic":false,"fill_color":"#000000","stroke_color":null,"stroke_width":0,"alpha":1})";
  // The same file under two spellings, a text equal to an image string, and an escaped image string.
  const std::vector<std::string> scenes = {
      scene({image_node(1, R"("img/logo.png")"), text_node}),
      scene({image_node(1, R"("./img/logo.png")"), image_node(2, R"("caf\u00e9.png")")}, "[1,2]")};
  std::vector<std::filesystem::path> inputs;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    inputs.push_back("s" + std::to_string(i) + ".json");
    support::write_file(inputs.back(), scenes[i]);
  }
  ASSERT_TRUE(create::create_package(inputs, 25, "talk.tvpkg"));

  // Declared outside the block so the path outlives the loaded package and its removal can be
  // checked after the closing brace.
  std::filesystem::path dir;
  {
    auto loaded = load_package("talk.tvpkg");
    ASSERT_TRUE(loaded) << loaded.error().message;
    dir = loaded->temp_dir.path();
    EXPECT_EQ(dir.parent_path(), tmp());
    EXPECT_THAT(dir.filename().string(), ::testing::MatchesRegex("tarnivolk-player-[0-9]+"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(loaded->config.fps, 25u);
    EXPECT_THAT(loaded->config.scenes, ElementsAre("scenes/s0.json", "scenes/s1.json"));
    ASSERT_EQ(loaded->animations.size(), 2u);
    const std::string logo = loaded->config.image_map.at("img/logo.png");
    EXPECT_EQ(support::read_file(dir / logo), "logo bytes");

    const auto& first = loaded->animations[0];
    EXPECT_EQ(image_path(first, 0, 1), (dir / logo).string());
    const auto& text =
        std::get<engine::nodes::TextSpan>(first.scenes[0].nodes.at(engine::basictypes::NodeId{2}).kind);
    EXPECT_EQ(constant(text.text), (dir / logo).string());  // the text replacement knows no node kinds
    const auto& second = loaded->animations[1];
    EXPECT_EQ(image_path(second, 0, 1), (dir / logo).string());
    EXPECT_EQ(image_path(second, 0, 2), "café.png");  // written with an escape: left alone

    // Moving the package hands the directory over: it must survive the move and disappear when the
    // block ends and moved is destroyed.
    LoadedPackage moved = std::move(*loaded);
    EXPECT_TRUE(std::filesystem::exists(dir));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_THAT(support::listing(tmp()), IsEmpty());
}

// extra.bin has no entry in image_map, so finding it on disk shows that extraction goes by the
// archive's names, not by the map.
TEST_F(LoadPackageTest, ZstandardEntriesLoadAndUnreferencedImagesAreExtractedToo) {
  const auto path = write_package(::fixtures::make_zstd_zip({{"scenes/s0.json", kScene},
                                                             {"images/0.png", "zstd image"},
                                                             {"images/extra.bin", "unreferenced"},
                                                             {"tvpackage.json", std::string(kManifest)}}));
  auto loaded = load_package(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const auto& dir = loaded->temp_dir.path();
  EXPECT_EQ(support::read_file(dir / "images/0.png"), "zstd image");
  EXPECT_EQ(support::read_file(dir / "images/extra.bin"), "unreferenced");
  EXPECT_EQ(image_path(loaded->animations[0], 0, 1), (dir / "images/0.png").string());
}

// Both escaping names climb out of the package directory into tmp: images/sub/../../../up.png goes
// from sub up to images, to the package directory, to tmp. The load still succeeds, so such
// entries are skipped rather than reported as errors.
TEST_F(LoadPackageTest, OnlyNamesBelowImagesAreWrittenAndNeverOutsideTheDirectory) {
  const auto path = write_package(::fixtures::make_zstd_zip({{"scenes/s0.json", kScene},
                                                             {"tvpackage.json", std::string(kManifest)},
                                                             {"images/../../outside.png", "escape"},
                                                             {"images/sub/../../../up.png", "escape"},
                                                             {"images/", ""},
                                                             {"Images/a.png", "case"},
                                                             {"images/sub/a.png", "nested"},
                                                             {"images/0.png", "top"}}));
  auto loaded = load_package(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const auto& dir = loaded->temp_dir.path();
  EXPECT_THAT(support::listing(tmp()), ElementsAre(dir.filename()));
  EXPECT_THAT(support::listing(root()), ElementsAre("p.tvpkg", "tmp"));
  // Scene and manifest entries are read without being written out, and Images/a.png is left out
  // because the prefix match is case sensitive.
  EXPECT_THAT(support::listing(dir), ElementsAre("images"));
  EXPECT_THAT(support::listing(dir / "images"), ElementsAre("0.png", "sub"));
  EXPECT_EQ(support::read_file(dir / "images/sub/a.png"), "nested");
}

// The first entry of a hand-built archive claims to be `size` bytes long, in both of its headers.
std::string understate_first_size(std::string archive, std::uint32_t size) {
  // Writes size as four little-endian bytes, the byte order of ZIP headers: 16 becomes 10 00 00 00
  // in hex.
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  put(22);                                               // local header: uncompressed size
  // The first match of this signature has to be the first central directory record, which
  // describes the same entry, so that the two headers agree on the claimed size.
  put(archive.find(std::string("PK\x01\x02", 4)) + 24);  // central directory entry
  return archive;
}

// package is a function because the table is built before a test's SetUp runs; calling it inside
// the test body puts the files in that test's scratch directory.
struct FailureCase {
  std::string name;
  std::function<std::filesystem::path()> package;
  std::string message;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in FailureCase's namespace
// to print the case name instead of raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class LoadPackageFailureTest : public LoadPackageTest, public ::testing::WithParamInterface<FailureCase> {};

// The empty listing matters most for late failures, where images were already extracted and the
// directory has to be removed on the error path.
TEST_P(LoadPackageFailureTest, FailsWithItsMessageAndLeavesNoDirectory) {
  const auto loaded = load_package(GetParam().package());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, GetParam().message);
  EXPECT_THAT(support::listing(tmp()), IsEmpty());
}

std::filesystem::path package(const std::vector<::fixtures::ZipEntry>& entries, bool zstd = false) {
  support::write_file("p.tvpkg", zstd ? ::fixtures::make_zstd_zip(entries) : ::fixtures::make_zip(entries));
  return "p.tvpkg";
}

// The manifest goes after the given entries, so loading cannot count on it being the first entry.
std::filesystem::path with_manifest(std::string manifest, std::vector<::fixtures::ZipEntry> entries = {}) {
  entries.push_back({"tvpackage.json", std::move(manifest)});
  return package(entries);
}

// Its 37 characters fix the column in the trailing text case: the added space takes column 38 and
// the extra opening brace column 39.
const std::string kNoScenes = R"({"scenes":[],"fps":24,"image_map":{}})";

// Messages are compared whole, so wording, JSON position and os error number all count. In the
// manifest without image_map, column 22 is the closing brace, where the parser learns that the
// field is absent.
INSTANTIATE_TEST_SUITE_P(
    Failures, LoadPackageFailureTest,
    ::testing::Values(
        FailureCase{"NoSuchFile", [] { return std::filesystem::path("missing.tvpkg"); },
                    "cannot open missing.tvpkg: No such file or directory (os error 2)"},
        FailureCase{"NameNotUtf8", [] { return std::filesystem::path("missing\xff.tvpkg"); },
                    "cannot open missing\uFFFD.tvpkg: No such file or directory (os error 2)"},
        FailureCase{"Directory", [] { return std::filesystem::path("tmp"); },
                    "cannot open tmp: Is a directory (os error 21)"},
        FailureCase{"Fifo",
                    [] {
                      ::mkfifo("p.fifo", 0600);
                      // Nothing writes to this FIFO, so a plain blocking open for reading would
                      // hang; the load has to return with an error instead.
                      return std::filesystem::path("p.fifo");
                    },
                    "cannot open p.fifo: not a regular file"},
        FailureCase{"NotAZip",
                    [] {
                      support::write_file("p.tvpkg", "just text");
                      return std::filesystem::path("p.tvpkg");
                    },
                    "invalid Zip archive: Not a zip archive"},
        FailureCase{"NoManifest",
                    [] {
                      return package({{"scenes/s0.json", kScene}});
                    },
                    "specified file not found in archive"},
        FailureCase{"ManifestNotUtf8", [] { return with_manifest("{\"scenes\":[\"\xc3\"]}"); },
                    "stream did not contain valid UTF-8"},
        FailureCase{"ManifestWithoutImageMap", [] { return with_manifest(R"({"scenes":[],"fps":24})"); },
                    "missing field `image_map` at line 1 column 22"},
        FailureCase{"ManifestWithTrailingText", [] { return with_manifest(kNoScenes + " {}"); },
                    "trailing characters at line 1 column 39"},
        FailureCase{"NoScenesAfterExtraction",
                    [] {
                      return with_manifest(kNoScenes, {{"images/0.png", "x"}});
                    },
                    "package contains no scenes"},
        FailureCase{"ImageChecksumBeforeTheSceneCheck",
                    [] {
                      // The package has both a damaged image and an empty scene list; the checksum
                      // message shows that images are extracted before scenes are counted.
                      support::write_file("p.tvpkg",
                                          ::fixtures::make_zip({{"images/0.png", "IMAGE BYTES", true},
                                                                {"tvpackage.json", kNoScenes}}));
                      auto bytes = support::read_file("p.tvpkg");
                      ::fixtures::damage(bytes, "IMAGE BYTES");
                      support::write_file("p.tvpkg", bytes);
                      return std::filesystem::path("p.tvpkg");
                    },
                    "Invalid checksum"},
        FailureCase{"ZstdImageChecksum",
                    [] {
                      // The manifest names a scene that the archive lacks, so the checksum message
                      // also shows that images are extracted before scenes are read.
                      auto bytes = ::fixtures::make_zstd_zip(
                          {{"images/0.png", "IMAGE BYTES"}, {"tvpackage.json", std::string(kManifest)}});
                      ::fixtures::damage(bytes, "IMAGE BYTES");
                      support::write_file("p.tvpkg", bytes);
                      return std::filesystem::path("p.tvpkg");
                    },
                    "Invalid checksum"},
        FailureCase{"ImageLongerThanItsHeaderSays",
                    [] {
                      // The image is listed first because understate_first_size changes the first
                      // entry. Its headers claim 16 bytes while the data unpacks to 4096, and the
                      // load must fail rather than keep a shortened image.
                      support::write_file(
                          "p.tvpkg", understate_first_size(::fixtures::make_zstd_zip(
                                                               {{"images/0.png", std::string(4096, 'z')},
                                                                {"tvpackage.json", std::string(kManifest)}}),
                                                           16));
                      return std::filesystem::path("p.tvpkg");
                    },
                    "Invalid checksum"},
        FailureCase{"SceneEntryMissing", [] { return with_manifest(std::string(kManifest)); },
                    "specified file not found in archive"},
        FailureCase{"SceneNotUtf8",
                    [] {
                      return with_manifest(std::string(kManifest), {{"scenes/s0.json", "\"\xff\""}});
                    },
                    "stream did not contain valid UTF-8"},
        FailureCase{"SceneNotAnAnimation",
                    [] {
                      // An empty array is valid JSON, so this gets past the syntax check and fails
                      // for holding no scene.
                      return with_manifest(std::string(kManifest), {{"scenes/s0.json", "[]"}});
                    },
                    "animation must contain at least one scene"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace player::open
