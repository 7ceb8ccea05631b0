// Every example of docs/animation-format.md, rendered by the built command as the page tells a user to:
// from the root of the checkout, so the page cannot drift from what the program reads.

#include "support/run_tarnivolk.hpp"

#include "base/fs.hpp"
#include "engine/animdef.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The bodies of the page's ```json blocks, in order.
std::vector<std::string> json_blocks(const std::string& page) {
  std::vector<std::string> blocks;
  constexpr std::string_view kOpen = "\n```json\n";
  for (std::size_t at = page.find(kOpen); at != std::string::npos; at = page.find(kOpen, at)) {
    const std::size_t start = at + kOpen.size();
    const std::size_t end = page.find("\n```", start);
    if (end == std::string::npos) break;
    blocks.push_back(page.substr(start, end - start + 1));
    at = end + 4;
  }
  return blocks;
}

TEST(AnimationFormatDoc, EveryExampleRendersEveryFrame) {
  const fs::path root = fs::path(test_paths::fixtures()).parent_path().parent_path();
  const auto page = base::fs::read_text_file(root / "docs" / "animation-format.md");
  ASSERT_TRUE(page) << page.error().message;
  const auto blocks = json_blocks(*page);
  ASSERT_GE(blocks.size(), 8u) << "the examples are found";

  const auto dir = base::fs::TempDirGuard::create("tarnivolk-doc-").value();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE("example " + std::to_string(i + 1) + ":\n" + blocks[i]);
    const auto anim = engine::animdef::AnimationDef::from_json(blocks[i]);
    ASSERT_TRUE(anim) << anim.error().message;
    const fs::path json = dir.path() / ("example" + std::to_string(i) + ".json");
    ASSERT_TRUE(base::fs::write_file_atomic(json, blocks[i]));
    const fs::path frames = dir.path() / ("frames" + std::to_string(i));
    // Warnings shown: a picture or a font the page names but the program cannot find fails the example.
    const auto run =
        server::testing::run_tarnivolk({"render-png", json.string(), frames.string()}, root, "warn");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find("WARN"), std::string::npos) << run.out;
    const std::uint32_t count = anim->frame_count(engine::animdef::SceneSelector::sequence());
    std::size_t written = 0;
    for (const auto& entry : fs::directory_iterator(frames)) written += entry.path().extension() == ".png";
    EXPECT_EQ(written, count);
  }
}

}  // namespace
