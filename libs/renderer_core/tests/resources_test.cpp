/*
 * Checks the process-wide font resources: registering directories, setting aliases for generic
 * families, and keeping loaded fonts unchanged when their files change. Loading feeds two
 * consumers, the font collection used by text layout and the fontconfig database used for SVG
 * text, and the two can differ. Tests observe the effects through captured log messages, the
 * identity of the database handle and the generation of the collection. The singleton lives as
 * long as the process and SetUp does not reset it, so tests that expect a family to be unknown
 * count on no earlier test in the same process having loaded it.
 */
#include "renderer_core/resources.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "font_collection.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/text_layout.hpp"
#include "support/test_fonts.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librsvg/rsvg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace renderer_core::resources {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const fs::path kSans = test_fonts::fixture_dir() / "TarniSans-Regular.ttf";

// Keeps the order in which the events were logged, so a caller that uses ElementsAre also checks
// the order, while UnorderedElementsAre leaves it open.
std::vector<std::string> messages(const base::log::Capture& capture, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& event : capture.events()) {
    if (event.target == "renderer_core::resources" && event.message.starts_with(prefix)) {
      out.push_back(event.message);
    }
  }
  return out;
}

std::vector<std::string> loaded_fonts(const base::log::Capture& capture) {
  return messages(capture, "loaded font ");
}

void load(std::vector<fs::path> dirs) {
  Resources::get().load_font_directories(dirs);
}

// Lists the fonts of this handle's own configuration, not of the current default one. FcFontList
// returns only fonts that really have the family, whereas a fontconfig match would substitute
// another font and could not show that a family is absent.
bool fontdb_has_family(const FontDbHandle& db, const char* family) {
  FcPattern* pattern = FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, family, nullptr);
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(db->fc_config(), pattern, objects);
  const bool found = fonts && fonts->nfont > 0;
  // The list may be null, so it is checked before being freed. The pattern and the object set
  // still belong to this function after the call and are freed here too.
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before init(), so that whatever the resources take from fontconfig is taken from the
    // isolated set-up and not from the fonts of the machine.
    test_fonts::isolate_fontconfig();
    Resources::init();
    auto dir = base::fs::TempDirGuard::create("tarnivolk-resources-");
    // A fatal failure in SetUp keeps the test body from running, so tmp() is not reached with an
    // empty guard.
    ASSERT_TRUE(dir) << dir.error().message;
    tmp_.emplace(std::move(*dir));
  }

  fs::path tmp() const { return tmp_->path(); }

  // copy_file() without options fails when the target exists, so a test has to use each target
  // path once.
  void copy_font(const fs::path& to) const {
    fs::create_directories(to.parent_path());
    fs::copy_file(kSans, to);
  }

  // Optional because the guard is only created in SetUp and because one test gives it up early.
  // tmp() dereferences it unchecked, so it must not be called after a reset.
  std::optional<base::fs::TempDirGuard> tmp_;
};

TEST(ResourcesInit, UseBeforeInitStopsWithTheStartUpMessage) {
  // Uses TEST without the fixture, whose SetUp would call init(). It holds only while nothing in
  // this process has initialised the resources, so it has to stay ahead of the fixture tests.
  EXPECT_FALSE(Resources::is_initialized());
  try {
    (void)GLOBAL->fontdb();
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "renderer_core::Resources::init() must be called before rendering");
  }
}

TEST_F(ResourcesTest, SecondInitKeepsTheFirstInstance) {
  Resources* first = &GLOBAL.get();
  // Joined before the next call, so init() is tried again from another thread and then from this
  // one, but not at the same time.
  std::thread([] { Resources::init(); }).join();
  Resources::init();
  EXPECT_EQ(&Resources::get(), first);
}

