#include "server/config.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"
#include "server/init.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <sys/stat.h>

namespace {

using server::config::ProjectConfig;

class ConfigFile : public ::testing::Test {
 protected:
  base::Result<ProjectConfig> load_text(std::string_view text) {
    const auto path = dir_.path() / "tarnivolk.toml";
    EXPECT_TRUE(base::fs::write_file_atomic(path, text));
    return ProjectConfig::load(path);
  }

  base::fs::TempDirGuard dir_ = base::fs::TempDirGuard::create("tarnivolk-config-").value();
};

// An ignored key holding arrays nested `depth` deep, and a dotted key of `parts` parts.
std::string nested_arrays(std::size_t depth) {
  return "other = " + std::string(depth, '[') + std::string(depth, ']') + "\n";
}
std::string dotted_key(std::size_t parts) {
  std::string key = "other";
  for (std::size_t i = 1; i < parts; ++i) key += ".a";
  return key;
}

struct LoadCase {
  std::string name, text;
  ProjectConfig expected;
};
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

class Loads : public ConfigFile, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(Loads, IntoTheRecord) {
  auto config = load_text(GetParam().text);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(*config, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, Loads,
    ::testing::Values(
        LoadCase{"empty_file_gives_defaults", "", ProjectConfig{}},
        LoadCase{"starter_file", std::string(server::PROJECT_TEMPLATES[0].contents),
                 ProjectConfig{.prologue = "prologue.py"}},
        LoadCase{"aliases_section", "[font-aliases]\nserif = \"Noto Serif\"\n",
                 ProjectConfig{.font_aliases = {{"serif", "Noto Serif"}}}},
        LoadCase{"aliases_inline_table", "font-aliases = { serif = \"A\" }\n",
                 ProjectConfig{.font_aliases = {{"serif", "A"}}}},
        LoadCase{"aliases_dotted_keys", "font-aliases.serif = \"A\"\nfont-aliases.monospace = \"B\"\n",
                 ProjectConfig{.font_aliases = {{"monospace", "B"}, {"serif", "A"}}}},
        LoadCase{"underscore_aliases_and_hyphen_directories_ignored",
                 "font-directories = [\"a\"]\n[font_aliases]\nserif = 3\n", ProjectConfig{}},
        LoadCase{"keys_are_case_sensitive", "FPS = \"x\"\nPrologue = 1\n", ProjectConfig{}},
        LoadCase{"other_tables_ignored_whatever_they_hold", "[render]\nfps = \"fast\"\nprologue = 3\n",
                 ProjectConfig{}},
        LoadCase{"array_of_tables_then_its_parent_table", "[[a.b]]\nx = 1\n[a]\ny = 2\n", ProjectConfig{}},
        LoadCase{"fps_hexadecimal", "fps = 0x18\n", ProjectConfig{.fps = 24}},
        LoadCase{"fps_with_underscore", "fps = 2_4\n", ProjectConfig{.fps = 24}},
        LoadCase{"fps_bounds", "fps = 4294967295\n", ProjectConfig{.fps = 4294967295u}},
        LoadCase{"directories_in_file_order", "font_directories = [\"fonts/b\", \"/abs/a\", \"fonts/b\"]\n",
                 ProjectConfig{.font_directories = {"fonts/b", "/abs/a", "fonts/b"}}},
        LoadCase{"directories_empty_array", "font_directories = []\nfps = 0\n", ProjectConfig{.fps = 0}},
        LoadCase{"arrays_nested_to_the_limit", nested_arrays(128), ProjectConfig{}},
        LoadCase{"dotted_key_at_the_limit", dotted_key(128) + " = 1\n", ProjectConfig{}},
        LoadCase{"brackets_and_dots_in_strings_and_comments_not_counted",
                 "prologue = \"" + std::string(200, '[') + "\" # " + std::string(200, '{') + "\nx = '''" +
                     std::string(200, '.') + "'''\n",
                 ProjectConfig{.prologue = std::string(200, '[')}}),
    [](const auto& info) { return info.param.name; });

struct FailCase {
  std::string name, text;
  std::vector<std::string> parts;  // all of them appear in the message
};
void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}

class Fails : public ConfigFile, public ::testing::WithParamInterface<FailCase> {};

TEST_P(Fails, WithTheReadersMessage) {
  auto config = load_text(GetParam().text);
  ASSERT_FALSE(config);
  for (const auto& part : GetParam().parts)
    EXPECT_NE(config.error().message.find(part), std::string::npos) << "no '" << part << "' in\n"
                                                                    << config.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, Fails,
    ::testing::Values(
        FailCase{"fps_float",
                 "fps = 24.0\n",
                 {"invalid type for \"fps\" at line 1, column 7",
                  " 1 | fps = 24.0\n   |       ^~~~ expected an integer, found float"}},
        FailCase{"fps_string",
                 "\nfps = \"24\"\n",
                 {"invalid type for \"fps\" at line 2, column 7", "found string"}},
        FailCase{"fps_negative", "fps = -1\n", {"invalid value for \"fps\"", "from 0 to 4294967295"}},
        FailCase{"fps_above_range", "fps = 4294967296\n", {"invalid value for \"fps\"", "fps = 4294967296"}},
        FailCase{"fps_beyond_64_bits",
                 "fps = 99999999999999999999\n",
                 {"at line 1", "not representable in 64 bits"}},
        FailCase{
            "fps_twice", "fps = 24\nfps = 25\n", {"cannot redefine existing integer 'fps'", " 2 | fps = 25"}},
        FailCase{"table_twice",
                 "[font-aliases]\nserif = \"A\"\n[font-aliases]\nmonospace = \"B\"\n",
                 {"at line 3, column 1", "cannot redefine existing table 'font-aliases'"}},
        FailCase{"syntax_error", "fps = = 1\n", {" 1 | fps = = 1"}},
        // Arrays are closed: neither a dotted key nor a table header adds to one.
        FailCase{"dotted_key_into_an_array",
                 "a = []\na.b = 1\n",
                 {"at line 2, column 1", " 2 | a.b = 1\n   | ^ cannot redefine existing array"}},
        FailCase{"table_header_into_an_array",
                 "a = []\n[a.b]\n",
                 {" 2 | [a.b]", "cannot redefine existing array"}},
        FailCase{
            "prologue_integer", "prologue = 3\n", {"invalid type for \"prologue\"", "expected a string"}},
        FailCase{"directories_as_string",
                 "font_directories = \"x\"\n",
                 {"invalid type for \"font_directories\"", "expected an array of strings"}},
        FailCase{"directories_element",
                 "font_directories = [\"a\", 3]\n",
                 {"invalid type for \"font_directories[1]\" at line 1, column 26"}},
        FailCase{"alias_value",
                 "[font-aliases]\nserif = \"A\"\nsans-serif = true\n",
                 {"invalid type for \"font-aliases.sans-serif\" at line 3", "found boolean"}},
        FailCase{
            "aliases_not_a_table", "font-aliases = [\"serif\"]\n", {"invalid type for \"font-aliases\""}},
        FailCase{
            "first_bad_key_in_document_order", "prologue = 3\nfps = \"x\"\n", {"\"prologue\" at line 1"}},
        // Deeper documents would overflow the reader's stack.
        FailCase{"arrays_nested_too_deep",
                 "\n" + nested_arrays(5000),
                 {"tables and arrays nested deeper than 128 levels", " 2 | other = [[[",
                  "\n   | " + std::string(8 + 128, ' ') + "^ too deep"}},
        FailCase{"inline_tables_nested_too_deep", "x = " + std::string(129, '{'), {"nested deeper than 128"}},
        FailCase{"dotted_key_too_long", dotted_key(129) + " = 1\n", {"nested deeper than 128 levels"}},
        FailCase{"table_header_too_long", "[" + dotted_key(50000) + "]\n", {"nested deeper than 128 levels"}},
        FailCase{"levels_of_header_key_and_inline_tables_add_up",
                 "[a.b]\n" + dotted_key(60) + " = " +
                     [] {
                       std::string tables;
                       for (int i = 0; i < 68; ++i) tables += "{ k = ";
                       return tables;
                     }(),
                 {"nested deeper than 128 levels at line 2"}},
        // The marker stays under the fault, and nothing after a NUL is lost.
        FailCase{"control_characters_shown_escaped",
                 std::string("a = 1\nb = \"x\0y\"\t# \x01\n", 20),
                 {" 2 | b = \"x\\u0000y\"\\t# \\u0001\n   |       ^~~~~~ unescaped control characters"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigFile, ReadFailuresCarryTheSystemsMessage) {
  auto missing = ProjectConfig::load(dir_.path() / "absent.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  ASSERT_EQ(::mkdir((dir_.path() / "dir.toml").c_str(), 0700), 0);
  auto directory = ProjectConfig::load(dir_.path() / "dir.toml");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");

  auto not_utf8 = load_text("prologue = \"\xff\"\n");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message, "stream did not contain valid UTF-8");
}

// Every file below `dir`, in path order.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".toml") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// A refused document names the fault's place and shows its line with the fault marked; one that is not
// UTF-8 is refused before it is read as TOML.
void expect_refused_with_a_marked_line(const std::filesystem::path& file,
                                       const base::Result<ProjectConfig>& config) {
  ASSERT_FALSE(config) << file;
  const auto bytes = base::fs::read_regular_file(file).value();
  if (!base::text::is_valid_utf8(bytes)) {
    EXPECT_EQ(config.error().message, "stream did not contain valid UTF-8") << file;
    return;
  }
  static const std::regex marked(R"(at line \d+, column \d+ of .*\n \d+ \| .*\n +\| +\^~* .)");
  EXPECT_TRUE(std::regex_search(config.error().message, marked)) << file << "\n" << config.error().message;
}

TEST(ConfigSuite, ValidDocumentsLoadAndInvalidOnesAreRefusedWithTheirLineMarked) {
  const std::filesystem::path suite = test_paths::fixtures() + "/toml-test";
  std::size_t valid = 0, invalid = 0;
  for (const auto& file : files_under(suite)) {
    const auto config = ProjectConfig::load(file);
    if (file.lexically_relative(suite).begin()->string() == "valid") {
      ++valid;
      // The suite's documents set none of the project's keys: all are ignored.
      EXPECT_TRUE(config && *config == ProjectConfig{}) << file << "\n"
                                                        << (config ? "" : config.error().message);
    } else {
      ++invalid;
      expect_refused_with_a_marked_line(file, config);
    }
  }
  EXPECT_GT(valid, 20u);
  EXPECT_GT(invalid, 50u);
}

TEST(ConfigSuite, FuzzCorpusLoadsOrIsRefusedWithAMarkedLine) {
  const auto files = files_under(test_paths::fixtures() + "/../../fuzz/corpus/config");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    const auto config = ProjectConfig::load(file);
    if (!config) expect_refused_with_a_marked_line(file, config);
  }
}

}  // namespace
