/*
 * Turns a command line into either an Args holding one typed subcommand or a ParseExit with an
 * exit code and a text. try_parse builds a fresh Definition, whose constructor declares the
 * subcommands and binds their options to raw string members. Its parse method rewrites a few
 * spellings, lets CLI11 fill those members, then runs the conversion of the subcommand that was
 * parsed. Conversions pass each raw text through a value function and frame a refusal with the
 * argument's name. They read what CLI11 has stored, so they make sense only after it has parsed
 * without an exception.
 */
#include "server/args.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>

// CLI11 collects every value as a string and our converters alone decide what is valid: its own numeric
// parsing reads octal and hexadecimal, wraps negatives and drops empty list pieces.

namespace server {
namespace {

namespace fs = std::filesystem;

// Each default has the integer type that bounded_value is instantiated with for its option, so its
// decimal text can't be out of range when it is converted later.
constexpr std::uint16_t kDefaultPort = 3000;
constexpr std::uint32_t kDefaultFps = 24;
constexpr std::uint32_t kDefaultCrf = 23;
constexpr std::uint32_t kDefaultLookahead = 30;
constexpr std::uint32_t kDefaultLookback = 30;

struct DefaultTexts {
  std::string port, fps, crf, lookahead, lookback;
};

// The defaults reach the parser as text and go through the same conversion as given values.
const DefaultTexts& default_texts() {
  static const DefaultTexts texts{std::to_string(kDefaultPort), std::to_string(kDefaultFps),
                                  std::to_string(kDefaultCrf), std::to_string(kDefaultLookahead),
                                  std::to_string(kDefaultLookback)};
  return texts;
}

constexpr const char* kJsonPathHelp = "Path to the JSON animation file";
constexpr const char* kThreadsHelp = "Number of threads to use for rendering (default: all available)";
constexpr const char* kFramesHelp = "Comma-separated list of frame numbers to render (default: all frames)";
constexpr const char* kFontDirHelp = "Directories to load additional fonts from before rendering";
constexpr const char* kFontAliasHelp =
    "Map a CSS generic family to a specific font (e.g. sans-serif=DejaVu Sans)";
constexpr const char* kTargetResolutionHelp =
    "Fit frames into this resolution, letterboxing with black (e.g. 1920x1080)";
constexpr const char* kWriteTreeHelp =
    "Also write frame{n}.json with the evaluated scene tree for each rendered frame";

// The two cases are kept apart so that callers can tell a wrong spelling from a number that is too
// big; parse_target_resolution folds them into one message.
enum class DecimalError { malformed, out_of_range };

// Optionally one "+", then one or more ASCII digits and nothing else, at most `max`.
tl::expected<std::uint64_t, DecimalError> parse_decimal(std::string_view text, std::uint64_t max) {
  // Only one sign is dropped: "+7" gives 7, while "+", "++7" and "-7" are all malformed.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return tl::make_unexpected(DecimalError::malformed);
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return tl::make_unexpected(DecimalError::malformed);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit > max without computing it, since the sum itself could wrap when
    // max is the largest 64-bit value. With max 65535, "65535" reaches value 6553 and digit 5:
    // (65535 - 5) / 10 is 6553, so it fits. For "65536" the bound is 6552 and the flag is set. The
    // subtraction needs max to be at least 9.
    if (value > (max - digit) / 10) overflow = true;  // keep scanning: a later letter is still malformed
    if (!overflow) value = value * 10 + digit;
  }
  // Reached only when the whole text was digits, so "99999x" is reported as malformed and "99999"
  // as out of range for a 16-bit maximum.
  if (overflow) return tl::make_unexpected(DecimalError::out_of_range);
  return value;
}

// --- value kinds -----------------------------------------------------------------------------------

base::Result<fs::path> path_value(const std::string& raw) {
  // Paths are not checked for UTF-8, unlike the text values: a file name may hold other bytes.
  // Only the message built in convert replaces them.
  if (raw.empty()) return base::fail("a path must not be empty");
  return fs::path(raw);
}

// Refuses bad bytes instead of repairing them; lossy_utf8 serves error messages only, so a value
// that reaches a command is exactly what was typed.
base::Result<std::string> text_value(const std::string& raw) {
  if (!base::text::is_valid_utf8(raw)) return base::fail("invalid UTF-8");
  return raw;
}

// An empty token would match the empty `token=` of any request.
base::Result<std::string> token_value(const std::string& raw) {
  if (raw.empty()) return base::fail("the token must not be empty");
  return text_value(raw);
}

// Int sets the upper limit and so the message: for a 16-bit type "70000" gives "out of range
// (expected 0 to 65535)" and "0x10" gives "not a decimal integer (expected 0 to 65535)". The final
// cast can't lose bits, because parse_decimal has already held the value to the maximum of Int.
template <class Int>
base::Result<Int> bounded_value(const std::string& raw) {
  constexpr auto max = std::numeric_limits<Int>::max();
  if (!base::text::is_valid_utf8(raw)) return base::fail("invalid UTF-8");
  auto value = parse_decimal(raw, max);
  if (value) return static_cast<Int>(*value);
  if (value.error() == DecimalError::out_of_range)
    return base::fail(fmt::format("out of range (expected 0 to {})", max));
  return base::fail(fmt::format("not a decimal integer (expected 0 to {})", max));
}

// Parses over the full 64-bit range and names only the upper end in its message. Zero passes as an
// ordinary value.
base::Result<std::uint64_t> count_value(const std::string& raw) {
  if (!base::text::is_valid_utf8(raw)) return base::fail("invalid UTF-8");
  auto value = parse_decimal(raw, std::numeric_limits<std::uint64_t>::max());
  if (value) return *value;
  if (value.error() == DecimalError::out_of_range)
    return base::fail(fmt::format("too large (at most {})", std::numeric_limits<std::uint64_t>::max()));
  return base::fail("not an unsigned decimal integer");
}

// The check comes before parse_font_alias because that function puts the text into its own message
// unchanged.
base::Result<FontAlias> alias_value(const std::string& raw) {
  if (!base::text::is_valid_utf8(raw)) return base::fail("invalid UTF-8");
  return parse_font_alias(raw);
}

// As with aliases, the text is checked first, since parse_target_resolution quotes parts of it as
// they stand.
base::Result<Resolution> resolution_value(const std::string& raw) {
  if (!base::text::is_valid_utf8(raw)) return base::fail("invalid UTF-8");
  return parse_target_resolution(raw);
}

// --- the command definition ------------------------------------------------------------------------

// Error messages name an argument by its names and value name ("--port <PORT>", "<DIRECTORY>").
std::string display_name(const CLI::Option* option) {
  if (option->get_positional()) return "<" + option->get_name() + ">";
  return option->get_name() + " <" + option->get_type_name() + ">";
}

// Converts one argument's text, framing a refusal with the argument and the whole given value.
template <class Convert>
auto convert(const CLI::Option* option, const std::string& raw, Convert&& to_value)
    -> decltype(to_value(raw)) {
  // The value function knows nothing of the option, so the frame is added here. For "70000" the
  // user reads "invalid value '70000' for '--port <PORT>': out of range (expected 0 to 65535)".
  auto value = to_value(raw);
  if (!value)
    return base::fail(fmt::format("invalid value '{}' for '{}': {}", base::text::lossy_utf8(raw),
                                  display_name(option), value.error().message));
  return value;
}

// For options without a default, where absence has its own meaning. An option that has a default
// goes through convert instead, as its raw string already holds the default text.
template <class Convert>
auto convert_optional(const CLI::Option* option, const std::string& raw, Convert&& to_value)
    -> base::Result<std::optional<typename decltype(to_value(raw))::value_type>> {
  // Decides by the number of occurrences, not by whether the text is empty. So "--token=" counts
  // as given and reaches token_value, which refuses it, instead of passing as if no token had been
  // typed.
  if (option->count() == 0) return std::nullopt;
  auto value = convert(option, raw, to_value);
  if (!value) return base::fail(std::move(value).error());
  return std::optional(std::move(*value));
}

// The raws.front() in the types is never evaluated, so an empty list is fine and yields an empty
// result. Values keep the order of the command line, duplicates included, and the first refusal
// discards those converted before it.
template <class Convert>
auto convert_list(const CLI::Option* option, const std::vector<std::string>& raws, Convert&& to_value)
    -> base::Result<std::vector<typename decltype(to_value(raws.front()))::value_type>> {
  std::vector<typename decltype(to_value(raws.front()))::value_type> values;
  for (const auto& raw : raws) {
    auto value = convert(option, raw, to_value);
    if (!value) return base::fail(std::move(value).error());
    values.push_back(std::move(*value));
  }
  return values;
}

// Joins a conversion to its destination: on failure the field keeps its old value and the error
// travels on as a Status. Field and Value may differ, which lets a plain result fill any field
// that is assignable from it.
template <class Field, class Value>
base::Status assign(Field& field, base::Result<Value> value) {
  if (!value) return base::fail(std::move(value).error());
  field = std::move(*value);
  return {};
}

// Each `--frames` value is split at every ","; pieces are not trimmed, so "1, 2" and "1,,2" fail.
base::Result<std::optional<std::vector<std::uint32_t>>> frames_value(const CLI::Option* option,
                                                                     const std::vector<std::string>& raws) {
  // nullopt means the option was not given, which callers can tell apart from a list; a list
  // returned from here has at least one number, because even an empty text yields one piece and
  // that piece is refused.
  if (option->count() == 0) return std::nullopt;
  std::vector<std::uint32_t> frames;
  for (const auto& raw : raws) {
    auto pieces =
        convert(option, raw, [&](const std::string& text) -> base::Result<std::vector<std::uint32_t>> {
          std::vector<std::uint32_t> out;
          std::size_t start = 0;
          for (;;) {
            // When no comma is left, find returns npos and min turns it into the text's size,
            // which marks the last piece. For "3," the second round starts at 2, the size, and
            // takes an empty piece, so a trailing comma is refused as well.
            const std::size_t comma = std::min(text.find(',', start), text.size());
            const std::string piece = text.substr(start, comma - start);
            auto frame = bounded_value<std::uint32_t>(piece);
            // This inner message names the piece, and convert wraps it with the whole value, so a
            // long list shows both what was typed and which part of it failed.
            if (!frame)
              return base::fail(fmt::format("invalid frame number '{}': {}", base::text::lossy_utf8(piece),
                                            frame.error().message));
            out.push_back(*frame);
            if (comma == text.size()) return out;
            start = comma + 1;
          }
        });
    if (!pieces) return base::fail(std::move(pieces).error());
    // Occurrences are joined in order without sorting or removing duplicates: "--frames 5,1
    // --frames 1" gives 5, 1, 1.
    frames.insert(frames.end(), pieces->begin(), pieces->end());
  }
  return std::optional(std::move(frames));
}

// Holds the raw texts that CLI11 writes into, next to the option handles that conversion needs for
// names and occurrence counts. The handles belong to the CLI::App and are set by the constructor
// of Definition.
struct OpenArgs {
  std::string port, token, directory;
  CLI::Option *port_opt, *token_opt, *directory_opt;
};

// The options shared by the three rendering subcommands; each declares only those it has.
struct RenderArgs {
  std::string json_path, output, threads, target_resolution, fps, codec, crf;
  std::vector<std::string> frames, font_dirs, font_aliases;
  bool write_tree = false;
  CLI::Option *json_path_opt = nullptr, *output_opt = nullptr, *threads_opt = nullptr, *frames_opt = nullptr,
              *font_dirs_opt = nullptr, *font_aliases_opt = nullptr, *target_resolution_opt = nullptr,
              *write_tree_opt = nullptr, *fps_opt = nullptr, *codec_opt = nullptr, *crf_opt = nullptr;
};

struct InitArgs {
  std::string directory;
  CLI::Option* directory_opt;
};

struct PlayArgs {
  std::string package, lookahead, lookback;
  CLI::Option *package_opt, *lookahead_opt, *lookback_opt;
};

// A missing positional is reported by CLI11 itself through required(), so conversion always finds
// one that was given. The empty type name keeps CLI11's own label for string values out of the
// help.
CLI::Option* add_positional(CLI::App* app, const char* name, std::string& target, const char* help) {
  return app->add_option(name, target, help)->required()->type_name("");
}

// CLI11's standard policy stays in force here, so giving such an option twice is an error and not
// a silent choice of one value.
CLI::Option* add_single(CLI::App* app, const char* names, const char* value_name, std::string& target,
                        const char* help) {
  return app->add_option(names, target, help)->type_name(value_name);
}

CLI::Option* add_repeatable(CLI::App* app, const char* names, const char* value_name,
                            std::vector<std::string>& target, const char* help) {
  // One value per occurrence, so a positional after the option is never taken as a second value.
  return app->add_option(names, target, help)
      ->type_name(value_name)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Exposes the usage line that CLI11 builds for help pages, for our error messages.
class Formatter : public CLI::Formatter {
 public:
  using CLI::Formatter::make_usage;
};

// Owns the CLI11 command tree together with the strings it writes to. The options refer to members
// of this object by address, which is why it can't be copied or moved: a copy's options would
// still write into the first object. Each instance is meant for one parse.
class Definition {
 public:
  explicit Definition(std::string program) : app_("", "server") {
    app_.name(std::move(program));
    app_.formatter(formatter_);
    app_.require_subcommand(1);
    const DefaultTexts& defaults = default_texts();

    open_cmd_ = app_.add_subcommand("open", "Run the HTTP server for a project directory");
    // default_val also stores the text in the bound string while leaving the occurrence count at
    // zero. That is why convert_open can convert the port without asking whether it was given.
    open_.port_opt = add_single(open_cmd_, "-p,--port", "PORT", open_.port, "")->default_val(defaults.port);
    open_.token_opt = add_single(open_cmd_, "--token", "TOKEN", open_.token,
                                 "Authentication token (default: randomly generated)");
    open_.directory_opt = add_positional(open_cmd_, "DIRECTORY", open_.directory,
                                         "Project directory to serve (must contain tarnivolk.toml)");

    png_cmd_ =
        app_.add_subcommand("render-png", "Render all frames from a JSON animation file to PNG images");
    add_render_paths(png_cmd_, png_, "OUTPUT_DIR", "Directory to write frame{n}.png files into");
    add_threads(png_cmd_, png_);
    add_frames(png_cmd_, png_);
    add_fonts(png_cmd_, png_);
    add_target_resolution(png_cmd_, png_);
    // The flag writes straight into a bool, so it has no conversion step. The Throw policy makes a
    // second --write-tree an error.
    png_.write_tree_opt = png_cmd_->add_flag("--write-tree", png_.write_tree, kWriteTreeHelp)
                              ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    video_cmd_ = app_.add_subcommand("render-video", "Render a JSON animation to a video file via ffmpeg");
    add_render_paths(video_cmd_, video_, "OUTPUT_FILE", "Output video file path (e.g. out.mp4)");
    add_threads(video_cmd_, video_);
    add_fonts(video_cmd_, video_);
    add_target_resolution(video_cmd_, video_);
    video_.fps_opt =
        add_single(video_cmd_, "--fps", "FPS", video_.fps, "Frames per second")->default_val(defaults.fps);
    video_.codec_opt =
        add_single(video_cmd_, "--codec", "CODEC", video_.codec, "Video codec: h264, h265, or vp9")
            ->default_val("h264");
    video_.crf_opt = add_single(video_cmd_, "--crf", "CRF", video_.crf,
                                "Constant rate factor for video quality (lower = better quality)")
                         ->default_val(defaults.crf);

    pdf_cmd_ =
        app_.add_subcommand("render-pdf", "Render all frames from a JSON animation file to a multi-page PDF");
    add_render_paths(pdf_cmd_, pdf_, "OUTPUT_FILE", "Output PDF file path (e.g. out.pdf)");
    add_frames(pdf_cmd_, pdf_);
    add_fonts(pdf_cmd_, pdf_);

    init_cmd_ = app_.add_subcommand("init", "Initialize a new project directory");
    init_.directory_opt =
        add_positional(init_cmd_, "DIRECTORY", init_.directory, "Directory to create the project in");

    play_cmd_ = app_.add_subcommand("play", "Open a .tvpkg package file in the native player window");
    play_.package_opt =
        add_positional(play_cmd_, "PACKAGE", play_.package, "Path to the .tvpkg package file");
    play_.lookahead_opt = add_single(play_cmd_, "--lookahead", "LOOKAHEAD", play_.lookahead,
                                     "Frames to pre-render ahead of the current playback position")
                              ->default_val(defaults.lookahead);
    play_.lookback_opt =
        add_single(play_cmd_, "--lookback", "LOOKBACK", play_.lookback,
                   "Frames to keep rendered behind the current playback position (for fast reverse)")
            ->default_val(defaults.lookback);

    // Declared as an ordinary subcommand whose topic is optional. parse answers it itself, before
    // any conversion, so it has no counterpart in convert_chosen.
    help_cmd_ = app_.add_subcommand("help", "Print this message or the help of the given subcommand");
    help_cmd_->add_option("SUBCOMMAND", help_topic_, "The subcommand whose help to print")->type_name("");
  }

  Definition(const Definition&) = delete;
  Definition& operator=(const Definition&) = delete;

  std::variant<Args, ParseExit> parse(const std::vector<std::string>& argv) {
    // With nothing after the program name the full help is the answer, but with code 2, because no
    // command was chosen. Help that was asked for ends with 0.
    if (argv.size() <= 1) return ParseExit{2, help_text(&app_)};
    // Every subcommand name is a plain word; anything else in first place is left to CLI11's messages.
    if (!argv[1].starts_with('-') && !find_subcommand(argv[1]))
      return usage_error(fmt::format("unrecognized subcommand '{}'", base::text::lossy_utf8(argv[1])), &app_);

    // For refusals raised before CLI11 has run, when chosen() could only answer with the top-level
    // command. The check above guarantees that the lookup finds a subcommand here.
    const CLI::App* named = argv[1].starts_with('-') ? &app_ : find_subcommand(argv[1]);
    // CLI11 accepts "--flag=value" for flags, and takes the next argument as the value of "--name=";
    // here a flag takes no value and "--name=" gives the empty text.
    std::vector<std::string> reversed;  // CLI11 consumes its arguments from the back
    bool options_end = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const std::string& arg = argv[i];
      // From "--" on, arguments are passed through untouched, so a positional may begin with
      // dashes or end in "=".
      if (!options_end && arg == "--") options_end = true;
      if (!options_end && arg.starts_with("--write-tree="))
        return usage_error("unexpected value for '--write-tree': the flag takes no value", named);
      // Matches only when the first "=" is also the last character: "--token=" is split, while
      // "--token=a=" keeps its value "a=" for CLI11 to read. The size test leaves a bare "--="
      // alone.
      if (!options_end && arg.size() > 3 && arg.starts_with("--") && arg.find('=') == arg.size() - 1) {
        reversed.push_back(arg.substr(0, arg.size() - 1));
        reversed.emplace_back();
      } else {
        reversed.push_back(arg);
      }
    }
    // For "open --token= dir" the list is open, --token, empty text, dir; after the reversal CLI11
    // takes them from the back in exactly that order, so the empty text follows its option.
    std::reverse(reversed.begin(), reversed.end());
    // The order of the handlers matters: the help and extras exceptions derive from ParseError, so
    // a ParseError handler placed first would turn a request for help into a usage error with code
    // 2.
    try {
      app_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      return ParseExit{0, help_text(chosen())};
    } catch (const CLI::CallForAllHelp&) {
      return ParseExit{0, help_text(chosen())};
    } catch (const CLI::ExtrasError&) {
      // CLI11 lists them in reverse; its record of what is left keeps the command line's order.
      std::string extras;
      for (const auto& extra : app_.remaining(true))
        extras += (extras.empty() ? "" : " ") + base::text::lossy_utf8(extra);
      return usage_error("the following arguments were not expected: " + extras, chosen());
    } catch (const CLI::ParseError& error) {
      return usage_error(base::text::lossy_utf8(error.what()), chosen());
    }

    // Must come before convert_chosen, which takes whatever it doesn't recognize for play.
    if (help_cmd_->parsed()) {
      if (help_topic_.empty()) return ParseExit{0, help_text(&app_)};
      const CLI::App* topic = find_subcommand(help_topic_);
      if (!topic)
        return usage_error(fmt::format("unrecognized subcommand '{}'", base::text::lossy_utf8(help_topic_)),
                           help_cmd_);
      return ParseExit{0, help_text(topic)};
    }
    auto cmd = convert_chosen();
    if (!cmd) return usage_error(cmd.error().message, chosen());
    return Args{std::move(*cmd)};
  }

 private:
  // The positionals are declared in the order they are typed, input first and then output. Only
  // the output's name and help differ between the three rendering subcommands.
  void add_render_paths(CLI::App* app, RenderArgs& args, const char* output_name, const char* output_help) {
    args.json_path_opt = add_positional(app, "JSON_PATH", args.json_path, kJsonPathHelp);
    args.output_opt = add_positional(app, output_name, args.output, output_help);
  }
  void add_threads(CLI::App* app, RenderArgs& args) {
    args.threads_opt = add_single(app, "-t,--threads", "THREADS", args.threads, kThreadsHelp);
  }
  void add_frames(CLI::App* app, RenderArgs& args) {
    args.frames_opt = add_repeatable(app, "--frames", "FRAMES", args.frames, kFramesHelp);
  }
  void add_fonts(CLI::App* app, RenderArgs& args) {
    args.font_dirs_opt = add_repeatable(app, "--font-dir", "FONT_DIRS", args.font_dirs, kFontDirHelp);
    args.font_aliases_opt =
        add_repeatable(app, "--font-alias", "FONT_ALIASES", args.font_aliases, kFontAliasHelp);
  }
  void add_target_resolution(CLI::App* app, RenderArgs& args) {
    args.target_resolution_opt = add_single(app, "--target-resolution", "TARGET_RESOLUTION",
                                            args.target_resolution, kTargetResolutionHelp);
  }

  // Compares the full name exactly and gives null for an unknown one. A new subcommand has to be
  // listed here too, or parse refuses it as unrecognized before CLI11 sees it, and it needs a
  // branch in convert_chosen as well.
  const CLI::App* find_subcommand(const std::string& name) const {
    for (const CLI::App* sub : {open_cmd_, png_cmd_, video_cmd_, pdf_cmd_, init_cmd_, play_cmd_, help_cmd_})
      if (sub->get_name() == name) return sub;
    return nullptr;
  }

  // The subcommand being parsed when CLI11 stopped, or the top-level command.
  const CLI::App* chosen() const {
    const auto parsed = app_.get_subcommands();
    return parsed.empty() ? &app_ : parsed.front();
  }

  // A subcommand knows only its own name, so the program name is put in front: "tarnivolk open".
  // The address comparison picks out the top-level command, which must not get its name twice.
  std::string help_text(const CLI::App* app) const {
    const std::string name = app == &app_ ? app_.get_name() : app_.get_name() + " " + app->get_name();
    return formatter_->make_help(app, name, CLI::AppFormatMode::Normal);
  }

  // Used for every refusal of the command line itself, with code 2. The closing hint points at the
  // command concerned, for example 'tarnivolk open --help', or 'tarnivolk --help' when none was
  // recognized.
  ParseExit usage_error(const std::string& message, const CLI::App* app) const {
    const std::string name = app == &app_ ? app_.get_name() : app_.get_name() + " " + app->get_name();
    std::string help_hint = app == &app_ ? "--help" : app->get_name() + " --help";
    return ParseExit{2, fmt::format("error: {}\n\n{}\nFor more information, try '{} {}'.\n", message,
                                    formatter_->make_usage(app, name), app_.get_name(), help_hint)};
  }

  // Relies on two things already settled in parse: CLI11 accepted exactly one subcommand, as
  // require_subcommand(1) demands, and it wasn't help. Only play is then left for the last line.
  base::Result<Cmd> convert_chosen() const {
    if (open_cmd_->parsed()) return convert_open();
    if (png_cmd_->parsed()) return convert_png();
    if (video_cmd_->parsed()) return convert_video();
    if (pdf_cmd_->parsed()) return convert_pdf();
    if (init_cmd_->parsed()) return convert_init();
    return convert_play();
  }

  // Each conversion visits the arguments in declaration order and stops at the first refusal.
  base::Result<Cmd> convert_open() const {
    cmd::Open out;
    TV_TRY_STATUS(assign(out.port, convert(open_.port_opt, open_.port, bounded_value<std::uint16_t>)));
    TV_TRY_STATUS(assign(out.token, convert_optional(open_.token_opt, open_.token, token_value)));
    TV_TRY_STATUS(assign(out.directory, convert(open_.directory_opt, open_.directory, path_value)));
    return out;
  }

  // The arguments of the rendering subcommands, in the order all three declare them; each is converted
  // when the subcommand has it.
  template <class Out>
  static base::Status convert_render(const RenderArgs& in, Out& out, fs::path& output) {
    // The output path is a separate parameter because its field is called output_dir in one
    // command and output_file in the others.
    TV_TRY_STATUS(assign(out.json_path, convert(in.json_path_opt, in.json_path, path_value)));
    TV_TRY_STATUS(assign(output, convert(in.output_opt, in.output, path_value)));
    // The requires tests look at the command's fields, not at which options were declared. An
    // option that a subcommand lacks has a null handle in RenderArgs, so a command may have one of
    // these fields only if the constructor also declares the matching option; otherwise the
    // conversion would read through null.
    if constexpr (requires { out.threads; })
      TV_TRY_STATUS(assign(out.threads, convert_optional(in.threads_opt, in.threads, count_value)));
    if constexpr (requires { out.frames; })
      TV_TRY_STATUS(assign(out.frames, frames_value(in.frames_opt, in.frames)));
    TV_TRY_STATUS(assign(out.font_dirs, convert_list(in.font_dirs_opt, in.font_dirs, path_value)));
    TV_TRY_STATUS(assign(out.font_aliases, convert_list(in.font_aliases_opt, in.font_aliases, alias_value)));
    if constexpr (requires { out.target_resolution; })
      TV_TRY_STATUS(assign(out.target_resolution, convert_optional(in.target_resolution_opt,
                                                                   in.target_resolution, resolution_value)));
    return {};
  }

  base::Result<Cmd> convert_png() const {
    cmd::RenderPng out;
    TV_TRY_STATUS(convert_render(png_, out, out.output_dir));
    out.write_tree = png_.write_tree;
    return out;
  }

  base::Result<Cmd> convert_video() const {
    cmd::RenderVideo out;
    TV_TRY_STATUS(convert_render(video_, out, out.output_file));
    // The shared arguments are converted first, so when both an input path and the frame rate are
    // bad, the path is the one reported.
    TV_TRY_STATUS(assign(out.fps, convert(video_.fps_opt, video_.fps, bounded_value<std::uint32_t>)));
    // Any valid UTF-8 text passes here; the codec names in the help are not compared with it.
    TV_TRY_STATUS(assign(out.codec, convert(video_.codec_opt, video_.codec, text_value)));
    TV_TRY_STATUS(assign(out.crf, convert(video_.crf_opt, video_.crf, bounded_value<std::uint32_t>)));
    return out;
  }

  base::Result<Cmd> convert_pdf() const {
    cmd::RenderPdf out;
    TV_TRY_STATUS(convert_render(pdf_, out, out.output_file));
    return out;
  }

  base::Result<Cmd> convert_init() const {
    cmd::Init out;
    TV_TRY_STATUS(assign(out.directory, convert(init_.directory_opt, init_.directory, path_value)));
    return out;
  }

  base::Result<Cmd> convert_play() const {
    cmd::Play out;
    TV_TRY_STATUS(assign(out.package, convert(play_.package_opt, play_.package, path_value)));
    TV_TRY_STATUS(
        assign(out.lookahead, convert(play_.lookahead_opt, play_.lookahead, bounded_value<std::uint32_t>)));
    TV_TRY_STATUS(
        assign(out.lookback, convert(play_.lookback_opt, play_.lookback, bounded_value<std::uint32_t>)));
    return out;
  }

  CLI::App app_;
  // Shared with app_, which needs it for its own help, and kept under its derived type so that
  // usage_error can call make_usage.
  std::shared_ptr<Formatter> formatter_ = std::make_shared<Formatter>();
  CLI::App *open_cmd_, *png_cmd_, *video_cmd_, *pdf_cmd_, *init_cmd_, *play_cmd_, *help_cmd_;
  OpenArgs open_{};
  RenderArgs png_, video_, pdf_;
  InitArgs init_{};
  PlayArgs play_{};
  std::string help_topic_;
};

}  // namespace

