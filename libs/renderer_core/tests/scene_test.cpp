/*
 * Exercises the shared string and the node tree of a scene. Copies of a SharedStr must point at
 * one text object while equality goes by content, and one copy may be destroyed on another thread.
 * The tree test nests groups and text groups deeply, then drops them all in one assignment.
 */
#include "renderer_core/scene.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace renderer_core::scene {
namespace {

TEST(SharedStr, CopiesShareOneText) {
  const SharedStr a("sans-serif");
  const SharedStr b = a;  // NOLINT: the copy is the point
  EXPECT_TRUE(a.same_object(b));
  EXPECT_EQ(a, SharedStr("sans-serif"));
  EXPECT_FALSE(a.same_object(SharedStr("sans-serif")));
  EXPECT_EQ(SharedStr(), SharedStr(""));
  EXPECT_EQ(SharedStr().view(), "");
}

TEST(SharedStr, DroppedOnAnotherThread) {
  SharedStr text("shared");
  auto copy = std::make_unique<SharedStr>(text);
  std::thread([moved = std::move(copy)]() mutable { moved.reset(); }).join();
  EXPECT_EQ(text.view(), "shared");
}

// A flat node list lets the engine link group chains as deep as the animation says.
TEST(SceneTree, DeepChainsDropWithoutRecursion) {
  constexpr int kDepth = 200'000;
  Node root{0, Group{}};
  Group* tail = &std::get<Group>(root.kind);
  TextGroup text_root;
  TextGroup* text_tail = &text_root;
  for (int i = 1; i < kDepth; ++i) {
    tail->children.emplace_back(i, Group{});
    tail = &std::get<Group>(tail->children.back().kind);
    text_tail->children.emplace_back(TextGroup{});
    // Each children vector gets its one element before the tail moves into it, so no later
    // reallocation invalidates the pointer.
    text_tail = &std::get<TextGroup>(text_tail->children.back().value);
  }
  text_tail->children.emplace_back(TextSpanData{1, SharedStr("leaf"), {}});
  Text text;
  text.children.emplace_back(std::move(text_root));
  tail->children.emplace_back(kDepth, std::move(text));
  Scene scene;
  scene.children.push_back(std::move(root));
  // One destructor frame per level would exhaust the stack here: 200,000 groups lead to 200,000
  // nested text groups.
  scene = Scene{};  // drops the whole tree
  EXPECT_TRUE(scene.children.empty());
}

}  // namespace
}  // namespace renderer_core::scene
