// The image cache across jobs: every kind of entry answers to its file's version, loads of one key are
// made once while other threads wait, and what is kept is bounded at every moment of a job.

#include "renderer_core/image_cache.hpp"

#include "support/image_fixtures.hpp"
#include "support/test_fonts.hpp"

#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace renderer_core::image_cache {
namespace {

std::string layered_svg(const std::vector<std::string>& labels) {
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)";
  for (const auto& label : labels) svg += R"(<g label=")" + label + R"("><rect width="5" height="5"/></g>)";
  return svg + "</svg>";
}

std::string ora(const std::string& width) {
  return fixtures::make_zip(
      {{"stack.xml", "<image w='" + width + "' h='4'><stack><layer name='a' src='a.png'/></stack></image>"},
       {"a.png", fixtures::solid_png(2, 2, {1, 2, 3, 255})}});
}

TEST(ImageVersions, SvgDocumentsTheirLayersAndOpenRasterStacksFollowTheirFiles) {
  test_fonts::init_with_fixture_fonts();
  auto dir = base::fs::TempDirGuard::create("tarnivolk-image-versions-");
  ASSERT_TRUE(dir);
  const std::string svg = (dir->path() / "layers.svg").string(), stack = (dir->path() / "stack.ora").string();
  fixtures::write_old_file(svg, layered_svg({"A", "B"}), 100);
  fixtures::write_old_file(stack, ora("4"), 100);

  const auto whole = load_image(svg);
  const auto layer = load_svg_layer(svg, "A");
  const auto layers = load_image(stack);
  ASSERT_TRUE(whole && layer && layers);
  EXPECT_EQ(fixtures::strings(svg_image_layers(svg)), (std::vector<std::string>{"A", "B"}));
  const std::uint64_t loads = CACHE.loads();

  revalidate_image_cache();  // a new job, the files unchanged
  EXPECT_EQ(load_image(svg), whole);
  EXPECT_EQ(load_svg_layer(svg, "A"), layer);
  EXPECT_EQ(load_image(stack), layers);
  EXPECT_EQ(CACHE.loads(), loads);

  fixtures::write_old_file(svg, layered_svg({"C"}), 50);
  fixtures::write_old_file(stack, ora("6"), 50);
  EXPECT_EQ(load_svg_layer(svg, "A"), layer);  // within the job, as it was
  revalidate_image_cache();
  EXPECT_EQ(fixtures::strings(svg_image_layers(svg)), (std::vector<std::string>{"C"}));
  const auto new_layer = load_svg_layer(svg, "A");
  ASSERT_TRUE(new_layer);
  EXPECT_NE(new_layer, layer);  // made again from the new document
  EXPECT_EQ(measure_image(stack), (ImageSize{6, 4}));
  EXPECT_EQ(CACHE.loads(), loads + 3);
}

TEST(ImageVersions, ThreadsAskingForOneKeyWaitForItsOneLoad) {
  ImageCache cache;
  constexpr int kThreads = 8;
  std::mutex mutex;
  std::condition_variable arrived;
  int asking = 0;
  std::atomic<int> loads{0};
  const ImageCache::Source source{
      [] { return std::optional<FileVersion>(FileVersion{.inode = 1}); },
      [&]() -> std::optional<CachedImage> {
        ++loads;
        // Still loading while the others ask (or have had their answer, should they come late).
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return asking == kThreads; });
        return CachedImage{RawPixmap{{0, 0, 0, 0}, 1, 1, nullptr}, nullptr, {1, 1}};
      }};
  std::vector<ImageRef> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      {
        const std::lock_guard lock(mutex);
        ++asking;
      }
      arrived.notify_all();
      got[i] = cache.find_or_load(ImageKey::whole("p.png"), source).image;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(cache.loads(), 1u);
  ASSERT_NE(got[0], nullptr);
  for (const auto& image : got) EXPECT_EQ(image, got[0]);
}

TEST(ImageVersions, TheBudgetHoldsWithinAJobAndFramesInFlightKeepTheirPictures) {
  // Entries of 1 KiB of pixels and their bookkeeping under a budget of 4 KiB: three fit.
  ImageCache cache(4 << 10);
  const auto source = [](std::uint64_t inode, std::size_t bytes) {
    return ImageCache::Source{
        [inode] { return std::optional<FileVersion>(FileVersion{.inode = inode}); },
        [bytes] {
          RawPixmap pixmap{std::vector<std::uint8_t>(bytes), 16, 16, nullptr};
          return std::optional<CachedImage>(CachedImage{std::move(pixmap), nullptr, {16, 16}});
        }};
  };
  const auto use = [&](const char* name, std::size_t bytes = 1024) {
    return cache.find_or_load(ImageKey::whole(name), source(static_cast<std::uint64_t>(name[0]), bytes)).image;
  };
  const auto kept = [&](const char* name) { return cache.get(ImageKey::whole(name)) != nullptr; };
  const ImageRef in_flight = use("a");
  for (const char* name : {"b", "c", "d", "e"}) {
    ASSERT_TRUE(use(name));
    EXPECT_LE(cache.counts().bytes, std::size_t{4} << 10) << name;
  }
  // One job all along: the least recently used went as the others came.
  EXPECT_FALSE(kept("a"));
  EXPECT_FALSE(kept("b"));
  EXPECT_TRUE(kept("c") && kept("d") && kept("e"));
  EXPECT_EQ(cache.counts().evictions, 2u);
  EXPECT_EQ(in_flight.use_count(), 1);
  EXPECT_EQ(std::get<RawPixmap>(in_flight->content).pixels.size(), 1024u);

  ASSERT_TRUE(use("c"));  // still current: not loaded again
  EXPECT_EQ(cache.loads(), 5u);
  ASSERT_TRUE(use("f"));  // c was used again; d, the least recently used, goes
  EXPECT_TRUE(kept("c") && kept("e") && kept("f"));
  EXPECT_FALSE(kept("d"));

  // A picture larger than the whole budget is drawn by the frame that asks for it, and not kept.
  const ImageRef large = use("g", 8 << 10);
  ASSERT_TRUE(large);
  EXPECT_EQ(std::get<RawPixmap>(large->content).pixels.size(), std::size_t{8} << 10);
  EXPECT_FALSE(kept("g"));
  EXPECT_TRUE(kept("c") && kept("e") && kept("f"));  // nor does it push out the others
}

}  // namespace
}  // namespace renderer_core::image_cache
