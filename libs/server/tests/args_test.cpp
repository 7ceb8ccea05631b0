/*
 * Runs command lines through the argument parser and checks both possible answers: a typed record
 * for one subcommand, or an exit with a status and a text to print. The argument lists go through
 * parse, which puts a program name in front and calls Args::try_parse. What comes back is a
 * variant, so a test finds out which side it holds before reading it. Tables of named rows cover
 * the accepted lines, the refused lines and the two value parsers, while plain tests cover the
 * help output. The parsers for font aliases and resolutions are also called directly, so that
 * their error messages can be compared in full.
 */
#include "server/args.hpp"

#include <gtest/gtest.h>

namespace {

using server::Args;
using server::Cmd;
using server::FontAlias;
using server::ParseExit;
using server::Resolution;
namespace cmd = server::cmd;

// Takes the vector by value, so the insertion at the front does not change the caller's list.
std::variant<Args, ParseExit> parse(std::vector<std::string> args) {
  // The program name stands where argv[0] would, so a row lists just what follows it. For {"init",
  // "open"} the parser gets three entries, and for an empty list it still gets one.
  args.insert(args.begin(), "/usr/local/bin/tarnivolk");
  return Args::try_parse(args);
}

// gtest appends the returned text to the test name, so within a table the names must be unique and
// made of letters, digits and underscores. The parameter is generic because the four tables have
// different row types.
auto row_name = [](const auto& info) { return info.param.name; };

// --- accepted command lines ------------------------------------------------------------------------

struct AcceptCase {
  // Ends up in the test name through row_name, so it can be used in a test filter to run one row.
  std::string name;
  std::vector<std::string> args;
  // A field that a row's designated initializer leaves out takes the record's own default member
  // value, so a row needs to spell out just what its arguments change or what it wants to pin,
  // such as the port 3000 in open_defaults.
  Cmd expected;
};
// gtest finds this overload through the namespace of the row type and uses it to describe the
// parameter of a failed test. Without it, the report would fall back to a dump of the struct's
// bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) {
  *os << c.name;
}

class Accepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(Accepts, YieldsTheTypedRecord) {
  auto outcome = parse(GetParam().args);
  // This must come before std::get<Args>, which throws when the variant holds the other type. FAIL
  // also returns from the test body, so a wrongly refused line is reported with the parser's own
  // text.
  if (auto* exit = std::get_if<ParseExit>(&outcome)) FAIL() << exit->output;
  EXPECT_EQ(std::get<Args>(outcome).cmd, GetParam().expected);
}

// Sets the two positionals and no option, so the row that uses it expects the parser to leave the
// options as a fresh record has them.
const cmd::RenderPng kPngDefaults{.json_path = "anim.json", .output_dir = "out"};

