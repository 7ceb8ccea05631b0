/*
 * Writes through one copy of an AppState and reads through the other for the animation slot and
 * the file channel, while the configuration and token are compared with the values given to
 * create.
 */
#include "server/service/state.hpp"

#include <gtest/gtest.h>

namespace {

using server::service::AppState;

TEST(AppState, CopiesShareOneAnimationSlotConfigurationAndChannels) {
  server::config::ProjectConfig config;
  config.fps = 30;
  const AppState state = AppState::create(config, "secret");
  AppState copy = state;

  EXPECT_EQ(server::service::get_animation(*state.animation), nullptr) << "empty before any scene run";
  auto anim = engine::animdef::AnimationDef::from_json(
      R"({"scene":{"frames":3,"width":10,"height":10,"fill_color":"#ffffff","children":[]},"nodes":[]})");
  ASSERT_TRUE(anim) << anim.error().message;
  copy.animation->set(std::make_shared<const engine::animdef::AnimationDef>(std::move(*anim)));
  const auto held = server::service::get_animation(*state.animation);
  ASSERT_NE(held, nullptr);
  // Emptying the slot must not end the definition's life while held still refers to it.
  copy.animation->set(nullptr);
  EXPECT_EQ(held->frame_count(engine::animdef::SceneSelector::sequence()), 3u)
      << "a reader keeps its reference";

  EXPECT_EQ(state.config->get().fps, 30u);
  // Subscribed through the original before the copy sends, so the expected count of 1 is this
  // receiver.
  auto file_rx = state.file_tx.subscribe();
  EXPECT_EQ(copy.file_tx.send("scenes/a.tvpy"), 1u);
  const auto received = file_rx.try_recv();
  ASSERT_TRUE(received && std::holds_alternative<std::string>(*received));
  EXPECT_EQ(std::get<std::string>(*received), "scenes/a.tvpy");
  EXPECT_EQ(*copy.token, "secret");
}

}  // namespace
