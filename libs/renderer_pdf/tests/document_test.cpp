/*
 * Renders small scenes to PDF and checks page count, page sizes, drawing order, clipping,
 * transforms and byte-for-byte repeatability. Each test builds scene values and hands them to
 * render_to_pdf, directly or through the helpers below. Successful output is wrapped in a PdfFile,
 * which runs external tools on a temporary copy. Expectations are then read from the tools' text
 * or from the pixels of a rasterised page, at one pixel per scene unit. Probed pixels lie a little
 * inside or outside an edge, so blended border pixels do not decide a test.
 */
#include "renderer_pdf/pdf.hpp"

#include "support/pdf_tools.hpp"
#include "support/test_fonts.hpp"
#include "support/test_scenes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace renderer_pdf::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Rgb = std::array<int, 3>;
constexpr Rgb kRedRgb{255, 0, 0};
constexpr Rgb kWhiteRgb{255, 255, 255};

// The message after << is evaluated only when the check fails, so error() is not touched on
// success. A failed render does not stop here: an empty string goes on into PdfFile.
PdfFile render_file(std::span<const scene::Scene> scenes) {
  auto bytes = render_to_pdf(scenes);
  EXPECT_TRUE(bytes) << bytes.error().message;
  return PdfFile(bytes ? *bytes : std::string{});
}

// A vector parameter accepts a braced list, the empty one included, and lives for the whole call,
// so the span made from it stays valid.
PdfFile render_pages(const std::vector<scene::Scene>& scenes) {
  return render_file(scenes);
}

// Renders page 1 of a document of `s` alone; the scene is not copied.
PageImage render_page(const scene::Scene& s) {
  // The span of length one points at the caller's scene. The temporary PdfFile lasts until the end
  // of the statement, and the returned image holds its own pixels.
  return render_file({&s, 1}).render(1);
}

// No scenes still make a readable document: one page of 595 × 842 points, which is upright A4.
TEST(PdfDocument, EmptyListGivesOneBlankDefaultPage) {
  const PdfFile pdf = render_pages({});
  EXPECT_EQ(pdf.page_count(), 1);
  EXPECT_EQ(pdf.version(), "1.7");
  const auto box = pdf.media_box(1);
  ASSERT_TRUE(box);
  EXPECT_DOUBLE_EQ(box->right, 595);
  EXPECT_DOUBLE_EQ(box->top, 842);
}

// The three sizes all differ, so pages in the wrong order fail, and 100.5 shows that fractions are
// not rounded away.
TEST(PdfDocument, OnePagePerSceneOfTheScenesSizeInOrder) {
  const PdfFile pdf =
      render_pages({make_scene(300, 200, {}), make_scene(100.5, 50, {}), make_scene(20, 700, {})});
  ASSERT_EQ(pdf.page_count(), 3);
  const std::array<std::array<double, 2>, 3> sizes{{{300, 200}, {100.5, 50}, {20, 700}}};
  // Pages count from 1 and the array from 0. With left and bottom at 0, right is the width and top
  // the height.
  for (int page = 1; page <= 3; ++page) {
    const auto box = pdf.media_box(page);
    ASSERT_TRUE(box) << page;
    EXPECT_DOUBLE_EQ(box->left, 0) << page;
    EXPECT_DOUBLE_EQ(box->bottom, 0) << page;
    EXPECT_DOUBLE_EQ(box->right, sizes[page - 1][0]) << page;
    EXPECT_DOUBLE_EQ(box->top, sizes[page - 1][1]) << page;
  }
}

// The name doubles as the suffix of the generated test's name, so it must be unique and hold only
// letters, digits and underscores. PrintTo shows it in failures in place of raw bytes.
struct BadSizeCase {
  std::string name;
  double width, height;
  friend void PrintTo(const BadSizeCase& c, std::ostream* os) { *os << c.name; }
};

class PdfBadSceneSizeTest : public ::testing::TestWithParam<BadSizeCase> {};

// The first scene is good, so this shows that one bad scene makes the whole call fail and no
// shorter document is returned.
TEST_P(PdfBadSceneSizeTest, FailsTheWholeCall) {
  const std::vector<scene::Scene> scenes{make_scene(10, 10, {}),
                                         make_scene(GetParam().width, GetParam().height, {})};
  const auto result = render_to_pdf(scenes);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid scene dimensions");
}

// The last two cases are finite and positive doubles, yet refused. The largest float fails
// although it is an ordinary number, and 1e-50 lies below the smallest positive float, about
// 1.4e-45, so it would be zero as a float.
INSTANTIATE_TEST_SUITE_P(
    Pdf, PdfBadSceneSizeTest,
    ::testing::Values(BadSizeCase{"zero_width", 0, 10}, BadSizeCase{"negative_height", 10, -1},
                      BadSizeCase{"nan_width", kNaN, 10},
                      BadSizeCase{"infinite_height", 10, std::numeric_limits<double>::infinity()},
                      BadSizeCase{"largest_float", std::numeric_limits<float>::max(), 10},
                      BadSizeCase{"rounds_to_zero", 1e-50, 10}),
    [](const auto& info) { return info.param.name; });