// Rows worth knowing before a change: "065535" is read as decimal 65535, not as octal, and "+4" as
// 4. Repeated --frames options add up in the order given and keep duplicates, so "3,1,3" followed
// by "7" yields {3, 1, 3, 7}. Font directories and aliases collect in the same way. Alias text is
// not trimmed: "serif = Noto" becomes "serif " and " Noto". After "--", the word "-out" counts as
// a positional, and paths that are not valid UTF-8 pass through byte for byte.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Accepts,
    ::testing::Values(
        AcceptCase{"open_defaults", {"open", "proj"}, cmd::Open{.port = 3000, .directory = "proj"}},
        AcceptCase{"open_short_port_before_directory",
                   {"open", "-p", "8080", "proj"},
                   cmd::Open{.port = 8080, .directory = "proj"}},
        AcceptCase{"open_long_port_with_equals_after_directory",
                   {"open", "proj", "--port=8080"},
                   cmd::Open{.port = 8080, .directory = "proj"}},
        AcceptCase{"open_short_port_attached",
                   {"open", "-p8080", "proj"},
                   cmd::Open{.port = 8080, .directory = "proj"}},
        AcceptCase{"open_port_highest_and_leading_zero_is_decimal",
                   {"open", "-p", "065535", "proj"},
                   cmd::Open{.port = 65535, .directory = "proj"}},
        AcceptCase{"open_token_kept_verbatim",
                   {"open", "--token", " a=b ", "proj"},
                   cmd::Open{.port = 3000, .token = " a=b ", .directory = "proj"}},
        AcceptCase{"render_png_defaults", {"render-png", "anim.json", "out"}, kPngDefaults},
        AcceptCase{
            "render_png_every_option_interleaved",
            {"render-png",
             "--frames",
             "3,1,3",
             "anim.json",
             "-t",
             "+4",
             "--frames",
             "7",
             "--font-dir",
             "a",
             "out",
             "--font-dir",
             "b",
             "--font-alias",
             "serif = Noto",
             "--font-alias",
             "serif=DejaVu Serif",
             "--target-resolution",
             "1920x1080",
             "--write-tree"},
            cmd::RenderPng{.json_path = "anim.json",
                           .output_dir = "out",
                           .threads = 4,
                           .frames = std::vector<std::uint32_t>{3, 1, 3, 7},
                           .font_dirs = {"a", "b"},
                           .font_aliases = {FontAlias{"serif ", " Noto"}, FontAlias{"serif", "DejaVu Serif"}},
                           .target_resolution = Resolution{1920, 1080},
                           .write_tree = true}},
        AcceptCase{"render_png_threads_zero",
                   {"render-png", "anim.json", "out", "--threads=0"},
                   cmd::RenderPng{.json_path = "anim.json", .output_dir = "out", .threads = 0}},
        AcceptCase{"render_png_highest_frame",
                   {"render-png", "anim.json", "out", "--frames", "4294967295"},
                   cmd::RenderPng{.json_path = "anim.json",
                                  .output_dir = "out",
                                  .frames = std::vector<std::uint32_t>{4294967295u}}},
        AcceptCase{"render_png_positional_after_double_dash",
                   {"render-png", "anim.json", "--", "-out"},
                   cmd::RenderPng{.json_path = "anim.json", .output_dir = "-out"}},
        AcceptCase{
            "render_video_defaults",
            {"render-video", "anim.json", "out.mp4"},
            cmd::RenderVideo{
                .json_path = "anim.json", .output_file = "out.mp4", .fps = 24, .codec = "h264", .crf = 23}},
        AcceptCase{"render_video_zeros_and_any_codec",
                   {"render-video", "anim.json", "out.mp4", "--fps", "0", "--crf", "0", "--codec", "prores",
                    "--target-resolution", "+640x+480"},
                   cmd::RenderVideo{.json_path = "anim.json",
                                    .output_file = "out.mp4",
                                    .target_resolution = Resolution{640, 480},
                                    .fps = 0,
                                    .codec = "prores",
                                    .crf = 0}},
        AcceptCase{"render_pdf_frames",
                   {"render-pdf", "anim.json", "out.pdf", "--frames", "0,2"},
                   cmd::RenderPdf{.json_path = "anim.json",
                                  .output_file = "out.pdf",
                                  .frames = std::vector<std::uint32_t>{0, 2}}},
        AcceptCase{"init_directory_named_like_a_subcommand", {"init", "open"}, cmd::Init{"open"}},
        AcceptCase{"init_non_utf8_path", {"init", "d\xff"}, cmd::Init{"d\xff"}},
        AcceptCase{"play_defaults",
                   {"play", "talk.tvpkg"},
                   cmd::Play{.package = "talk.tvpkg", .lookahead = 30, .lookback = 30}},
        AcceptCase{"play_zero_lookahead",
                   {"play", "talk.tvpkg", "--lookahead", "0", "--lookback=5"},
                   cmd::Play{.package = "talk.tvpkg", .lookahead = 0, .lookback = 5}}),
    row_name);

// --- argument errors -------------------------------------------------------------------------------

struct RejectCase {
  std::string name;
  std::vector<std::string> args;
  // Searched for as a substring. A row can therefore pin nearly the whole wording, as
  // port_above_range does, or just the option concerned, as port_twice does, which leaves the rest
  // of the sentence free to change.
  std::string message;  // a part of the error line
};
void PrintTo(const RejectCase& c, std::ostream* os) {
  *os << c.name;
}

class Rejects : public ::testing::TestWithParam<RejectCase> {};

// The parser must hand the refusal back as a value and not end the process, or the remaining rows
// would never run.
TEST_P(Rejects, WithStatusTwoAndAUsageLine) {
  auto outcome = parse(GetParam().args);
  // Has to be an ASSERT, because std::get on the next line would throw if the arguments had been
  // accepted.
  ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
  const auto& exit = std::get<ParseExit>(outcome);
  // Status 2 keeps a bad command line apart from help that was asked for, which exits with 0.
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.output.starts_with("error: ")) << exit.output;
  EXPECT_NE(exit.output.find(GetParam().message), std::string::npos) << exit.output;
  // The searched text stops after the program name, so it fits errors inside a subcommand as well
  // as those raised before one is known, such as unknown_subcommand.
  EXPECT_NE(exit.output.find("Usage: tarnivolk"), std::string::npos) << exit.output;
}

