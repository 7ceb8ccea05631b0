// `tarnivolk render-pdf`: pages per frame in list order (read back with qpdf, pdfinfo and pdftoppm), the
// summary and error lines, and what happens to the output file.

#include "base/fs.hpp"
#include "run_tool.hpp"
#include "support/batch_files.hpp"
#include "support/run_tarnivolk.hpp"
#include "support/undrawable_pictures.hpp"
#include "test_paths.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using server::testing::data_file;
using server::testing::names_in;

// "WxH" of every page, in order; also checks the file with qpdf, which fails on errors and warnings alike.
std::vector<std::string> page_sizes(const fs::path& pdf) {
  (void)test_support::run_tool({"qpdf", "--check", pdf.string()});
  // The count is needed first: pdfinfo lists the size of each page only when it is given a page
  // range.
  const std::string pages = test_support::run_tool({"qpdf", "--show-npages", pdf.string()});
  const std::string info =
      test_support::run_tool({"pdfinfo", "-f", "1", "-l", std::to_string(std::stoi(pages)), pdf.string()});
  std::vector<std::string> sizes;
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    double width = 0, height = 0;
    // Picks lines such as "Page    1 size:  300 x 200 pts", which becomes "300x200". The blanks in
    // the sscanf format match any run of spaces, so the column alignment does not matter.
    const auto at = line.find(" size: ");
    if (line.starts_with("Page ") && at != std::string::npos &&
        std::sscanf(line.c_str() + at, " size: %lf x %lf pts", &width, &height) == 2)
      sizes.push_back(fmt::format("{}x{}", width, height));
  }
  return sizes;
}

// The colour at (x, y) of a page drawn at one pixel per point.
std::array<int, 3> page_pixel(const fs::path& pdf, int page, int x, int y) {
  // A PDF point is 1/72 inch, so 72 dpi gives one pixel per point. The same number as first and
  // last page selects just that page.
  const std::string ppm = test_support::run_tool({"pdftoppm", "-r", "72", "-f", std::to_string(page), "-l",
                                                  std::to_string(page), "-singlefile", pdf.string()});
  int width = 0, height = 0, max = 0, consumed = 0;
  // %n stores how many characters were read and is not counted in the result, hence 3. A bad
  // header or a point outside the page gives -1 in each channel, which matches no real colour, so
  // the caller's check fails.
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max, &consumed) != 3 || x >= width ||
      y >= height)
    return {-1, -1, -1};
  // One whitespace byte separates the header from the pixels, which follow row by row in 3 bytes
  // each. After "P6\n300 200\n255" consumed is 14 and the data starts at 15, so the point (40, 40)
  // is at 15 + 3 * (40 * 300 + 40) = 36135.
  const std::size_t at =
      static_cast<std::size_t>(consumed + 1) + 3u * static_cast<std::size_t>(y * width + x);
  // char may be signed, so without the cast a channel of 0x99 could come out negative.
  return {static_cast<unsigned char>(ppm[at]), static_cast<unsigned char>(ppm[at + 1]),
          static_cast<unsigned char>(ppm[at + 2])};
}

class RenderPdf : public ::testing::Test {
 protected:
  // The tool runs inside the temporary directory, so relative names in the arguments and in the
  // expected messages refer to files there.
  server::testing::RunResult render(std::vector<std::string> args) {
    args.insert(args.begin(), "render-pdf");
    return server::testing::run_tarnivolk(args, dir_.path());
  }
  fs::path at(const fs::path& relative) const { return dir_.path() / relative; }

  base::fs::TempDirGuard dir_ = base::fs::TempDirGuard::create("tarnivolk-pdf-test-").value();
};

TEST_F(RenderPdf, EveryFrameIsAPageAndAnExistingFileIsReplaced) {
  std::ofstream(at("doc.pdf")) << "old";
  const auto run = render({data_file("two_scenes.json"), "doc.pdf"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "rendered 50 frame(s) to PDF at doc.pdf\n");
  const auto sizes = page_sizes(at("doc.pdf"));
  ASSERT_EQ(sizes.size(), 50u);
  // The two scenes differ in size, and the change falls between frames 29 and 30, so these two
  // pages show that no frame is missing or doubled before it.
  EXPECT_EQ(sizes[29], "300x200");
  EXPECT_EQ(sizes[30], "160x90");
  // Nothing but the result may stay behind, such as a temporary file next to it.
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"doc.pdf"}));
}

