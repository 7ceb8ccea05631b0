#include "renderer_core/resources.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "font_collection.hpp"
#include "support/test_fonts.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librsvg/rsvg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

bool fontdb_has_family(const FontDbHandle& db, const char* family) {
  FcPattern* pattern = FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, family, nullptr);
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(db->fc_config(), pattern, objects);
  const bool found = fonts && fonts->nfont > 0;
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_fonts::isolate_fontconfig();
    Resources::init();
    auto dir = base::fs::TempDirGuard::create("tarnivolk-resources-");
    ASSERT_TRUE(dir) << dir.error().message;
    tmp_.emplace(std::move(*dir));
  }

  fs::path tmp() const { return tmp_->path(); }

  void copy_font(const fs::path& to) const {
    fs::create_directories(to.parent_path());
    fs::copy_file(kSans, to);
  }

  std::optional<base::fs::TempDirGuard> tmp_;
};

TEST(ResourcesInit, UseBeforeInitStopsWithTheStartUpMessage) {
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
  std::thread([] { Resources::init(); }).join();
  Resources::init();
  EXPECT_EQ(&Resources::get(), first);
}

TEST_F(ResourcesTest, SameDirectoryIsWalkedOnceAndDotSlashFormIsAnotherDirectory) {
  copy_font(tmp() / "fonts" / "a.ttf");
  const fs::path previous_cwd = fs::current_path();
  fs::current_path(tmp());
  base::log::Capture capture;
  auto& collection = GLOBAL->font_collection();

  load({"fonts", "fonts/", "fonts//"});
  EXPECT_THAT(loaded_fonts(capture), ElementsAre("loaded font fonts/a.ttf"));
  const auto db = GLOBAL->fontdb();
  const auto generation = collection.generation();

  capture.clear();
  load({"fonts/"});
  load({});
  EXPECT_THAT(capture.events(), IsEmpty());
  EXPECT_EQ(GLOBAL->fontdb(), db) << "known directories must not rebuild the database";
  EXPECT_EQ(collection.generation(), generation);

  load({"./fonts"});
  EXPECT_THAT(loaded_fonts(capture), ElementsAre("loaded font ./fonts/a.ttf"));
  fs::current_path(previous_cwd);
}

TEST_F(ResourcesTest, ExtensionsMatchWithoutLetterCaseAndOddNamesAreSkipped) {
  const fs::path dir = tmp() / "fonts";
  for (const char* name : {"Font.TTF", "x.tar.woff2", "c.OtC", "sub/deeper/deep.otf"}) copy_font(dir / name);
  for (const char* name : {".ttf", "font.ttf.bak", "ttf", "readme.txt"}) copy_font(dir / name);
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

std::string alias_of(std::string_view generic) {
  return GLOBAL->font_collection().snapshot()->aliases.at(*generic_family_index(generic));
}

TEST_F(ResourcesTest, AliasKeysAreTrimmedAndMatchedExactly) {
  load({test_fonts::fixture_dir()});
  base::log::Capture capture;
  const auto generation = GLOBAL->font_collection().generation();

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

// U+2605 drawn as SVG text in `family` at 30 px from (2, 30) with the calling thread's font map: the alpha
// of each pixel.
test_fonts::Coverage star_in(const char* family) {
  const std::string svg = std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40">)") +
                          R"(<text x="2" y="30" font-size="30" font-family=")" + family +
                          "\">\xE2\x98\x85</text></svg>";
  test_fonts::Coverage drawing{40, 40, {}};
  GError* error = nullptr;
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  if (!handle) {
    ADD_FAILURE() << error->message;
    g_clear_error(&error);
    return drawing;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, 40, 40};
  rsvg_handle_render_document(handle, cr, &viewport, nullptr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x)
      drawing.values.push_back(data[y * cairo_image_surface_get_stride(surface) + x * 4 + 3]);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  return drawing;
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
    bind_fontdb_to_current_thread(GLOBAL->fontdb());
    EXPECT_TRUE(test_fonts::shows_fixture_glyphs(star_in("Tarni Extra"), 2, 30, 30, star));
  });
}

}  // namespace
}  // namespace renderer_core::resources
