// SVG pictures that the SVG library crashes on, cannot draw, or draws with complaints, placed in an
// animation beside an ordinary node and rendered by `tarnivolk render-png` and `render-pdf` as a user runs
// them: every frame is written, the other node is in each, the run ends well and says nothing on stderr.

#include "base/fs.hpp"
#include "run_tool.hpp"
#include "support/png_decode.hpp"
#include "support/run_tarnivolk.hpp"
#include "test_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 8;

struct Case {
  const char* name;
  const char* svg;
  float alpha;
  bool turned;                 // placed in a group turned by 45 degrees
  bool left_out;               // the picture is not drawn, and a warning says so
  bool project_fonts = false;  // drawn with the fixtures' fonts (--font-dir) beside the system's
};

// A filter that tiles a flood lying wholly outside the filter region: the library asserts and aborts.
constexpr const char* kEmptyTile = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">
  <filter id="tile"><feFlood flood-color="blue" x="0" y="0" width="4" height="4"/><feTile/></filter>
  <rect x="16" y="16" width="32" height="32" filter="url(#tile)"/>
</svg>)svg";

// A translucent square that the turned group puts outside what is drawn: the library unwraps an empty
// area and aborts.
constexpr const char* kTurnedTranslucent =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">
  <rect width="64" height="64" fill="blue"/>
  <rect x="40" y="40" width="16" height="16" fill="green" opacity="0.5"/>
</svg>)svg";

// SVG says a clip under a matrix that maps everything to a point hides what it clips; the library leaves
// the drawing context in an error instead.
constexpr const char* kSingularClip = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">
  <clipPath id="c" transform="matrix(0 0 0 0 0 0)"><rect width="64" height="64"/></clipPath>
  <rect width="64" height="64" fill="green" clip-path="url(#c)"/>
</svg>)svg";

constexpr const char* kLink =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"
     width="64" height="64">
  <a xlink:href="https://example.com/"><rect x="8" y="8" width="48" height="48" fill="teal"/></a>
  <a href="#top"><circle cx="32" cy="32" r="8" fill="orange"/></a>
</svg>)svg";

// A size the text library refuses (it complains on stderr, and draws the rest).
constexpr const char* kNegativeFontSize =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">
  <text x="4" y="20" font-size="-5">negative</text>
  <text x="4" y="60" font-size="12">plain</text>
</svg>)svg";

// Spaces laid out at a tiny size under a large scale: the text library cannot make the scaled font for
// them and says so through GLib's structured log.
constexpr const char* kTinySpacesScaledUp = R"svg(<svg xmlns="http://www.w3.org/2000/svg"
     xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 200 200">
  <g transform="scale(100)">
    <path id="p" d="M 0.2 0.73 C 0.35 1.08 0.85 1.08 1 0.73 C 1.15 0.38 1.65 0.38 1.8 0.73" fill="none"/>
    <text font-size="0.24" dy="0.15">
      <textPath xlink:href="#p">
        Some long text
      </textPath>
    </text>
  </g>
</svg>)svg";

// Text of size 0.01 under scale(1500): the font engine cannot take the size the two give on the page, so
// the library cannot draw the picture there (the PDF writer failed on the whole document).
constexpr const char* kTinyTextEnlarged = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"
     viewBox="0 0 20 10">
  <rect width="20" height="10" fill="#dddddd"/>
  <g transform="scale(1500)"><text x="0.001" y="0.005" font-size="0.01">Tarni</text></g>
</svg>)svg";

// Text so large in a family only the project's fonts hold that the library aborts laying it out.
constexpr const char* kHugeProjectFont = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">
  <text x="4" y="40" font-family="TarniSans" font-size="5e6">huge</text>
</svg>)svg";

const Case kCases[] = {
    {"faded_link", kLink, 0.5f, false, false},
    {"aborting_filter", kEmptyTile, 1.0f, false, true},
    {"aborting_filter_faded", kEmptyTile, 0.5f, false, true},
    {"turned_translucent", kTurnedTranslucent, 1.0f, true, true},
    {"singular_clip", kSingularClip, 1.0f, false, true},
    {"negative_font_size", kNegativeFontSize, 1.0f, false, false},
    {"tiny_spaces_scaled_up", kTinySpacesScaledUp, 1.0f, false, false},
    {"tiny_text_enlarged", kTinyTextEnlarged, 1.0f, false, true},
    {"huge_size_in_a_project_font", kHugeProjectFont, 1.0f, false, true, true},
};