// The numeric rows sit one past the limit: 65536 for a 16-bit port, 4294967296 for a 32-bit frame
// number and 18446744073709551616 for a 64-bit thread count. In "1,,2" the message quotes the
// whole value and then the empty piece that failed. Options belong to their subcommand, so --port
// is refused before "open" and --threads is refused for render-pdf. A single-valued option or a
// flag may not be repeated, and a flag takes no value, so "=false" is refused just like "=true".
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Rejects,
    ::testing::Values(
        RejectCase{"port_above_range",
                   {"open", "-p", "65536", "d"},
                   "invalid value '65536' for '--port <PORT>': out of range (expected 0 to 65535)"},
        RejectCase{
            "port_hexadecimal", {"open", "--port", "0x10", "d"}, "invalid value '0x10' for '--port <PORT>'"},
        RejectCase{"open_empty_token",
                   {"open", "--token=", "proj"},
                   "invalid value '' for '--token <TOKEN>': the token must not be empty"},
        RejectCase{"port_with_space", {"open", "--port", " 5", "d"}, "invalid value ' 5'"},
        RejectCase{"port_negative", {"open", "--port=-1", "d"}, "invalid value '-1'"},
        RejectCase{"port_empty", {"open", "--port=", "d"}, "invalid value ''"},
        RejectCase{"port_missing_value", {"open", "d", "-p"}, "--port"},
        RejectCase{"port_twice", {"open", "-p", "1", "--port", "2", "d"}, "--port"},
        RejectCase{"threads_negative",
                   {"render-png", "a", "b", "--threads=-1"},
                   "invalid value '-1' for '--threads"},
        RejectCase{"threads_beyond_64_bits",
                   {"render-png", "a", "b", "-t", "18446744073709551616"},
                   "invalid value '18446744073709551616'"},
        RejectCase{"threads_sign_alone", {"render-png", "a", "b", "-t", "+"}, "invalid value '+'"},
        RejectCase{"frames_empty_piece",
                   {"render-png", "a", "b", "--frames", "1,,2"},
                   "invalid value '1,,2' for '--frames <FRAMES>': invalid frame number ''"},
        RejectCase{"frames_space_after_comma",
                   {"render-pdf", "a", "b", "--frames", "1, 2"},
                   "invalid frame number ' 2'"},
        RejectCase{"frames_above_range",
                   {"render-png", "a", "b", "--frames", "4294967296"},
                   "invalid frame number '4294967296'"},
        RejectCase{"fps_not_a_number",
                   {"render-video", "a", "b", "--fps", "24.0"},
                   "invalid value '24.0' for '--fps"},
        RejectCase{"codec_invalid_utf8", {"render-video", "a", "b", "--codec", "h\xff"}, "invalid UTF-8"},
        RejectCase{"alias_without_equals",
                   {"render-png", "a", "b", "--font-alias", "serif"},
                   "expected GENERIC=FONTNAME, got 'serif'"},
        RejectCase{"resolution_zero",
                   {"render-video", "a", "b", "--target-resolution", "0x1080"},
                   "width and height must be greater than zero"},
        RejectCase{"empty_json_path", {"render-png", "", "out"}, "invalid value '' for '<JSON_PATH>'"},
        RejectCase{"frames_on_render_video", {"render-video", "a", "b", "--frames", "1"}, "--frames"},
        RejectCase{"write_tree_on_render_video", {"render-video", "a", "b", "--write-tree"}, "--write-tree"},
        RejectCase{"threads_on_render_pdf", {"render-pdf", "a", "b", "--threads", "2"}, "--threads 2"},
        RejectCase{"resolution_on_render_pdf",
                   {"render-pdf", "a", "b", "--target-resolution", "1x1"},
                   "--target-resolution"},
        RejectCase{"option_before_subcommand", {"--port", "8080", "open", "d"}, "--port"},
        RejectCase{"unknown_subcommand", {"serve", "d"}, "unrecognized subcommand 'serve'"},
        RejectCase{"surplus_positional", {"init", "a", "b"}, "not expected: b"},
        RejectCase{"missing_positional", {"init"}, "DIRECTORY"},
        RejectCase{"missing_second_positional", {"render-pdf", "a.json"}, "OUTPUT_FILE"},
        RejectCase{"flag_twice", {"render-png", "a", "b", "--write-tree", "--write-tree"}, "--write-tree"},
        RejectCase{"flag_given_true", {"render-png", "a", "b", "--write-tree=true"}, "--write-tree"},
        RejectCase{"flag_given_false", {"render-png", "a", "b", "--write-tree=false"}, "--write-tree"},
        RejectCase{"help_for_unknown_subcommand", {"help", "serve"}, "unrecognized subcommand 'serve'"}),
    row_name);