TEST_F(ResourcesTest, SameDirectoryIsWalkedOnceAndDotSlashFormIsAnotherDirectory) {
  copy_font(tmp() / "fonts" / "a.ttf");
  const fs::path previous_cwd = fs::current_path();
  // The relative names below are resolved against the working directory, and the log shows them as
  // they were given. An absolute path could not tell "fonts" from "./fonts" so directly.
  fs::current_path(tmp());
  base::log::Capture capture;
  auto& collection = GLOBAL->font_collection();

  // The three spellings differ only in trailing slashes and count as one directory, so the font is
  // reported once.
  load({"fonts", "fonts/", "fonts//"});
  EXPECT_THAT(loaded_fonts(capture), ElementsAre("loaded font fonts/a.ttf"));
  const auto db = GLOBAL->fontdb();
  const auto generation = collection.generation();

  capture.clear();
  // The capture was emptied first, so this asks for silence of any kind, not just for no further
  // "loaded font" message. The same handle and the same generation then show that neither consumer
  // was touched.
  load({"fonts/"});
  load({});
  EXPECT_THAT(capture.events(), IsEmpty());
  EXPECT_EQ(GLOBAL->fontdb(), db) << "known directories must not rebuild the database";
  EXPECT_EQ(collection.generation(), generation);

  load({"./fonts"});
  EXPECT_THAT(loaded_fonts(capture), ElementsAre("loaded font ./fonts/a.ttf"));
  // The checks above are EXPECTs, which go on after a failure, so a failed check does not leave
  // the process in a directory that is about to be removed.
  fs::current_path(previous_cwd);
}

TEST_F(ResourcesTest, ExtensionsMatchWithoutLetterCaseAndOddNamesAreSkipped) {
  const fs::path dir = tmp() / "fonts";
  // Only the last extension counts, in any letter case: "x.tar.woff2" is taken for its ".woff2".
  // In the second list ".ttf" is a file name with no extension in std::filesystem terms, "ttf" has
  // no dot, and the extension of "font.ttf.bak" is ".bak".
  for (const char* name : {"Font.TTF", "x.tar.woff2", "c.OtC", "sub/deeper/deep.otf"}) copy_font(dir / name);
  for (const char* name : {".ttf", "font.ttf.bak", "ttf", "readme.txt"}) copy_font(dir / name);
  // Expected among the loaded fonts although its content is no font: the message reports that the
  // file was read, not that it was parsed.
  ASSERT_TRUE(base::fs::write_file_atomic(dir / "broken.otf", "not a font"));
  base::log::Capture capture;

  load({dir});

  std::vector<std::string> expected;
  for (const char* name : {"Font.TTF", "x.tar.woff2", "c.OtC", "broken.otf", "sub/deeper/deep.otf"}) {
    expected.push_back("loaded font " + (dir / name).native());
  }
  EXPECT_THAT(loaded_fonts(capture), ::testing::UnorderedElementsAreArray(expected));
  EXPECT_THAT(messages(capture, "failed"), IsEmpty());
}

TEST_F(ResourcesTest, UnreadableFontFilesWarnOnceEachAndTheWalkGoesOn) {
  const fs::path dir = tmp() / "fonts";
  copy_font(dir / "good.ttf");
  // The link has a font extension but leads nowhere, so opening it fails with the system's own
  // error text. The pipe is refused for its file type, which gives the other wording.
  fs::create_symlink(dir / "missing-target", dir / "a.ttf");
  ASSERT_EQ(::mkfifo((dir / "pipe.ttf").c_str(), 0600), 0);  // opening it for reading would block
  base::log::Capture capture;

  load({dir});

  EXPECT_THAT(
      messages(capture, "failed to load font "),
      UnorderedElementsAre(
          "failed to load font " + (dir / "a.ttf").native() + ": No such file or directory (os error 2)",
          "failed to load font " + (dir / "pipe.ttf").native() + ": not a regular file"));
  EXPECT_THAT(loaded_fonts(capture), ElementsAre("loaded font " + (dir / "good.ttf").native()));
}

TEST_F(ResourcesTest, SymlinkCycleEndsAndEachDirectoryIsWalkedOnce) {
  const fs::path dir = tmp() / "fonts";
  copy_font(dir / "sub" / "a.ttf");
  // A relative link target is resolved from the folder that holds the link, so "up" leads to
  // `dir`, as "self" does. Both point at the root, which the walk has already entered, so the font
  // is reported once and under the path without links.
  fs::create_directory_symlink("..", dir / "sub" / "up");
  fs::create_directory_symlink(dir, dir / "self");
  base::log::Capture capture;

  load({dir});

  EXPECT_THAT(loaded_fonts(capture), ElementsAre("loaded font " + (dir / "sub" / "a.ttf").native()));
  EXPECT_TRUE(fontdb_has_family(GLOBAL->fontdb(), "Tarni Sans"));
}

