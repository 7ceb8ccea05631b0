// Pictures across jobs: each job sees every image file as it is when the job starts, decodes a file
// only when it changed, remembers a failed load, and decodes a picture once however many workers ask.
// The files are dated back, as files not written a moment ago are.

#include "frames/pipeline.hpp"

#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "support/image_fixtures.hpp"

#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace image_cache = renderer_core::image_cache;
using renderer_skia::pixmap::Rgba8;

// Frames of 8x8 filled by one image node.
std::string animation_json(const std::string& image, std::uint32_t frames) {
  return R"({"scene":{"name":"S","frames":)" + std::to_string(frames) +
         R"(,"width":8,"height":8,"fill_color":"#000000","children":[1]},)"
         R"("nodes":[{"id":1,"kind":"image","x":0,"y":0,"width":8,"height":8,"z_level":0,"alpha":1,)"
         R"("path":")" +
         image + R"(","keep_aspect":false}]})";
}

// The colour at the centre of every frame drawn.
class Centres : public frames::Sink {
 public:
  base::Status take(frames::MadeFrame& made) override {
    const std::lock_guard lock(mutex);
    colours.insert(made.pixmap->pixel(4, 4));
    return {};
  }
  void end(base::Status outcome) override { ok = outcome.has_value(); }

  struct Less {
    bool operator()(const Rgba8& a, const Rgba8& b) const {
      return std::tie(a.r, a.g, a.b, a.a) < std::tie(b.r, b.g, b.b, b.a);
    }
  };
  std::mutex mutex;
  std::set<Rgba8, Less> colours;
  bool ok = false;
};

class ImageJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_core::Resources::init();
    auto dir = base::fs::TempDirGuard::create("tarnivolk-image-jobs-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }
  std::string path(const std::string& name) const { return (dir_->path() / name).string(); }

  // One job over `frames` frames of the animation showing `image`: the colours at the frames' centres
  // and the number of image loads the job made.
  struct Job {
    std::set<Rgba8, Centres::Less> colours;
    std::uint64_t loads = 0;
  };
  Job job(const std::string& image, std::uint32_t frames = 4) {
    auto animation = engine::animdef::AnimationDef::from_json(animation_json(image, frames));
    EXPECT_TRUE(animation) << animation.error().message;
    Centres sink;
    const std::uint64_t before = image_cache::CACHE.loads();
    EXPECT_TRUE(frames::run_and_wait(executor_, *animation, {.count = frames},
                                     {.encoding = frames::Encoding::none}, sink));
    return {sink.colours, image_cache::CACHE.loads() - before};
  }

  frames::Executor executor_{8};
  std::optional<base::fs::TempDirGuard> dir_;
};

constexpr Rgba8 kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255}, kBlack{0, 0, 0, 255};

TEST_F(ImageJobs, EachJobSeesTheFilesAsTheyAreAndDecodesOnlyWhatChanged) {
  const std::string picture = path("picture.png");
  int age = 100;  // each version of the file a second younger than the one before
  const auto write = [&](std::string bytes) { fixtures::write_old_file(picture, bytes, --age); };
  const auto red = fixtures::solid_png(2, 2, {255, 0, 0, 255});
  const auto blue = fixtures::solid_png(2, 2, {0, 0, 255, 255});
  const struct {
    const char* step;
    std::function<void()> before;
    Rgba8 drawn;          // kBlack: nothing drawn
    std::uint64_t loads;  // by the job, over its 4 frames on 8 workers
  } steps[] = {
      {"first job", [&] { write(red); }, kRed, 1},
      {"unchanged", [] {}, kRed, 0},
      {"changed on disk", [&] { write(blue); }, kBlue, 1},
      {"damaged", [&] { write("\x89PNG\r\n\x1a\n broken"); }, kBlack, 1},
      {"still damaged: not tried again", [] {}, kBlack, 0},
      {"fixed", [&] { write(red); }, kRed, 1},
      {"removed", [&] { std::filesystem::remove(picture); }, kBlack, 1},
      {"still missing", [] {}, kBlack, 0},
      {"back", [&] { write(blue); }, kBlue, 1},
  };
  for (const auto& s : steps) {
    s.before();
    const Job result = job(picture);
    EXPECT_EQ(result.colours, (std::set<Rgba8, Centres::Less>{s.drawn})) << s.step;
    EXPECT_EQ(result.loads, s.loads) << s.step;
  }
}

// A few bytes that claim a 16384 x 16384 picture whose data ends at once: one load in all, however many
// workers draw it at the same time and however many jobs follow.
TEST_F(ImageJobs, APictureThatFailsIsDecodedOnceByAllWorkersAndJobs) {
  std::string bomb = fixtures::solid_png(1, 1, {0, 0, 0, 255});
  const std::string ihdr(
      "\0\0\x40\0"
      "\0\0\x40\0\x08\x06\0\0\0",
      13);
  const auto at = bomb.find("IHDR");
  bomb.replace(at - 4, 4 + 4 + 13 + 4, fixtures::png_chunk("IHDR", ihdr));
  const std::string file = path("bomb.png");
  fixtures::write_old_file(file, bomb);
  const Job first = job(file, 8);
  EXPECT_EQ(first.loads, 1u);
  EXPECT_EQ(first.colours, (std::set<Rgba8, Centres::Less>{kBlack}));
  EXPECT_EQ(job(file, 8).loads, 0u);
}

}  // namespace
