#include "server/fonts.hpp"

#include "base/log.hpp"
#include "renderer_core/resources.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

namespace {

using server::FontAlias;

TEST(FontAliasMap, LaterPairForAGenericFamilyWins) {
  const auto map = server::font_alias_map(
      {FontAlias{"serif", "A"}, FontAlias{"monospace", "M"}, FontAlias{"serif", "B"}, FontAlias{"", "E"}});
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"", "E"}, {"monospace", "M"}, {"serif", "B"}}));
}

// The fixture family exists only in the fixture directory, so an alias to it works only when the
// directory is loaded first; the earlier pair naming a missing family is never tried.
TEST(ApplyFontOptions, LoadsDirectoriesBeforeAliases) {
  renderer_core::Resources::init();
  base::log::Capture capture("warn");
  server::apply_font_options({test_paths::fixtures() + "/fonts"},
                             {FontAlias{"serif", "No Such Family"}, FontAlias{"serif", "Tarni Serif"}});
  EXPECT_TRUE(capture.events().empty()) << capture.events().front().message;

  server::apply_font_options({}, {FontAlias{"serif", "Tarni Serif"}, FontAlias{"serif", "No Such Family"}});
  EXPECT_EQ(capture.with_message("font-aliases: font not found 'No Such Family'").size(), 1u);
}

}  // namespace