TEST_F(ResourcesTest, MissingDirectoryStaysRegisteredAndIsNotWalkedLater) {
  const fs::path dir = tmp() / "later";
  base::log::Capture capture;
  const auto before = GLOBAL->fontdb();

  // A missing directory gives no warning, yet it is registered and a new database is built. That
  // registration is why the later load of the same path does nothing even though the font is there
  // by then.
  load({dir});
  EXPECT_THAT(capture.events(), IsEmpty());
  const auto rebuilt = GLOBAL->fontdb();
  EXPECT_NE(rebuilt, before);

  copy_font(dir / "a.ttf");
  load({dir});
  EXPECT_THAT(capture.events(), IsEmpty());
  EXPECT_EQ(GLOBAL->fontdb(), rebuilt);
  EXPECT_FALSE(fontdb_has_family(rebuilt, "Tarni Sans"));
  EXPECT_EQ(GLOBAL->font_collection().find_family("Tarni Sans"), std::nullopt);

  // A rebuild for another new directory reads it again, into the database only.
  load({tmp() / "other"});
  EXPECT_TRUE(fontdb_has_family(GLOBAL->fontdb(), "Tarni Sans"));
  EXPECT_FALSE(fontdb_has_family(rebuilt, "Tarni Sans")) << "an old handle is a snapshot";
  EXPECT_EQ(GLOBAL->font_collection().find_family("Tarni Sans"), std::nullopt);
}

// An empty result means that no alias is set. The index is dereferenced unchecked, so `generic`
// must be one of the known generic names in exact spelling.
std::string alias_of(std::string_view generic) {
  return GLOBAL->font_collection().snapshot()->aliases.at(*generic_family_index(generic));
}

TEST_F(ResourcesTest, AliasKeysAreTrimmedAndMatchedExactly) {
  load({test_fonts::fixture_dir()});
  base::log::Capture capture;
  const auto generation = GLOBAL->font_collection().generation();

  // The key " serif\t" is trimmed, but "Serif" is refused for its capital and "sans" because it is
  // not the full "sans-serif". The value is treated more loosely: "tarni serif" finds the family
  // without regard to case and is stored under its registered name.
  GLOBAL->set_font_aliases({{" serif\t", "tarni serif"}, {"Serif", "Tarni Sans"}, {"sans", "Tarni Sans"}});

  EXPECT_THAT(messages(capture, "font-aliases"),
              UnorderedElementsAre("font-aliases: unknown generic family 'Serif'",
                                   "font-aliases: unknown generic family 'sans'"));
  EXPECT_EQ(alias_of("serif"), "Tarni Serif");
  EXPECT_EQ(alias_of("sans-serif"), "");
  EXPECT_GT(GLOBAL->font_collection().generation(), generation);
}

TEST_F(ResourcesTest, AliasToARegisteredFamilyWorksOnlyAfterItsDirectoryIsLoaded) {
  base::log::Capture capture;
  // The family is looked up at the time of the call. An unknown one is reported and leaves the
  // alias empty, so the call is made again after loading.
  GLOBAL->set_font_aliases({{"monospace", "Tarni Sans"}});
  EXPECT_THAT(messages(capture, "font-aliases"), ElementsAre("font-aliases: font not found 'Tarni Sans'"));
  EXPECT_EQ(alias_of("monospace"), "");

  load({test_fonts::fixture_dir()});
  capture.clear();
  GLOBAL->set_font_aliases({{"monospace", "Tarni Sans"}, {"serif", "Tarni Serif"}});
  EXPECT_THAT(messages(capture, "font-aliases"), IsEmpty());
  EXPECT_EQ(alias_of("monospace"), "Tarni Sans");

  // A later call wins for the families it names; the others keep their lists.
  GLOBAL->set_font_aliases({{"monospace", "Tarni Extra"}});
  EXPECT_EQ(alias_of("monospace"), "Tarni Extra");
  EXPECT_EQ(alias_of("serif"), "Tarni Serif");
}

// `text` drawn as SVG text in `family` at 30 px from (2, 30) with the calling thread's font map: the alpha
// of each pixel.
test_fonts::Coverage svg_text_in(const char* family, std::string_view text) {
  // Family and text are pasted in without escaping, so they must not contain characters that are
  // special in XML.
  const std::string svg = std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40">)") +
                          R"(<text x="2" y="30" font-size="30" font-family=")" + family + "\">" +
                          std::string(text) + "</text></svg>";
  test_fonts::Coverage drawing{40, 40, {}};
  GError* error = nullptr;
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  if (!handle) {
    ADD_FAILURE() << error->message;
    g_clear_error(&error);
    // The values are still empty here, so a caller gets a drawing without pixels along with the
    // recorded failure.
    return drawing;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, 40, 40};
  rsvg_handle_render_document(handle, cr, &viewport, nullptr);
  // Finishes pending drawing, which cairo requires before the pixel memory is read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Rows are found by the stride, which may be larger than 40 * 4 bytes. On a little-endian
  // machine alpha is the last of the four bytes: with a stride of 160, pixel (5, 2) is read at 2 *
  // 160 + 5 * 4 + 3 = 343.
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x)
      drawing.values.push_back(data[y * cairo_image_surface_get_stride(surface) + x * 4 + 3]);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  return drawing;
}

