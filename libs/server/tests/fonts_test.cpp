/*
 * Checks that when a generic family appears in several alias pairs the last pair wins, and that an
 * empty name is kept.
 */
#include "server/fonts.hpp"

#include <gtest/gtest.h>

namespace {

using server::FontAlias;

TEST(FontAliasMap, LaterPairForAGenericFamilyWins) {
  const auto map = server::font_alias_map(
      {FontAlias{"serif", "A"}, FontAlias{"monospace", "M"}, FontAlias{"serif", "B"}, FontAlias{"", "E"}});
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"", "E"}, {"monospace", "M"}, {"serif", "B"}}));
}

}  // namespace