base::Result<FontAlias> parse_font_alias(std::string_view text) {
  // Splits at the first "=", so "serif=A=B" maps "serif" to "A=B". Nothing is trimmed, which keeps
  // the spaces of a font name such as "DejaVu Sans".
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos)
    return base::fail(fmt::format("expected GENERIC=FONTNAME, got '{}'", text));
  return FontAlias{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

base::Result<Resolution> parse_target_resolution(std::string_view text) {
  // Splits at the first lowercase "x": "1920x1080" gives 1920 and 1080, "1920X1080" has no
  // separator, and "1x2x3" fails on the height "2x3".
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return base::fail(fmt::format("expected WxH format, got '{}'", text));
  const std::string_view width_text = text.substr(0, x);
  const std::string_view height_text = text.substr(x + 1);
  // Both numbers are held to 32 bits while they are parsed, so the casts into Resolution keep the
  // value.
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  auto width = parse_decimal(width_text, max);
  if (!width) return base::fail(fmt::format("invalid width '{}'", width_text));
  auto height = parse_decimal(height_text, max);
  if (!height) return base::fail(fmt::format("invalid height '{}'", height_text));
  // Zero is well formed for parse_decimal and has to be refused separately, after both parts have
  // been read.
  if (*width == 0 || *height == 0) return base::fail("width and height must be greater than zero");
  return Resolution{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

std::variant<Args, ParseExit> Args::try_parse(const std::vector<std::string>& argv) {
  // Only the file name of argv[0] appears in help and errors. An empty argv is allowed: it gets a
  // fixed name, and parse then answers with the help text.
  const std::string program =
      argv.empty() ? std::string("tarnivolk") : base::fs::display(fs::path(argv[0]).filename());
  try {
    // Built anew for each call, so no values or counts from an earlier parse can leak into this
    // one.
    Definition definition(program);
    return definition.parse(argv);
  } catch (const CLI::Error& error) {  // a definition CLI11 refuses is a defect of ours, reported plainly
    return ParseExit{2, fmt::format("error: {}\n", error.what())};
  }
}

}  // namespace server
