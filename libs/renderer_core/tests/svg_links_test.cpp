/*
 * Checks `without_links` on whole documents by searching its output for exact fragments of markup.
 * An empty optional means there was nothing to remove, and input that is not XML gives the same
 * answer.
 */
#include "renderer_core/svg_links.hpp"

#include "support/image_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using renderer_core::svg_links::without_links;

constexpr const char* kLinked = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"
     xmlns:s="http://www.w3.org/2000/svg">
  <defs><rect id="r" width="4" height="4"/></defs>
  <a xlink:href="https://example.com/"><use xlink:href="#r"/></a>
  <g><g><s:a href="#r" target="_blank"><circle r="2"/></s:a></g></g>
</svg>)";

// Every link target goes, each link's other attributes and content stay, and no other element's
// reference is touched (a `use` still finds what it draws).
TEST(SvgLinks, TargetsOfLinksGoAndEverythingElseStays) {
  const auto out = without_links(kLinked);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("example.com"), std::string::npos) << *out;
  EXPECT_EQ(out->find("<s:a href"), std::string::npos) << *out;
  EXPECT_NE(out->find(R"(<use xlink:href="#r"/>)"), std::string::npos) << *out;
  EXPECT_NE(out->find(R"(<s:a target="_blank"><circle r="2"/></s:a>)"), std::string::npos) << *out;
  // Gzipped input must give the same optional as the plain text, so the result is uncompressed
  // either way.
  EXPECT_EQ(without_links(fixtures::gzip(kLinked)), out) << "compressed alike";
}

TEST(SvgLinks, NothingToChangeGivesNothing) {
  // The `a` has no target and the `use` reference is not a link, so neither counts.
  for (const char* text : {R"(<svg xmlns="http://www.w3.org/2000/svg"><use href="#a"/><a><rect/></a></svg>)",
                           "not XML <a href=", ""})
    EXPECT_FALSE(without_links(text)) << text;
}

}  // namespace
