#pragma once

// Pictures that cannot be drawn, each for its own reason, and an animation that shows them all beside a
// picture that can be: for the warnings of the commands and routes that draw frames.

#include "support/image_fixtures.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

namespace server::testing {

struct UndrawablePicture {
  std::string path;    // as the animation names it
  std::string reason;  // how the warning's reason begins
};

/// Writes the pictures under `dir`/`folder` and gives them as named with `folder` in front; the missing
/// one is not written. `folder` may be relative (to `dir`) or the absolute `dir` itself.
inline std::vector<UndrawablePicture> write_undrawable_pictures(const std::filesystem::path& dir,
                                                                const std::string& folder) {
  std::filesystem::create_directories(dir / folder);
  const std::string png = fixtures::solid_png(8, 8, {0, 0, 255, 255});
  std::string twelve_bit = fixtures::solid_jpeg(8, 8, {200, 30, 30});
  twelve_bit[twelve_bit.find("\xff\xc0") + 4] = 12;
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } files[] = {
      {"cut.png", png.substr(0, png.size() / 2), "damaged"},
      {"twelve-bit.jpg", twelve_bit, "unsupported"},
      {"notes.jpg", "a text file\n", "unsupported"},
      {"fine.png", png, ""},
  };
  std::vector<UndrawablePicture> pictures{{folder + "/mistyped.png", "not found"}};
  for (const auto& file : files) {
    fixtures::write_file(dir / folder / file.name, file.bytes);
    if (*file.reason) pictures.push_back({folder + "/" + file.name, file.reason});
  }
  return pictures;
}

/// An animation of one 40 x 30 scene of `frames` frames showing the pictures side by side, and
/// `folder`/fine.png.
inline std::string animation_showing(const std::vector<UndrawablePicture>& pictures, const std::string& folder,
                                     int frames = 3) {
  std::vector<std::string> paths;
  for (const auto& picture : pictures) paths.push_back(picture.path);
  paths.push_back(folder + "/fine.png");
  std::string children, nodes;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    children += fmt::format("{}{}", i ? "," : "", i + 1);
    nodes += fmt::format(R"({}{{"id":{},"kind":"image","x":{},"y":0,"width":5,"height":5,"z_level":0,"alpha":1,)"
                         R"("path":"{}","keep_aspect":true,"children":[]}})",
                         i ? "," : "", i + 1, 6 * i, paths[i]);
  }
  return fmt::format(R"({{"scene":{{"name":"P","frames":{},"width":40,"height":30,"fill_color":"#ffffff",)"
                     R"("cues":[],"children":[{}]}},"nodes":[{}]}})",
                     frames, children, nodes);
}

/// How many of `lines` name the picture with its reason, as the warning does.
inline std::size_t warnings_naming(const std::string& text, const UndrawablePicture& picture) {
  const std::string needle = fmt::format("failed to load picture {}: {}", picture.path, picture.reason);
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

}  // namespace server::testing
