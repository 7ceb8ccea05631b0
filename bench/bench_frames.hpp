#pragma once

// Frames shared by the raster and PNG benchmarks: a busy 1920x1080 frame of 2,000 shapes in 20 groups.

#include "renderer_core/scene.hpp"

#include <cstdint>

namespace bench_frames {

namespace scene = renderer_core::scene;

// A fixed linear congruential sequence, so every run draws the same frame.
class Sequence {
 public:
  double next(double lo, double hi) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return lo + (hi - lo) * static_cast<double>(state_ >> 11) / static_cast<double>(1ull << 53);
  }

 private:
  std::uint64_t state_ = 42;
};

inline scene::Scene busy_frame() {
  Sequence seq;
  scene::Scene frame;
  frame.width = 1920;
  frame.height = 1080;
  frame.fill_color = {1, 1, 1, 1};
  const auto colour = [&] {
    return scene::Color{static_cast<float>(seq.next(0, 1)), static_cast<float>(seq.next(0, 1)),
                        static_cast<float>(seq.next(0, 1)), static_cast<float>(seq.next(0.3, 0.9))};
  };
  // Shapes go into 20 groups, a quarter of them rotated and one in five clipped, as animations nest them.
  for (int g = 0; g < 20; ++g) {
    scene::Group group;
    group.width = 1920;
    group.height = 1080;
    group.rotation = g % 4 == 0 ? seq.next(-10, 10) : 0.0;
    group.pivot_x = 0.5;
    group.pivot_y = 0.5;
    if (g % 5 == 0) group.clip_w = 0.8;
    for (int i = 0; i < 100; ++i) {
      const double x = seq.next(0, 1800);
      const double y = seq.next(0, 1000);
      const double w = seq.next(10, 200);
      const double h = seq.next(10, 200);
      scene::Style style;
      style.fill_color = colour();
      if (i % 3 == 0) {
        style.stroke_color = colour();
        style.stroke_width = seq.next(0, 4);
      }
      switch (i % 3) {
        case 0: {
          scene::Rect rect{x, y, w, h, style, {}};
          group.children.emplace_back(0, rect);
          break;
        }
        case 1: {
          scene::Ellipse ellipse{x, y, w, h, style, {}};
          group.children.emplace_back(0, ellipse);
          break;
        }
        default: {
          scene::Path path;
          path.style = style;
          path.children = {scene::MoveCommand{0, x, y},
                           scene::CubicCommand{0, x + w, y, seq.next(-50, 50), seq.next(-50, 50), 0, 0},
                           scene::CubicCommand{0, x + w, y + h, 0, 0, seq.next(-50, 50), seq.next(-50, 50)},
                           scene::LineCommand{0, x, y + h}, scene::CloseCommand{}};
          group.children.emplace_back(0, path);
        }
      }
    }
    frame.children.emplace_back(0, std::move(group));
  }
  return frame;
}

}  // namespace bench_frames