// --- help ------------------------------------------------------------------------------------------

ParseExit exit_of(std::vector<std::string> args) {
  // The vector is already this function's own copy, so it can be moved on.
  auto outcome = parse(std::move(args));
  EXPECT_TRUE(std::holds_alternative<ParseExit>(outcome));
  // EXPECT_TRUE records a failure but carries on, and ASSERT_TRUE cannot be used in a function
  // that returns a value. If the arguments were accepted after all, the caller therefore gets an
  // empty ParseExit to check, and std::get does not throw.
  return std::holds_alternative<ParseExit>(outcome) ? std::get<ParseExit>(outcome) : ParseExit{};
}

TEST(Help, ListsTheSubcommandsInOrderOnRequest) {
  // Names and descriptions alternate in the order the help must list them. The space after a name
  // makes it match as a finished word and not as the beginning of a longer one.
  const std::vector<std::string> lines{
      "open ",         "Run the HTTP server for a project directory",
      "render-png ",   "Render all frames from a JSON animation file to PNG images",
      "render-video ", "Render a JSON animation to a video file via ffmpeg",
      "render-pdf ",   "Render all frames from a JSON animation file to a multi-page PDF",
      "init ",         "Initialize a new project directory",
      "play ",         "Open a .tvpkg package file in the native player window",
      "help "};
  // The long option, the short option and the help subcommand are three ways to ask for the same
  // text, and each must exit with 0.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    const ParseExit exit = exit_of(args);
    EXPECT_EQ(exit.status, 0) << args[0];
    std::size_t at = 0;
    for (const auto& line : lines) {
      // Each search begins where the previous text was found, so an entry that appears too early
      // is missed and the order is checked along with the presence. Starting at the match and not
      // behind it is enough, because no entry is the beginning of the one after it.
      at = exit.output.find(line, at);
      // Stops at the first missing text. Once the position is npos, the later searches would fail
      // too and bury the real cause.
      ASSERT_NE(at, std::string::npos) << args[0] << " lacks " << line << " in order:\n" << exit.output;
    }
  }
}

// Help for a subcommand can be asked for after its name or through "help", and both forms have to
// show the same details.
TEST(Help, OfASubcommandShowsItsArgumentsAndDefaults) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"render-video", "--help"}, {"help", "render-video"}}) {
    const ParseExit exit = exit_of(args);
    EXPECT_EQ(exit.status, 0);
    // These texts are looked up independently, each from the start of the output, so unlike the
    // list of subcommands their order does not matter. "h264" also occurs in the codec
    // description, so finding it does not by itself show that the default is printed.
    for (const char* text :
         {"Usage: tarnivolk render-video", "JSON_PATH", "Output video file path (e.g. out.mp4)",
          "--target-resolution TARGET_RESOLUTION", "Video codec: h264, h265, or vp9", "h264",
          "Constant rate factor for video quality (lower = better quality)"})
      EXPECT_NE(exit.output.find(text), std::string::npos) << text << " missing from\n" << exit.output;
  }
  // The same default port that the open_defaults row expects in the parsed record, so the help
  // text and the behaviour are held together.
  EXPECT_NE(exit_of({"open", "-h"}).output.find("3000"), std::string::npos);
}

// A bare program name prints the list of subcommands, as the description of init in it shows, but
// it counts as a mistake and so exits with 2 where --help exits with 0.
TEST(Help, WithoutArgumentsIsAnError) {
  const ParseExit exit = exit_of({});
  EXPECT_EQ(exit.status, 2);
  EXPECT_NE(exit.output.find("Initialize a new project directory"), std::string::npos) << exit.output;
}

// --- the system's own conversions --------------------------------------------------------------------

struct AliasCase {
  // The value is the text as it would follow --font-alias, without the option itself.
  std::string name, value;
  std::optional<FontAlias> expected;  // absent: refused
};
void PrintTo(const AliasCase& c, std::ostream* os) {
  *os << c.name;
}

