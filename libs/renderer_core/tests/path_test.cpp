/*
 * Checks how path commands become drawing verbs, whole or cropped to a part of their length, and
 * how affine transforms combine. Small helpers build the input commands and the expected verbs;
 * parameterised tests then run the two builders and compare the lists exactly. The PrintTo
 * overloads make a mismatch readable. The transform tests map points through a combined matrix and
 * compare the result with mapping step by step.
 */
#include "renderer_core/path.hpp"
#include "renderer_core/transform.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace renderer_core::path_utils {

// Readable failures: verbs print as "M(x,y)", "L(x,y)", "C(c1;c2;to)", "Z".
void PrintTo(const Point& p, std::ostream* os) {
  *os << '(' << p.x << ',' << p.y << ')';
}
void PrintTo(const MoveVerb& v, std::ostream* os) {
  *os << 'M', PrintTo(v.to, os);
}
void PrintTo(const LineVerb& v, std::ostream* os) {
  *os << 'L', PrintTo(v.to, os);
}
void PrintTo(const QuadVerb& v, std::ostream* os) {
  *os << 'Q', PrintTo(v.control, os), PrintTo(v.to, os);
}
void PrintTo(const CubicVerb& v, std::ostream* os) {
  *os << 'C', PrintTo(v.control1, os), PrintTo(v.control2, os), PrintTo(v.to, os);
}
void PrintTo(const CloseVerb&, std::ostream* os) {
  *os << 'Z';
}
// The visitor picks the overload for the verb held. Each verb type needs its own overload: without
// one, the verb would convert back to a PathVerb, select this function again and recurse without
// end.
void PrintTo(const PathVerb& v, std::ostream* os) {
  std::visit([os](const auto& verb) { PrintTo(verb, os); }, v);
}

namespace {

using scene::CloseCommand;
using scene::CubicCommand;
using scene::LineCommand;
using scene::MoveCommand;
using scene::PathCommand;
using Verbs = std::vector<PathVerb>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expected coordinates are floats compared for equality, with no tolerance, so the cases use
// values that come out exact, such as 0.75 or 2.5.
MoveVerb M(float x, float y) {
  return {{x, y}};
}
LineVerb L(float x, float y) {
  return {{x, y}};
}
CubicVerb C(Point c1, Point c2, Point to) {
  return {c1, c2, to};
}

PathCommand move(double x, double y) {
  return MoveCommand{1, x, y};
}
PathCommand line(double x, double y) {
  return LineCommand{2, x, y};
}
// The end point comes first and is absolute. The first control is an offset from the current
// point, the second an offset from the end point: from (10,10), cubic(20, 0, 1, 2, -3, 4) has its
// controls at (11,12) and (17,4).
PathCommand cubic(double x, double y, double c1x, double c1y, double c2x, double c2y) {
  return CubicCommand{3, x, y, c1x, c1y, c2x, c2y};
}
PathCommand close() {
  return CloseCommand{4};
}

// A 10 x 10 square, length 40, closed by a close command.
const std::vector<PathCommand> kSquare = {move(0, 0), line(10, 0), line(10, 10), line(0, 10), close()};
// From (0,0) over absolute controls (1,1) and (2,1) to (3,0); its midpoint is (1.5, 0.75).
const std::vector<PathCommand> kArch = {move(0, 0), cubic(3, 0, 1, 1, -1, 1)};

struct PlainCase {
  std::string name;
  std::vector<PathCommand> commands;
  Verbs expected;
  friend void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }
};
class PlainBuilder : public ::testing::TestWithParam<PlainCase> {};

TEST_P(PlainBuilder, AbsoluteVerbs) {
  EXPECT_EQ(build_path_verbs(GetParam().commands), GetParam().expected);
}

// The cubics reveal where the builder thinks the current point is, since their first control is
// relative to it. After a close it must be the start of the subpath: with a move to (5,5), the
// offset (1,1) gives (6,6), not (11,6) as it would from the line's end at (10,5). Without any
// move, the start is the origin.
INSTANTIATE_TEST_SUITE_P(PathVerbs, PlainBuilder,
                         ::testing::Values(PlainCase{"relative_cubic_controls",
                                                     {move(10, 10), cubic(20, 0, 1, 2, -3, 4)},
                                                     {M(10, 10), C({11, 12}, {17, 4}, {20, 0})}},
                                           PlainCase{"cubic_before_any_move_starts_at_origin",
                                                     {cubic(4, 4, 1, 0, 0, -1)},
                                                     {C({1, 0}, {4, 3}, {4, 4})}},
                                           PlainCase{
                                               "cubic_after_close_is_relative_to_subpath_start",
                                               {move(5, 5), line(10, 5), close(), cubic(0, 0, 1, 1, 0, 0)},
                                               {M(5, 5), L(10, 5), CloseVerb{}, C({6, 6}, {0, 0}, {0, 0})}},
                                           PlainCase{"close_without_move_returns_to_origin",
                                                     {line(3, 3), close(), cubic(1, 1, 1, 0, 0, 0)},
                                                     {L(3, 3), CloseVerb{}, C({1, 0}, {1, 1}, {1, 1})}},
                                           PlainCase{"no_commands", {}, {}}),
                         [](const auto& info) { return info.param.name; });

struct CropCase {
  std::string name;
  std::vector<PathCommand> commands;
  // Start and end are fractions of the path's total drawn length, not coordinates or command
  // indexes.
  double crop_start;
  double crop_end;
  Verbs expected;
  friend void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }
};
class CroppedBuilder : public ::testing::TestWithParam<CropCase> {};

