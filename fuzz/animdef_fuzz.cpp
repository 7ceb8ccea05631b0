// Animation loading: records, expressions, node kinds, linking and the cycle check, then the queries that
// only read the loaded animation.
#include "engine/animdef.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto animation = engine::animdef::AnimationDef::from_json(text);
  if (!animation) return 0;
  using engine::animdef::SceneSelector;
  (void)animation->key_frames();
  (void)animation->scene_infos();
  const std::uint32_t total = animation->frame_count(SceneSelector::sequence());
  for (const std::uint32_t frame : {std::uint32_t{0}, total / 2, total, total + 1}) {
    (void)animation->resolve(frame, SceneSelector::sequence());
    (void)animation->resolve(frame, SceneSelector::scene(animation->scenes.size()));
  }
  return 0;
}