class FontAliasValue : public ::testing::TestWithParam<AliasCase> {};

// The row's optional chooses the branch: a present value must come out equal, and an absent one
// demands a refusal with the exact message.
TEST_P(FontAliasValue, SplitsAtTheFirstEquals) {
  auto alias = server::parse_font_alias(GetParam().value);
  if (GetParam().expected) {
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(alias) << alias.error().message;
    EXPECT_EQ(*alias, *GetParam().expected);
  } else {
    ASSERT_FALSE(alias);
    // Built from the row's value, because the message quotes the refused text unchanged. The
    // command line table looks for just this wording inside a longer error line.
    EXPECT_EQ(alias.error().message, "expected GENERIC=FONTNAME, got '" + GetParam().value + "'");
  }
}

// Only a missing "=" is refused. Either side may be empty, so "serif=" gives an empty family and
// "=Noto" an empty generic name. With "a=b=c" the first "=" splits, which leaves "b=c" as the
// family.
INSTANTIATE_TEST_SUITE_P(Values, FontAliasValue,
                         ::testing::Values(AliasCase{"plain", "sans-serif=DejaVu Sans",
                                                     FontAlias{"sans-serif", "DejaVu Sans"}},
                                           AliasCase{"empty_family", "serif=", FontAlias{"serif", ""}},
                                           AliasCase{"empty_generic", "=Noto", FontAlias{"", "Noto"}},
                                           AliasCase{"family_with_equals", "a=b=c", FontAlias{"a", "b=c"}},
                                           AliasCase{"no_equals", "serif", std::nullopt}),
                         row_name);

struct ResolutionCase {
  std::string name, value;
  // Absent when the value must be refused, in which case message holds the complete error text.
  std::optional<Resolution> expected;
  std::string message;  // when refused
};
void PrintTo(const ResolutionCase& c, std::ostream* os) {
  *os << c.name;
}

class TargetResolutionValue : public ::testing::TestWithParam<ResolutionCase> {};

// Works like the alias test, but takes the expected message from the row, since a resolution can
// be refused for several reasons.
TEST_P(TargetResolutionValue, ReadsWidthThenHeight) {
  auto resolution = server::parse_target_resolution(GetParam().value);
  if (GetParam().expected) {
    ASSERT_TRUE(resolution) << resolution.error().message;
    EXPECT_EQ(*resolution, *GetParam().expected);
  } else {
    ASSERT_FALSE(resolution);
    // Compared in full, because the wording tells which check refused the value: the format, the
    // width, the height or the test for zero.
    EXPECT_EQ(resolution.error().message, GetParam().message);
  }
}

// The text is split at the first lower-case "x", so "1920x1080x2" fails with the height "1080x2".
// Both numbers are read before either is tested for zero: "0xabc" has the width 0, yet the error
// is about the height "abc". Each side may carry a plus sign but needs digits after it, and may go
// up to 4294967295, while 4294967296 is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, TargetResolutionValue,
    ::testing::Values(
        ResolutionCase{"plain", "1920x1080", Resolution{1920, 1080}, ""},
        ResolutionCase{"plus_signs", "+1920x+1080", Resolution{1920, 1080}, ""},
        ResolutionCase{"highest", "4294967295x1", Resolution{4294967295u, 1}, ""},
        ResolutionCase{"upper_case_x", "1920X1080", std::nullopt, "expected WxH format, got '1920X1080'"},
        ResolutionCase{"empty_width", "x1080", std::nullopt, "invalid width ''"},
        ResolutionCase{"empty_height", "1920x", std::nullopt, "invalid height ''"},
        ResolutionCase{"second_x_in_height", "1920x1080x2", std::nullopt, "invalid height '1080x2'"},
        ResolutionCase{"negative_width", "-1x5", std::nullopt, "invalid width '-1'"},
        ResolutionCase{"width_beyond_32_bits", "4294967296x1", std::nullopt, "invalid width '4294967296'"},
        ResolutionCase{"space_before_x", "1920 x1080", std::nullopt, "invalid width '1920 '"},
        ResolutionCase{"sign_alone", "+x1", std::nullopt, "invalid width '+'"},
        ResolutionCase{"zero_width", "0x1080", std::nullopt, "width and height must be greater than zero"},
        ResolutionCase{"zero_test_comes_last", "0xabc", std::nullopt, "invalid height 'abc'"}),
    row_name);

}  // namespace