// The bytes are U+2605 in UTF-8.
test_fonts::Coverage star_in(const char* family) {
  return svg_text_in(family, "\xE2\x98\x85");
}

// Without the directory the libraries draw nothing or a box for the missing glyph, depending on their own
// timing; only the fixture font draws its solid arch.
TEST_F(ResourcesTest, SvgTextUsesTheFontDatabaseOfTheRegisteredDirectories) {
  tmp_.reset();  // unused, and the fresh process ends without running the fixture's destructor
  test_fonts::expect_in_fresh_process([] {
    const test_fonts::FixtureGlyph star[] = {test_fonts::kExtraStar};
    bind_fontdb_to_current_thread(GLOBAL->fontdb());
    EXPECT_FALSE(test_fonts::shows_fixture_glyphs(star_in("Tarni Extra"), 2, 30, 30, star))
        << "no font with U+2605 before the directory is loaded";

    load({test_fonts::fixture_dir()});
    // Loading builds a new database and leaves old handles as they were, so the thread has to be
    // bound again to see the new directory.
    bind_fontdb_to_current_thread(GLOBAL->fontdb());
    EXPECT_TRUE(test_fonts::shows_fixture_glyphs(star_in("Tarni Extra"), 2, 30, 30, star));
  });
}

TEST_F(ResourcesTest, ApplyingFontsLoadsDirectoriesBeforeAliases) {
  // The fixture family exists only in the fixture directory, so the alias to it works only when the
  // directory is loaded first.
  base::log::Capture capture("warn");
  const fs::path dirs[] = {test_fonts::fixture_dir()};
  GLOBAL->apply_fonts(dirs, {{"serif", "Tarni Serif"}});
  EXPECT_THAT(capture.events(), IsEmpty());
  EXPECT_EQ(alias_of("serif"), "Tarni Serif");

  // A name that cannot be resolved is reported and the earlier alias stays, as the last check
  // shows.
  GLOBAL->apply_fonts({}, {{"serif", "No Such Family"}});
  EXPECT_THAT(messages(capture, "font-aliases"),
              ElementsAre("font-aliases: font not found 'No Such Family'"));
  EXPECT_EQ(alias_of("serif"), "Tarni Serif");
}

// ---------------------------------------------------------------------------------------------------
// A font file changed on disk after it was loaded

using path_utils::PathVerb;
using path_utils::Point;

constexpr std::string_view kLatin = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Family, size, weight and slant are fixed, so two calls with the same character ask for the same
// face at the same size, and their outlines can be compared directly.
text_layout::SharedLine lay_out(const std::string& text) {
  scene::TextSpanData span;
  span.text = scene::SharedStr(text);
  span.style.font_family = scene::Inheritable<scene::SharedStr>::set(scene::SharedStr("Tarni Sans"));
  span.style.font_size = scene::Inheritable<double>::set(10);
  span.style.font_weight = scene::Inheritable<double>::set(400);
  span.style.italic = scene::Inheritable<bool>::set(false);
  const scene::TextSpanData* spans[] = {&span};
  return text_layout::LAYOUT_ENGINE->get_or_build_line(spans);
}

// Whether every character of `text` is drawn with the outline the registered font gave it at first.
bool drawn_as_registered(const std::string& text, const std::map<char, std::vector<PathVerb>>& reference) {
  const auto line = lay_out(text);
  // Relies on one glyph for each byte, which holds for the ASCII letters and digits used here. A
  // ligature or a dropped character counts as a difference.
  if (line->glyphs.size() != text.size()) return false;
  for (const auto& glyph : line->glyphs) {
    const auto& first = reference.at(text.at(glyph.text_offset));
    if (glyph.outline != path_utils::translated(first, {glyph.x, 0.0f}))
      return false;  // at its x on the line
  }
  return true;
}

