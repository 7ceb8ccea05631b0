// A picture wider than the rasteriser's image surfaces (a panorama), drawn into a small box by
// `tarnivolk render-png` and `tarnivolk render-pdf`, as a user renders it.

#include "base/fs.hpp"
#include "run_tool.hpp"
#include "support/batch_files.hpp"
#include "support/png_decode.hpp"
#include "support/run_tarnivolk.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Rgb = std::array<int, 3>;

// data/panorama-40000x2.png, red on the left half and blue on the right, stretched into a 64 x 48 box at
// (8, 6) of an 80 x 60 white scene.
constexpr const char* kAnimation = R"([{"scene": {"name": "Panorama", "frames": 1, "children": [1],
  "fill_color": "white", "cues": [0], "width": 80, "height": 60},
  "nodes": [{"id": 1, "kind": "image", "x": 8, "y": 6, "width": 64, "height": 48, "z_level": 0,
             "alpha": 1, "path": "panorama.png", "keep_aspect": false, "children": []}]}])";

// Within two levels a channel: the PDF reader rounds colours its own way.
bool near(const Rgb& a, const Rgb& b) {
  for (std::size_t c = 0; c < a.size(); ++c)
    if (std::abs(a[c] - b[c]) > 2) return false;
  return true;
}

class LargePicture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(server::testing::data_file("panorama-40000x2.png"), at("panorama.png"));
    std::ofstream(at("panorama.json")) << kAnimation;
  }
  fs::path at(const fs::path& relative) const { return dir_.path() / relative; }

  // Where the two halves of the picture land in the box, and a point outside it.
  static constexpr std::array<std::array<int, 2>, 3> kPoints{{{20, 30}, {60, 30}, {3, 3}}};
  static constexpr std::array<Rgb, 3> kColours{{{255, 0, 0}, {0, 0, 255}, {255, 255, 255}}};

  base::fs::TempDirGuard dir_ = base::fs::TempDirGuard::create("tarnivolk-panorama-test-").value();
};

TEST_F(LargePicture, AppearsInItsBoxInAPngFrame) {
  const auto run = server::testing::run_tarnivolk({"render-png", "panorama.json", "out"}, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream in(at("out/frame0.png"), std::ios::binary);
  const std::string png{std::istreambuf_iterator<char>(in), {}};
  const auto decoded = renderer_skia::testing::decode_png(png);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width, 80u);
  for (std::size_t i = 0; i < kPoints.size(); ++i) {
    const std::size_t at = (std::size_t{80} * kPoints[i][1] + kPoints[i][0]) * 4;
    const Rgb pixel{decoded->rgba[at], decoded->rgba[at + 1], decoded->rgba[at + 2]};
    EXPECT_TRUE(near(pixel, kColours[i])) << "at " << kPoints[i][0] << ", " << kPoints[i][1] << ": "
                                          << pixel[0] << " " << pixel[1] << " " << pixel[2];
  }
}

TEST_F(LargePicture, AppearsInItsBoxOnAPdfPage) {
  const auto run = server::testing::run_tarnivolk({"render-pdf", "panorama.json", "doc.pdf"}, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // One pixel per point.
  const std::string ppm =
      test_support::run_tool({"pdftoppm", "-r", "72", "-singlefile", at("doc.pdf").string()});
  int width = 0, height = 0, max = 0, consumed = 0;
  ASSERT_EQ(std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max, &consumed), 3);
  ASSERT_EQ(width, 80);
  for (std::size_t i = 0; i < kPoints.size(); ++i) {
    const std::size_t at = static_cast<std::size_t>(consumed + 1) +
                           3u * static_cast<std::size_t>(kPoints[i][1] * width + kPoints[i][0]);
    const Rgb pixel{static_cast<unsigned char>(ppm[at]), static_cast<unsigned char>(ppm[at + 1]),
                    static_cast<unsigned char>(ppm[at + 2])};
    EXPECT_TRUE(near(pixel, kColours[i])) << "at " << kPoints[i][0] << ", " << kPoints[i][1] << ": "
                                          << pixel[0] << " " << pixel[1] << " " << pixel[2];
  }
}

}  // namespace