std::vector<std::string> font_arguments(const Case& c) {
  if (!c.project_fonts) return {};
  return {"--font-dir", test_paths::fixtures() + "/fonts"};
}

// A white 96 x 96 scene: a red square at the top left in every frame, and the picture moving right by a
// quarter pixel a frame (so both the first drawing and the cached ones are made).
std::string animation(const Case& c) {
  const std::string picture = fmt::format(
      R"({{"id": 2, "kind": "image", "x": {{"values": [{{"frame": 0, "value": 16, "tr": "S"}},
          {{"frame": {}, "value": {}, "tr": "L"}}]}}, "y": 16, "width": 64, "height": 64, "z_level": 0,
          "alpha": {}, "path": "picture.svg", "keep_aspect": true, "children": []}})",
      kFrames - 1, 16 + 0.25 * (kFrames - 1), c.alpha);
  const std::string holder =
      c.turned ? R"({"id": 3, "kind": "group", "x": 0, "y": 0, "width": 96, "height": 96, "alpha": 1,
                     "rotation": 45, "pivot_x": 0.5, "pivot_y": 0.5, "scale_x": 1, "scale_y": 1, "z_level": 0,
                     "clip_x": -10, "clip_y": -10, "clip_w": 20, "clip_h": 20, "layout": {"kind": "center"},
                     "children": [2]},)"
               : "";
  std::vector<int> cues(kFrames);
  for (int i = 0; i < kFrames; ++i) cues[i] = i;
  return fmt::format(
      R"({{"scene": {{"name": "Faults", "frames": {}, "children": [1, {}], "fill_color": "white",
          "cues": [{}], "width": 96, "height": 96}},
         "nodes": [{{"id": 1, "kind": "rect", "x": 0, "y": 0, "width": 12, "height": 12, "z_level": 1,
                     "fill_color": "#ff0000", "stroke_color": null, "stroke_width": 0, "alpha": 1}},
                   {}{}]}})",
      kFrames, c.turned ? 3 : 2, fmt::join(cues, ", "), holder, picture);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SvgFaults : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::ofstream(at("picture.svg")) << GetParam().svg;
    std::ofstream(at("anim.json")) << animation(GetParam());
  }
  fs::path at(const fs::path& relative) const { return dir_.path() / relative; }

  // render-png with `extra` arguments into `out`: every frame file, checked to hold the red square.
  std::vector<std::string> render_png(const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args{"render-png", "anim.json", out};
    args.insert(args.end(), extra.begin(), extra.end());
    for (auto& argument : font_arguments(GetParam())) args.push_back(std::move(argument));
    const auto run = server::testing::run_tarnivolk(args, dir_.path(), "warn");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const bool warned = run.out.find("SVG picture picture.svg left out") != std::string::npos;
    EXPECT_EQ(warned, GetParam().left_out) << run.out;
    std::vector<std::string> frames;
    for (int k = 0; k < kFrames; ++k) {
      const fs::path file = at(out) / fmt::format("frame{}.png", k);
      if (!fs::exists(file)) continue;
      frames.push_back(read_file(file));
      const auto decoded = renderer_skia::testing::decode_png(frames.back());
      EXPECT_TRUE(decoded && decoded->width == 96 && decoded->rgba[(4 * 96 + 4) * 4] == 255 &&
                  decoded->rgba[(4 * 96 + 4) * 4 + 1] == 0)
          << "the red square is missing from frame " << k << " of " << out;
    }
    return frames;
  }

  base::fs::TempDirGuard dir_ = base::fs::TempDirGuard::create("tarnivolk-svg-faults-").value();
};