// The rectangle covers x 10 to 40 and y 20 to 60. PDF itself counts y upwards from the bottom:
// without the flip the shape would land at y 140 to 180 and the red probes would find white.
TEST(PdfDocument, OriginIsTheTopLeftCorner) {
  const PageImage page = render_page(make_scene(300, 200, {rect_node(10, 20, 30, 40, filled(kRed))}));
  ASSERT_EQ(page.width, 300);
  ASSERT_EQ(page.height, 200);
  EXPECT_EQ(page.at(11, 21), kRedRgb);
  EXPECT_EQ(page.at(38, 58), kRedRgb);
  EXPECT_EQ(page.at(8, 30), kWhiteRgb);   // left of it
  EXPECT_EQ(page.at(20, 18), kWhiteRgb);  // above it
  EXPECT_EQ(page.at(20, 62), kWhiteRgb);  // below it
}

// The node with the higher level is listed first, so drawing in plain list order would leave it
// hidden and fail.
TEST(PdfDocument, LaterZLevelIsDrawnOnTopAndTiesKeepListOrder) {
  scene::Node low = rect_node(0, 0, 20, 20, filled(kRed));
  std::get<scene::Rect>(low.kind).z_level.value = 1;
  scene::Node first = rect_node(0, 0, 20, 20, filled(kBlue));
  scene::Node second = rect_node(10, 0, 10, 20, filled(kRed));
  const PageImage page = render_page(make_scene(20, 20, {low, first, second}));
  // z 1 goes last and covers everything; drawn before it, the tie keeps blue under the right red half.
  EXPECT_EQ(page.at(5, 10), kRedRgb);
  // Without the higher node the tie itself is visible. Only the blue one lies at x 5, while both
  // cover x 15, where red shows that the later entry was drawn last.
  scene::Scene ties = make_scene(20, 20, {first, second});
  const PageImage tie_page = render_page(ties);
  EXPECT_EQ(tie_page.at(5, 10), (Rgb{0, 0, 255}));
  EXPECT_EQ(tie_page.at(15, 10), kRedRgb);
}

struct ClipCase {
  std::string name;
  // Fractions of the group's box, not scene units. For a box 20 wide at x 10, a left of 0.5 and a
  // width of 1 clip to x 20 to 40.
  double clip_x, clip_y, clip_w, clip_h;
  bool clipped;  // whether the left half of the box is cut away
  friend void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }
};

class PdfClipTest : public ::testing::TestWithParam<ClipCase> {};

// A box of 20 × 20 at (10, 10) holding a rect that reaches 10 beyond its right edge.
TEST_P(PdfClipTest, ClipsOnlyWithAUsableRectangle) {
  scene::Group g = box(10, 10, 20, 20);
  g.clip_x = GetParam().clip_x;
  g.clip_y = GetParam().clip_y;
  g.clip_w = GetParam().clip_w;
  g.clip_h = GetParam().clip_h;
  const PageImage page =
      render_page(make_scene(50, 40, {group_node(g, {rect_node(0, 0, 30, 20, filled(kRed))})}));
  // x 12 is in the left half of the box (10 to 20), which only the 0.5 case cuts off; x 25 is in
  // the right half and shows in every case.
  EXPECT_EQ(page.at(12, 20), GetParam().clipped ? kWhiteRgb : kRedRgb);
  EXPECT_EQ(page.at(25, 20), kRedRgb);
  EXPECT_EQ(page.at(35, 20), kRedRgb);  // beyond the box: a clip of width 1 reaches that far
}

// The NaN and negative cases expect the group to be drawn unclipped, not to vanish.
INSTANTIATE_TEST_SUITE_P(Pdf, PdfClipTest,
                         ::testing::Values(ClipCase{"none", 0, 0, 1, 1, false},
                                           ClipCase{"right_half_and_beyond", 0.5, 0, 1, 1, true},
                                           ClipCase{"nan_width_asks_for_none", 0, 0, kNaN, 1, false},
                                           ClipCase{"negative_width_is_unusable", 0, 0, -0.5, 1, false},
                                           ClipCase{"nan_left_is_unusable", kNaN, 0, 0.5, 1, false}),
                         [](const auto& info) { return info.param.name; });

// The three shapes react differently to odd sizes. A width of -1 would cover x 4 to 5 if mirrored,
// hence the white probe at 4. The ellipse of width -20 at x 50 does cover 30 to 50, with its
// centre at 40. The rectangle of width 0 leaves a stroke 4 wide, x 78 to 82.
TEST(PdfDocument, ShapeSizesFollowTheirOwnRules) {
  const PageImage page = render_page(make_scene(100, 40,
                                                {
                                                    rect_node(5, 5, -1, 30, filled(kRed)),       // nothing
                                                    ellipse_node(50, 5, -20, 30, filled(kRed)),  // mirrored
                                                    rect_node(80, 5, 0, 30, stroked(kBlue, 4)),  // a line
                                                }));
  EXPECT_EQ(page.at(4, 20), kWhiteRgb);
  EXPECT_EQ(page.at(40, 20), kRedRgb);
  EXPECT_EQ(page.at(80, 20), (Rgb{0, 0, 255}));
}

