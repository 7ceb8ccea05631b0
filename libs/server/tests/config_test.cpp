#include "server/config.hpp"

#include "base/fs.hpp"
#include "server/init.hpp"

#include <gtest/gtest.h>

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
        FailCase{
            "fps_float",
            "fps = 24.0\n",
            {"invalid type for \"fps\" at line 1, column 7", " 1 | fps = 24.0", "~~~~ expected an integer"}},
        FailCase{"fps_string",
                 "\nfps = \"24\"\n",
                 {"invalid type for \"fps\" at line 2, column 7", "found string"}},
        FailCase{"fps_negative", "fps = -1\n", {"invalid value for \"fps\"", "from 0 to 4294967295"}},
        FailCase{"fps_above_range", "fps = 4294967296\n", {"invalid value for \"fps\"", "fps = 4294967296"}},
        FailCase{"fps_beyond_64_bits", "fps = 99999999999999999999\n", {"invalid value for \"fps\""}},
        FailCase{"fps_twice", "fps = 24\nfps = 25\n", {"already exists", " 2 | fps = 25"}},
        FailCase{"table_twice",
                 "[font-aliases]\nserif = \"A\"\n[font-aliases]\nmonospace = \"B\"\n",
                 {"already exists"}},
        FailCase{"syntax_error", "fps = = 1\n", {" 1 | fps = = 1"}},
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
        // Deeper documents would overflow the reader's stack or take it minutes.
        FailCase{"arrays_nested_too_deep",
                 "\n" + nested_arrays(5000),
                 {"arrays and inline tables nested deeper than 128 levels", " 2 | other = [[[",
                  std::string(8 + 128, ' ') + "^--- too deep"}},
        FailCase{"inline_tables_nested_too_deep", "x = " + std::string(129, '{'), {"nested deeper than 128"}},
        FailCase{"dotted_key_too_long", dotted_key(129) + " = 1\n", {"dotted key deeper than 128 levels"}},
        FailCase{"table_header_too_long", "[" + dotted_key(50000) + "]\n", {"dotted key deeper than 128"}}),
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

}  // namespace