TEST_P(SvgFaults, EveryFrameIsWrittenAlikeWhateverTheThreadsOrTheFramesChosen) {
  const auto one = render_png("one", {"-t", "1"});
  ASSERT_EQ(one.size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(render_png("four", {"-t", "4"}), one) << "four threads draw what one does";
  for (int k : {0, 5}) {
    const auto alone = render_png(fmt::format("alone{}", k), {"--frames", std::to_string(k)});
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0], one[k]) << "frame " << k << " drawn alone";
  }
}

TEST_P(SvgFaults, EveryPageIsWrittenAndTheDocumentChecksOut) {
  std::vector<std::string> args{"render-pdf", "anim.json", "doc.pdf"};
  for (auto& argument : font_arguments(GetParam())) args.push_back(std::move(argument));
  const auto run = server::testing::run_tarnivolk(args, dir_.path(), "warn");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.find("SVG picture picture.svg left out") != std::string::npos, GetParam().left_out)
      << run.out;
  (void)test_support::run_tool({"qpdf", "--check", at("doc.pdf").string()});  // fails the test unless clean
  const std::string info = test_support::run_tool({"pdfinfo", at("doc.pdf").string()});
  const std::size_t pages = info.find("Pages:");
  ASSERT_NE(pages, std::string::npos) << info;
  EXPECT_EQ(std::atoi(info.c_str() + pages + 6), kFrames) << info;
  // The red square on the last page, one pixel per point.
  const std::string ppm = test_support::run_tool(
      {"pdftoppm", "-r", "72", "-f", std::to_string(kFrames), "-singlefile", at("doc.pdf").string()});
  int width = 0, height = 0, max = 0, consumed = 0;
  ASSERT_EQ(std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max, &consumed), 3);
  const std::size_t red = static_cast<std::size_t>(consumed + 1) + (std::size_t{4} * width + 4) * 3;
  ASSERT_LT(red + 2, ppm.size());
  EXPECT_GT(static_cast<unsigned char>(ppm[red]), 250);
  EXPECT_LT(static_cast<unsigned char>(ppm[red + 1]), 5);
}

// The first drawing of a placement is made in the drawing helper and its pixels handed back; the next is
// drawn by the program itself: a still picture with a blur and text in a family only the project's fonts
// hold comes out the same in every frame, so the helper draws what the program draws, with its fonts.
TEST(SvgHelper, DrawsWhatTheProgramDrawsWithTheProjectsFonts) {
  auto dir = base::fs::TempDirGuard::create("tarnivolk-svg-helper-").value();
  std::ofstream(dir.path() / "picture.svg")
      << R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">
  <filter id="b"><feGaussianBlur stdDeviation="2"/></filter>
  <circle cx="40" cy="40" r="16" fill="#2060ff" filter="url(#b)"/>
  <text x="3" y="30" font-family="TarniSans" font-size="19.3" fill="#204020">Tqx</text>
</svg>)svg";
  std::ofstream(dir.path() / "anim.json") << R"({"scene": {"name": "Still", "frames": 3, "children": [1],
      "fill_color": "white", "cues": [0], "width": 96, "height": 96},
    "nodes": [{"id": 1, "kind": "image", "x": 16.25, "y": 16, "width": 64, "height": 64, "z_level": 0,
               "alpha": 1, "path": "picture.svg", "keep_aspect": true, "children": []}]})";
  const auto run = server::testing::run_tarnivolk(
      {"render-png", "anim.json", "out", "-t", "1", "--font-dir", test_paths::fixtures() + "/fonts"},
      dir.path(), "warn");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string first = read_file(dir.path() / "out/frame0.png");
  ASSERT_FALSE(first.empty());
  for (int k : {1, 2})
    EXPECT_EQ(read_file(dir.path() / fmt::format("out/frame{}.png", k)), first) << "frame " << k;
  // The project's font is the one drawn: without it the text falls back to another family.
  const auto fallback = server::testing::run_tarnivolk({"render-png", "anim.json", "plain", "--frames", "0"},
                                                       dir.path(), "warn");
  ASSERT_EQ(fallback.status, 0) << fallback.err;
  EXPECT_NE(read_file(dir.path() / "plain/frame0.png"), first);
}

INSTANTIATE_TEST_SUITE_P(Pictures, SvgFaults, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