// A text no other call has laid out, so that its glyphs are read from the font again.
std::string distinct_text(std::size_t n) {
  std::string text;
  // Writes `n` in base 62, lowest digit first: 63 gives "1100". By then `n` is used up, and the
  // last character follows from the first: '1' has the code 49, and kLatin[49] is 'n', so the text
  // is "1100n". Texts differ for `n` below 62^4, about 14.7 million; this test needs fewer than a
  // thousand.
  for (int digit = 0; digit < 4; ++digit, n /= kLatin.size()) text += kLatin[n % kLatin.size()];
  return text + kLatin[(n * 7 + text[0]) % kLatin.size()];
}

// The faces stay those of the bytes read at loading, for layouts on threads that were already using them
// and on new threads, and for SVG text: truncating the file (what `cp new.ttf x.ttf` does first),
// rewriting it with another font and removing it change nothing.
TEST_F(ResourcesTest, LoadedFontKeepsItsBytesWhenTheFileChangesOnDisk) {
  const fs::path font = tmp() / "fonts" / "x.ttf";
  copy_font(font);
  load({font.parent_path()});
  // Recorded before the first change, one character to a line. The worker threads only read it,
  // through a const reference, so it needs no lock.
  std::map<char, std::vector<PathVerb>> reference;
  for (char c : kLatin) {
    const auto line = lay_out(std::string(1, c));
    ASSERT_EQ(line->glyphs.size(), 1u);
    ASSERT_FALSE(line->glyphs[0].outline.empty());
    reference[c] = line->glyphs[0].outline;
  }
  // "H" and its neighbours of Tarni Sans Regular: glyph index 19 onwards (make_fonts.py).
  const auto svg_shows = [](char c) {
    // Fits capital letters only. 'H' is 2 + 10 + 7 = 19, and the second glyph value is then 400 +
    // 703 % 300 = 503. The database is bound on each call because the lambda also runs on a new
    // thread.
    const int index = 2 + 10 + (c - 'A');
    const test_fonts::FixtureGlyph glyph[] = {{500, 400 + (index * 37) % 300}};
    bind_fontdb_to_current_thread(GLOBAL->fontdb());
    return test_fonts::shows_fixture_glyphs(svg_text_in("Tarni Sans", std::string(1, c)), 2, 30, 30, glyph);
  };
  ASSERT_TRUE(svg_shows('H'));

  const auto truncate = [&] { fs::resize_file(font, 100); };
  const auto rewrite = [&] {  // in place, the same file
    std::ifstream serif(test_fonts::fixture_dir() / "TarniSerif-Regular.otf", std::ios::binary);
    std::ofstream(font, std::ios::binary | std::ios::trunc) << serif.rdbuf();
  };
  const auto remove = [&] { fs::remove(font); };
  // The first step changes nothing. It makes the workers lay out text while the file is intact, so
  // that they already use the faces when it is truncated.
  const std::function<void()> changes[] = {[] {}, truncate, rewrite, remove};

  constexpr int kThreads = 4, kLinesPerStep = 60;
  std::atomic<int> wrong{0};
  std::atomic<std::size_t> next_text{0};
  // The main thread takes part as well. Each step has two meetings: the first lets the workers
  // start once the file is changed, the second tells the main thread that their lines are done.
  // Workers and main thread must loop over the same number of changes, or one side would wait
  // forever.
  std::barrier step(kThreads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t change = 0; change < std::size(changes); ++change) {
        step.arrive_and_wait();  // the file has been changed
        for (int i = 0; i < kLinesPerStep; ++i)
          if (!drawn_as_registered(distinct_text(next_text++), reference)) ++wrong;
        step.arrive_and_wait();
      }
    });
  }
  for (std::size_t change = 0; change < std::size(changes); ++change) {
    changes[change]();
    step.arrive_and_wait();
    step.arrive_and_wait();
    EXPECT_EQ(wrong.load(), 0) << "after change " << change;
    EXPECT_TRUE(svg_shows(static_cast<char>('I' + change))) << "after change " << change;
  }
  for (auto& worker : workers) worker.join();

  // A thread that starts after the file is gone opens the faces anew.
  std::thread([&] {
    EXPECT_TRUE(drawn_as_registered(distinct_text(next_text++), reference));
    EXPECT_TRUE(svg_shows('N'));
  }).join();
}

}  // namespace
}  // namespace renderer_core::resources