TEST_P(CroppedBuilder, Verbs) {
  const CropCase& c = GetParam();
  EXPECT_EQ(build_cropped_path_verbs(c.commands, c.crop_start, c.crop_end), c.expected);
}

// The same square in its two forms: uncropped it ends in a close verb, while cropping turns the
// closing edge into an ordinary line back to the start.
const Verbs kSquarePlain = {M(0, 0), L(10, 0), L(10, 10), L(0, 10), CloseVerb{}};
const Verbs kSquareOpen = {M(0, 0), L(10, 0), L(10, 10), L(0, 10), L(0, 0)};

// On the square of length 40, an end of 0.875 means 35 units: three full edges and 5 units of the
// closing one, hence (0,5). A jump between subpaths adds no length, so 0.9 of two 10-unit lines is
// 18, which ends at x = 28. A NaN start counts as 0 and a NaN end as 1, but both still take the
// cropping route. A path without length ignores the window. The arch is symmetric, so half its
// length falls at parameter 0.5, where repeated midpoints give the expected controls.
INSTANTIATE_TEST_SUITE_P(
    PathVerbs, CroppedBuilder,
    ::testing::Values(
        CropCase{"whole_window_is_the_plain_path", kSquare, 0, 1, kSquarePlain},
        CropCase{"wider_window_is_the_plain_path", kSquare, -1, 2, kSquarePlain},
        CropCase{"nan_start_crops_from_zero_and_opens", kSquare, kNaN, 1, kSquareOpen},
        CropCase{
            "end_short_of_one_is_open", kSquare, 0, 0.875, {M(0, 0), L(10, 0), L(10, 10), L(0, 10), L(0, 5)}},
        CropCase{"nan_end_runs_to_the_end", kSquare, 0.5, kNaN, {M(10, 10), L(0, 10), L(0, 0)}},
        CropCase{"joined_pieces_share_one_move", kSquare, 0.25, 0.75, {M(10, 0), L(10, 10), L(0, 10)}},
        CropCase{"new_subpath_gives_second_move",
                 {move(0, 0), line(10, 0), move(20, 0), line(30, 0)},
                 0,
                 0.9,
                 {M(0, 0), L(10, 0), M(20, 0), L(28, 0)}},
        CropCase{"half_of_a_line", {move(0, 0), line(10, 0)}, 0.25, 0.75, {M(2.5f, 0), L(7.5f, 0)}},
        CropCase{"start_after_end_is_empty", kSquare, 0.6, 0.4, {}},
        CropCase{"start_beyond_length_is_empty", kSquare, 1.5, 2, {}},
        CropCase{"moves_only_give_plain_verbs", {move(1, 1), move(2, 2)}, 0.2, 0.5, {M(1, 1), M(2, 2)}},
        CropCase{"zero_length_gives_plain_verbs",
                 {move(3, 3), line(3, 3), close()},
                 0.2,
                 0.5,
                 {M(3, 3), L(3, 3), CloseVerb{}}},
        CropCase{"cubic_after_close_is_relative_to_subpath_start",
                 {move(0, 0), line(10, 0), close(), cubic(0, 10, 5, 0, 0, 0)},
                 kNaN,
                 1,
                 {M(0, 0), L(10, 0), L(0, 0), C({5, 0}, {0, 10}, {0, 10})}},
        CropCase{
            "de_casteljau_first_half", kArch, 0, 0.5, {M(0, 0), C({0.5f, 0.5f}, {1, 0.75f}, {1.5f, 0.75f})}},
        CropCase{"de_casteljau_second_half",
                 kArch,
                 0.5,
                 1,
                 {M(1.5f, 0.75f), C({2, 0.75f}, {2.5f, 0.5f}, {3, 0})}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace renderer_core::path_utils

namespace renderer_core::transform {
namespace {

struct Mapped {
  float x, y;
  // Compares floats exactly, so the tests below need inputs whose arithmetic does not round.
  friend bool operator==(const Mapped&, const Mapped&) = default;
};
// Maps a point by x' = ax + cy + e and y' = bx + dy + f. It is written out here so that concat is
// checked against independent arithmetic.
Mapped apply(const AffineTransform& t, float x, float y) {
  return {t.a * x + t.c * y + t.e, t.b * x + t.d * y + t.f};
}

// The order matters. Moving by 1 and then doubling takes the origin to (1,0) and on to (2,0);
// doubling first leaves it at the origin, and the move then gives (1,0).
TEST(AffineTransform, ConcatAppliesSelfThenOther) {
  const AffineTransform translate{1, 0, 0, 1, 1, 0};
  const AffineTransform scale{2, 0, 0, 2, 0, 0};
  EXPECT_EQ(apply(translate.concat(scale), 0, 0), (Mapped{2, 0}));
  EXPECT_EQ(apply(scale.concat(translate), 0, 0), (Mapped{1, 0}));

  const AffineTransform t{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(AffineTransform::identity().concat(t), t);
  EXPECT_EQ(t.concat(AffineTransform::identity()), t);

  // Small integers keep the arithmetic exact, so composition equals applying one after the other.
  const AffineTransform u{0, -1, 1, 0, -2, 3};
  // t takes (7,-5) to (7 - 15 + 5, 14 - 20 + 6) = (-3,0), and u takes that to (0 - 2, 3 + 3) =
  // (-2,6). The combined transform must give the same point in one step.
  const Mapped first = apply(t, 7, -5);
  EXPECT_EQ(apply(t.concat(u), 7, -5), apply(u, first.x, first.y));
}

}  // namespace
}  // namespace renderer_core::transform
