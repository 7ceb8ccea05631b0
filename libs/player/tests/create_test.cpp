/*
 * Packs small animations with create_package and checks the archive entry by entry, then tests the
 * helpers that name entries, compare paths and read the manifest. The fixture writes animation
 * texts to files below its scratch root, packs them into one archive there and reads the manifest
 * back from it. Images have to be written before packing, which reads them from disk. A
 * parameterised suite on the same fixture runs failing inputs and outputs, each beside an older
 * package that has to survive. The last tests need no files and call the helpers directly.
 */
#include "player/create.hpp"

#include "package_paths.hpp"
#include "package_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>
#include <vector>

namespace player::create {
namespace {

using support::image_node;
using support::scene;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class CreatePackageTest : public support::ScratchTest {
 protected:
  // Writes each animation text to a file and packs them all into "out.tvpkg".
  base::Status pack(const std::vector<std::string>& animations, std::uint32_t fps = 24) {
    std::vector<std::filesystem::path> inputs;
    for (std::size_t i = 0; i < animations.size(); ++i) {
      inputs.push_back("json/scene_" + std::to_string(i) + ".json");
      support::write_file(inputs.back(), animations[i]);
    }
    return create_package(inputs, fps, "out.tvpkg");
  }
  PackageConfig manifest() {
    const auto entries = support::read_entries("out.tvpkg");
    const auto* entry = support::find(entries, "tvpackage.json");
    EXPECT_NE(entry, nullptr);
    // A missing manifest has already failed the expectation above; the fallback text only avoids
    // following a null pointer, so the test goes on to report.
    auto config = read_package_config(entry ? entry->data : "");
    EXPECT_TRUE(config) << config.error().message;
    return config ? *config : PackageConfig{};
  }
};

TEST_F(CreatePackageTest, SharedImageIsPackedOnceWithScenesVerbatimAndTheManifestLast) {
  support::write_file("img/logo.png", "PNG bytes");
  const std::string first = scene({image_node(1, R"("img/logo.png")")});
  // The blanks around the second scene would be lost if the text were parsed and written anew, so
  // they prove a byte-for-byte copy.
  const std::string second = "  " + scene({image_node(1, R"("img/logo.png")")}) + "\n";
  ASSERT_TRUE(pack({first, second}, 30));

  const auto entries = support::read_entries("out.tvpkg");
  EXPECT_THAT(support::names(entries),
              ElementsAre("scenes/s0.json", "scenes/s1.json", "images/0.png", "tvpackage.json"));
  EXPECT_EQ(entries[0].data, first);
  EXPECT_EQ(entries[1].data, second);
  EXPECT_EQ(entries[2].data, "PNG bytes");
  // Compared as text, not parsed, so the order of the keys and the lack of spaces are fixed too.
  EXPECT_EQ(
      entries[3].data,
      R"({"scenes":["scenes/s0.json","scenes/s1.json"],"fps":30,"image_map":{"img/logo.png":"images/0.png"}})");

  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << entry.name;
    EXPECT_EQ(entry.opsys, ZIP_OPSYS_UNIX) << entry.name;
    // The upper 16 bits of a zip entry's external attributes hold the Unix mode: 0100644 is a
    // regular file with permissions 0644.
    EXPECT_EQ(entry.attributes, 0100644u << 16) << entry.name;
    // libzip reads the stored DOS time as local time; written in UTC, it must be now in UTC terms.
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::tm stored{};
    ::localtime_r(&entry.mtime, &stored);
    EXPECT_EQ(stored.tm_year, utc.tm_year);
    // The time of day is compared in seconds with a margin of 5, as DOS times have two-second
    // steps and packing takes a moment.
    EXPECT_NEAR(stored.tm_hour * 3600 + stored.tm_min * 60 + stored.tm_sec,
                utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec, 5)
        << entry.name;
  }
  EXPECT_THAT(support::listing(root()), ElementsAre("img", "json", "out.tvpkg", "tmp"));  // no leftovers
  struct stat st {};
  ASSERT_EQ(::stat("out.tvpkg", &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the package must have mode 0644, with 077 mode 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);  // an ordinary file, not a private temporary one
}

// Every spelling keeps its own key in the map, but paths are matched by their components and not
// by the file they reach. Four keys therefore lead to two image entries: one for the three
// relative spellings, one for the absolute path, though all name the same file.
TEST_F(CreatePackageTest, SpellingsOfOnePathShareAnEntryButAnAbsolutePathIsAnotherFile) {
  support::write_file("img/logo.png", "logo");
  const std::string absolute = (root() / "img/logo.png").string();
  ASSERT_TRUE(pack({scene({image_node(1, R"("img/logo.png")"), image_node(2, R"("./img/logo.png")"),
                           image_node(3, R"("img//logo.png")"), image_node(4, '"' + absolute + '"')},
                          "[1,2,3,4]")}));
  const auto config = manifest();
  ASSERT_EQ(config.image_map.size(), 4u);
  const std::string& shared = config.image_map.at("img/logo.png");
  EXPECT_EQ(config.image_map.at("./img/logo.png"), shared);
  EXPECT_EQ(config.image_map.at("img//logo.png"), shared);
  EXPECT_NE(config.image_map.at(absolute), shared);
  EXPECT_THAT(support::names(support::read_entries("out.tvpkg")),
              UnorderedElementsAre("scenes/s0.json", "images/0.png", "images/1.png", "tvpackage.json"));
}

TEST_F(CreatePackageTest, KeyFramedPathsArePackedHoldsAndTextsAreNotAndUnreachableNodesCount) {
  // All six files exist, so a name absent from the map was passed over by the collection, not lost
  // to a failed read.
  for (const char* name : {"a.png", "b.png", "c.png", "held.png", "other.png", "text.png"})
    support::write_file(name, name);
  // Frames 0, 3 and 7 give a.png, b.png and c.png; the hold at frame 5 carries a value too, which
  // must not be packed.
  const std::string keyed =
      R"({"values":[{"frame":0,"value":"a.png","tr":"S"},{"frame":3,"value":"b.png","tr":"L"},)"
      R"({"frame":5,"op":"hold","value":"held.png"},{"frame":7,"value":"c.png","tr":"S"}]})";
  const std::string text_node =
      R"({"id":3,"kind":"t_span","text":"text.png","font":"sans-serif","font_size":12,"font_weight":400,)"
      R"("italic":false,"fill_color":"#000000","stroke_color":null,"stroke_width":0,"alpha":1})";
  // Node 2 is in no scene's root list; the second scene of the array is collected too.
  const std::string animation = "[" +
                                scene({image_node(1, keyed), image_node(2, R"("other.png")"), text_node}) +
                                "," + scene({image_node(1, R"("a.png")")}) + "]";
  ASSERT_TRUE(pack({animation}));
  const auto config = manifest();
  std::vector<std::string> keys;
  for (const auto& [key, entry] : config.image_map) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("a.png", "b.png", "c.png", "other.png"));
  // One scenes entry for the whole two-scene array, four images and the manifest. a.png is used in
  // both scenes but stored once.
  EXPECT_EQ(support::read_entries("out.tvpkg").size(), 1u + 4u + 1u);
}

TEST_F(CreatePackageTest, InputsWithoutImagesAndNoInputsGiveEmptyMaps) {
  ASSERT_TRUE(pack({scene({}, "[]")}, 0));
  EXPECT_EQ(support::read_entries("out.tvpkg").back().data,
            R"({"scenes":["scenes/s0.json"],"fps":0,"image_map":{}})");
  // Packs to the same output again, so this also shows that an existing package is replaced on
  // success.
  ASSERT_TRUE(pack({}));
  EXPECT_EQ(support::read_entries("out.tvpkg").back().data, R"({"scenes":[],"fps":24,"image_map":{}})");
}

struct FailureCase {
  std::string name;
  std::string animation;  // written as the only input, unless empty
  std::string output;
  std::string message;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class CreatePackageFailureTest : public CreatePackageTest,
                                 public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CreatePackageFailureTest, FailsWithItsMessageAndLeavesTheOlderPackageAlone) {
  const auto& c = GetParam();
  // Most cases name this very file as their output, so a packer that opened it for writing before
  // reading its inputs would destroy it here.
  support::write_file("old/out.tvpkg", "older package");
  std::vector<std::filesystem::path> inputs;
  if (!c.animation.empty()) {
    support::write_file("in.json", c.animation);
    inputs.push_back("in.json");
  } else {
    // This file is never written, so an empty animation text stands for an input that does not
    // exist.
    inputs.push_back("missing.json");
  }
  const auto status = create_package(inputs, 24, c.output);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, c.message);
  EXPECT_EQ(support::read_file("old/out.tvpkg"), "older package");
  EXPECT_THAT(support::listing("old"), ElementsAre("out.tvpkg"));  // no temporary file left behind
}

// The numbers in the messages are Linux error codes: 2 for a missing file, 21 for a directory. The
// two output cases use a scene without images, so that nothing fails before the output is reached.
// Image messages show the resolved path, so the reference x appears as ./x.
INSTANTIATE_TEST_SUITE_P(
    Failures, CreatePackageFailureTest,
    ::testing::Values(FailureCase{"MissingImage", scene({image_node(1, R"("x")")}), "old/out.tvpkg",
                                  "reading image ./x: No such file or directory (os error 2)"},
                      FailureCase{"EmptyReferenceIsTheDirectory", scene({image_node(1, R"("")")}),
                                  "old/out.tvpkg", "reading image ./: Is a directory (os error 21)"},
                      FailureCase{"MissingInput", "", "old/out.tvpkg",
                                  "No such file or directory (os error 2)"},
                      FailureCase{"InputNotUtf8", "{\"a\":\"\xff\"}", "old/out.tvpkg",
                                  "stream did not contain valid UTF-8"},
                      FailureCase{"InputNotAnAnimation", "[]", "old/out.tvpkg",
                                  "animation must contain at least one scene"},
                      FailureCase{"OutputDirectoryMissing", scene({}, "[]"), "nowhere/out.tvpkg",
                                  "creating nowhere/out.tvpkg: No such file or directory (os error 2)"},
                      FailureCase{"OutputIsADirectory", scene({}, "[]"), "old",
                                  "creating old: Is a directory (os error 21)"}),
    [](const auto& info) { return info.param.name; });

struct EntryNameCase {
  std::string reference;
  std::string entry;
};

// The extension starts at the last dot of the final component, unless that dot is its first
// character: .hidden has none, while ..hidden gives .hidden. A dot in a directory name does not
// count, a trailing slash is passed over, and a closing dot is kept. The 7 is the image's number,
// which becomes the entry's stem.
TEST(ImageEntryNameTest, ExtensionComesFromTheFinalComponentAsWritten) {
  for (const auto& [reference, entry] : std::vector<EntryNameCase>{
           {"img/logo.png", "images/7.png"},
           {"A.PNG", "images/7.PNG"},
           {"pictures/photo", "images/7"},
           {".hidden", "images/7"},
           {"..hidden", "images/7.hidden"},
           {"file.", "images/7."},
           {"a.b/c", "images/7"},
           {"dir.d/", "images/7.d"},
           {"x.tar.gz", "images/7.gz"},
           {"up/..", "images/7"},
           {"", "images/7"},
       }) {
    EXPECT_EQ(detail::image_entry_name(7, reference), entry) << '"' << reference << '"';
  }
}

// Keys drop inner . components and repeated or trailing slashes but keep .., because img/.. may
// lead elsewhere when img is a symbolic link. A leading slash keeps an absolute path apart from a
// relative one.
TEST(PathKeyTest, ComparesComponentsButKeepsParentsAndRoots) {
  using detail::path_key;
  using detail::resolve_reference;
  EXPECT_EQ(resolve_reference("img/a.png"), "./img/a.png");
  EXPECT_EQ(resolve_reference("/abs/a.png"), "/abs/a.png");
  EXPECT_EQ(resolve_reference(""), "./");
  EXPECT_EQ(path_key("./img//./a.png"), path_key("./img/a.png"));
  EXPECT_EQ(path_key("./img/"), path_key("./img"));
  EXPECT_NE(path_key("./img/../a.png"), path_key("./a.png"));
  EXPECT_NE(path_key("/img/a.png"), path_key("./img/a.png"));
  EXPECT_NE(path_key("./"), path_key("/"));
}

TEST(PackageConfigTest, ReaderIsStrictAboutItsOwnKeysOnly) {
  // An unknown key, another key order and blanks around the object are all accepted; the cases
  // below show what is refused.
  const auto config = read_package_config(
      R"( {"extra":[1],"image_map":{"a.png":"images/0.png"},"fps":12,"scenes":["scenes/s0.json"]} )");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(*config, (PackageConfig{{"scenes/s0.json"}, 12, {{"a.png", "images/0.png"}}}));
  EXPECT_EQ(read_package_config(to_json(*config)), config);

  // Columns count from 1 and mark where reading stopped: 21 in the first text is the closing
  // brace, where the missing field is noticed, and 26 in the second is the end of the repeated
  // key. The array is refused before a character is consumed, hence column 0.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"scenes":[],"fps":1})", "missing field `image_map` at line 1 column 21"},
           {R"({"scenes":[],"fps":1,"fps":2,"image_map":{}})", "duplicate field `fps` at line 1 column 26"},
           {R"({"scenes":[],"fps":-1,"image_map":{}})",
            "invalid value: integer `-1`, expected u32 at line 1 column 21"},
           {R"({"scenes":[],"fps":1,"image_map":{}} x)", "trailing characters at line 1 column 38"},
           {R"([])", "invalid type: sequence, expected struct PackageConfig at line 1 column 0"},
       }) {
    const auto bad = read_package_config(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message, message) << text;
  }
}

}  // namespace
}  // namespace player::create