TEST_F(RenderPdf, ChosenFramesGiveTheirPagesInListOrder) {
  // Frame 40 belongs to the second scene, hence the smaller third page. Frame 10 is named twice
  // and gets two pages, the first and the fourth.
  const auto run = render({data_file("two_scenes.json"), "doc.pdf", "--frames", "10,0,40,10"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "rendered 4 frame(s) to PDF at doc.pdf\n");
  EXPECT_EQ(page_sizes(at("doc.pdf")), (std::vector<std::string>{"300x200", "300x200", "160x90", "300x200"}));
  // The rectangle moves right: at frame 0 it covers (40, 40), at frame 10 it has left it.
  const std::array<int, 3> white{255, 255, 255}, blue{0x33, 0x66, 0x99};
  EXPECT_EQ(page_pixel(at("doc.pdf"), 1, 40, 40), white);
  EXPECT_EQ(page_pixel(at("doc.pdf"), 2, 40, 40), blue);
  EXPECT_EQ(page_pixel(at("doc.pdf"), 4, 40, 40), white);
}

// A 16 x 16 picture of one colour written by cjpeg with `options`, shown over a whole 40 x 30 page.
TEST_F(RenderPdf, OnlyJpegsThatPdfReadersDecodeAreEmbeddedAsTheyAre) {
  // A binary PPM: the header, then 16 * 16 = 256 pixels of 3 bytes. None of these bytes is zero,
  // so they can be appended as a C string.
  std::string ppm = "P6\n16 16\n255\n";
  for (int i = 0; i < 256; ++i) ppm += "\xc8\x28\x28";  // (200, 40, 40)
  std::ofstream(at("red.ppm"), std::ios::binary) << ppm;
  // `embedded` tells whether the JPEG data is expected to go into the PDF unchanged; otherwise the
  // picture must get there in another encoding.
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool embedded;
  } cases[] = {
      {"baseline.jpg", {}, true},
      {"progressive.jpg", {"-progressive"}, true},
      {"arithmetic.jpg", {"-arithmetic"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> cjpeg = {"cjpeg", "-quality", "95"};
    cjpeg.insert(cjpeg.end(), c.options.begin(), c.options.end());
    cjpeg.insert(cjpeg.end(), {"-outfile", at(c.name).string(), at("red.ppm").string()});
    (void)test_support::run_tool(cjpeg);
    // Each round overwrites the animation and the PDF of the round before, so the checks below see
    // only the current picture.
    std::ofstream(at("anim.json"))
        << R"({"scene":{"name":"J","frames":1,"width":40,"height":30,"fill_color":"#ffffff","cues":[],)"
        << R"("children":[1]},"nodes":[{"id":1,"kind":"image","x":0,"y":0,"width":40,"height":30,"z_level":0,)"
        << R"("alpha":1,"path":")" << c.name << R"(","keep_aspect":false,"children":[]}]})";
    const auto run = render({"anim.json", "doc.pdf"});
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    // The qdf form unpacks the object streams and the lossless filters so that the dictionaries
    // can be searched as text. JPEG data is left as it is, and its filter name DCTDecode stays
    // visible.
    const std::string uncompressed =
        test_support::run_tool({"qpdf", "--qdf", "--object-streams=disable", at("doc.pdf").string(), "-"});
    EXPECT_EQ(uncompressed.find("/DCTDecode") != std::string::npos, c.embedded) << c.name;
    // No arithmetic-coded frame marker in whatever stream the file holds.
    EXPECT_EQ(uncompressed.find("\xff\xc9"), std::string::npos) << c.name;
    // The middle of the page, which the picture fills whichever way it was stored. The tolerance
    // of 4 allows for the loss in JPEG coding.
    const auto pixel = page_pixel(at("doc.pdf"), 1, 20, 15);
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_NEAR(pixel[channel], (std::array<int, 3>{200, 40, 40})[channel], 4)
          << c.name << " channel " << channel;
  }
}

// The pages are built, then drawn: still one warning for each picture.
TEST_F(RenderPdf, EachPictureThatCannotBeDrawnIsNamedOnce) {
  const auto pictures = server::testing::write_undrawable_pictures(dir_.path(), "pics");
  std::ofstream(at("anim.json")) << server::testing::animation_showing(pictures, "pics");
  // The log level is raised to "warn" so that the warnings are printed; they are looked for on
  // standard output.
  const auto run =
      server::testing::run_tarnivolk({"render-pdf", "anim.json", "doc.pdf"}, dir_.path(), "warn");
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& picture : pictures)
    EXPECT_EQ(server::testing::warnings_naming(run.out, picture), 1u) << picture.path << " in:\n" << run.out;
  // A picture that cannot be drawn costs a warning but neither the run nor a page.
  EXPECT_EQ(page_sizes(at("doc.pdf")).size(), 3u);
}

TEST_F(RenderPdf, NoFramesGiveOneBlankDefaultPage) {
  const auto run = render({data_file("no_frames.json"), "doc.pdf"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "rendered 0 frame(s) to PDF at doc.pdf\n");
  // The page has the size of A4 in whole points. The summary still counts 0 frames, since the page
  // stands for none.
  EXPECT_EQ(page_sizes(at("doc.pdf")), (std::vector<std::string>{"595x842"}));
}

TEST_F(RenderPdf, MissingDirectoryFailsAndCreatesNothing) {
  const auto run = render({data_file("two_scenes.json"), "nope/doc.pdf"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: failed to write nope/doc.pdf: No such file or directory (os error 2)\n");
  // Neither the missing directory nor a partial file may appear.
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

// Every error of the batch commands about a file names that file, as the user wrote it.
TEST_F(RenderPdf, FileErrorsOfTheCommandsNameTheFile) {
  std::ofstream(at("afile")) << "x";
  fs::create_directories(at("adir"));
  // A directory stands where the first frame's file should go, so creating the output directory
  // succeeds and only writing the frame fails.
  fs::create_directories(at("frames/frame0.png"));
  const std::string anim = data_file("two_scenes.json");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"render-pdf", anim, "afile/out.pdf"},
       "error: failed to write afile/out.pdf: Not a directory (os error 20)\n"},
      {{"render-pdf", anim, "adir"}, "error: failed to write adir: Is a directory (os error 21)\n"},
      {{"render-pdf", "missing.json", "out.pdf"},
       "error: failed to read missing.json: No such file or directory (os error 2)\n"},
      {{"render-png", anim, "afile"},
       "error: failed to create output directory afile: Not a directory (os error 20)\n"},
      {{"render-png", anim, "frames", "--frames", "0"},
       "error: failed to write frames/frame0.png: Is a directory (os error 21)\n"},
  };
  // args[2] is the output path, which differs in each case and so tells them apart in a failure.
  for (const Case& c : cases) {
    const auto run = server::testing::run_tarnivolk(c.args, dir_.path());
    EXPECT_EQ(run.status, 1) << c.args[2];
    EXPECT_EQ(run.err, c.err) << c.args[2];
  }
}

TEST_F(RenderPdf, BuildErrorLeavesAnExistingFileAlone) {
  // The old content makes any early opening or truncation of the output visible: the frames have
  // to be built before the file is touched.
  std::ofstream(at("doc.pdf")) << "old";
  const auto run = render({data_file("breaks_at_frame_4.json"), "doc.pdf"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: node NodeId(999) not found\n");
  EXPECT_TRUE(base::fs::read_regular_file(at("doc.pdf")).value() == "old") << "the existing file was changed";
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"doc.pdf"}));
}

// Generated animations that once made a renderer fail, hang or write a file a reader refuses, each
// minimised (tests/fixtures/animations/generated): both renderers draw every frame, say nothing on
// standard error, and qpdf passes the PDF.
class GeneratedScene : public RenderPdf, public ::testing::WithParamInterface<const char*> {};

TEST_P(GeneratedScene, BothRenderersWriteEveryFrame) {
  const std::string animation = test_paths::fixtures() + "/animations/generated/" + GetParam() + ".json";
  const auto png =
      server::testing::run_tarnivolk({"render-png", animation, "frames", "-t", "2"}, dir_.path());
  // The PNG run comes first because its files supply the frame count that the PDF is measured
  // against.
  ASSERT_EQ(png.status, 0) << png.err;
  EXPECT_EQ(png.err, "");
  const auto pdf = render({animation, "doc.pdf"});
  ASSERT_EQ(pdf.status, 0) << pdf.err;
  EXPECT_EQ(pdf.err, "");
  const auto frames = names_in(at("frames")).size();
  // Without this check, a run that wrote no frames could pass for one that drew them all.
  EXPECT_GT(frames, 0u);
  // page_sizes also puts the file through qpdf, so a damaged PDF fails here even when its page
  // count is right.
  EXPECT_EQ(page_sizes(at("doc.pdf")).size(), frames);
}

INSTANTIATE_TEST_SUITE_P(Faults, GeneratedScene,
                         ::testing::Values("italic-tabs-emoji-hebrew", "chained-paths-in-a-pivoting-group",
                                           "faded-svg-in-a-far-group", "turned-faded-svg",
                                           "picture-in-a-huge-box", "text-and-pictures-far-off-the-page",
                                           "alpha-beyond-range", "text-stroke-beyond-range",
                                           "thin-ellipses-stroked-wide"),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in test names, so
                           // "turned-faded-svg" becomes "turned_faded_svg"; the fixture file is
                           // still found by the unchanged parameter.
                           std::string name;
                           for (const char c : std::string(info.param)) name += c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