TEST(PdfDocument, GroupTransformsNestAndDegenerateOnesDrawNothing) {
  // The box spans x 20 to 40 and turns about its centre (30, 10). The bar at y 0 to 5 therefore
  // ends up at x 35 to 40: red at (38, 10), and white at (30, 2) where it started.
  scene::Group turned = box(20, 0, 20, 20);
  turned.rotation = 90;
  turned.pivot_x = 0.5;
  turned.pivot_y = 0.5;
  // A zero scale gives a matrix without an inverse. Cairo answers such a matrix with an error that
  // silences all later drawing on the context, which is why a plain rectangle follows the two
  // degenerate groups.
  scene::Group flat = box(0, 0, 10, 10);
  flat.scale_x = 0;
  scene::Group nan_turn = box(0, 0, 10, 10);
  nan_turn.rotation = kNaN;
  const PageImage page =
      render_page(make_scene(60, 20,
                             {
                                 // A bar along the box's top edge, turned clockwise, lies
                                 // along its right edge.
                                 group_node(turned, {rect_node(0, 0, 20, 5, filled(kRed))}),
                                 group_node(flat, {rect_node(0, 0, 10, 10, filled(kBlue))}),
                                 group_node(nan_turn, {rect_node(0, 0, 10, 10, filled(kBlue))}),
                                 rect_node(50, 0, 10, 20, filled(kRed)),
                             }));
  EXPECT_EQ(page.at(38, 10), kRedRgb);
  EXPECT_EQ(page.at(30, 2), kWhiteRgb);
  EXPECT_EQ(page.at(5, 5), kWhiteRgb);
  EXPECT_EQ(page.at(55, 10), kRedRgb);  // the page goes on after them
}

// A handout kept in version control changes only when its pages do: no producer, no dates, and nothing
// else that differs from run to run.
TEST(PdfDocument, TheSameScenesGiveTheSameBytesWithoutDocumentInformation) {
  // The scenes hold text, so the fonts have to be set up before the first render.
  renderer_core::test_fonts::init_with_fixture_fonts();
  scene::Group faded = box(10, 60, 50, 30);
  faded.alpha = 0.5;
  const std::vector<scene::Scene> scenes{
      make_scene(120, 100,
                 {text_node(5, 5, {text_line({text_span("Tarni", kRed)})}),
                  group_node(faded, {rect_node(0, 0, 40, 20, filled(kBlue))})}),
      make_scene(80, 60, {text_node(0, 0, {text_line({text_span("int x", std::nullopt, true)})}, "cpp")})};
  // Two separate calls on the same input, so anything taken from a clock, a random source or an
  // address would show up as a difference.
  const auto first = render_to_pdf(scenes);
  const auto second = render_to_pdf(scenes);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  for (const char* key : {"/Info", "/Producer", "/CreationDate", "/ModDate"})
    EXPECT_EQ(first->find(key), std::string::npos) << key;
  const PdfFile pdf(*first);
  EXPECT_EQ(pdf.page_count(), 2);
  // A key inside a compressed stream would escape the text search above, so pdfinfo reads the
  // document as well.
  EXPECT_EQ(run_tool({"pdfinfo", pdf.path().string()}).find("Producer"), std::string::npos);
}

// Animations can nest groups as deep as they like; the walk must not use the call stack per level.
TEST(PdfDocument, DeepGroupChainDraws) {
  scene::Scene s = make_scene(4, 4, {group_node(box(0, 0, 4, 4), {})});
  // Points into the parent's children vector. Each vector on the chain receives exactly one
  // element and does not grow afterwards, so the pointer stays valid while the next level is
  // added.
  scene::Group* tail = &std::get<scene::Group>(s.children.back().kind);
  for (int i = 0; i < 100'000; ++i) {
    scene::Group inner = box(i % 2 == 0 ? 1 : -1, 0, 4, 4);  // the offsets cancel out pairwise
    tail->children.emplace_back(0, std::move(inner));
    tail = &std::get<scene::Group>(tail->children.back().kind);
  }
  // The number of levels is even, so the total offset is 0 and the square covers 1 to 3 both ways:
  // (2, 2) is inside it and (0, 0) outside.
  tail->children.push_back(rect_node(1, 1, 2, 2, filled(kRed)));
  const PageImage page = render_page(s);
  EXPECT_EQ(page.at(2, 2), kRedRgb);
  EXPECT_EQ(page.at(0, 0), kWhiteRgb);
}

}  // namespace
}  // namespace renderer_pdf::testing
