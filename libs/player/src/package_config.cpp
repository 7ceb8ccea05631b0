/*
 * Writes and reads the package manifest, a JSON object with the keys "scenes", "fps" and
 * "image_map". Reading is driven by callbacks: one handles a key as it comes up, another checks at
 * the end that nothing required was absent.
 */
#include "player/create.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace player::create {

using base::json::ReadResult;
using base::json::ReadStatus;

// Empty lists and maps are written too, because the reader refuses a manifest that lacks one of
// the three keys.
std::string to_json(const PackageConfig& config) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object().key("scenes").begin_array();
  for (const auto& scene : config.scenes) w.string(scene);
  w.end_array().key("fps").u64(config.fps).key("image_map").begin_object();
  for (const auto& [reference, entry] : config.image_map) w.key(reference).string(entry);
  w.end_object().end_object();
  return out;
}

base::Result<PackageConfig> read_package_config(std::string_view text) {
  return base::json::read_text(text, [](base::json::Reader& r) -> ReadResult<PackageConfig> {
    PackageConfig config;
    // Presence is tracked apart from the values: an empty "scenes" list is accepted here and could
    // not be told from a missing one.
    bool has_scenes = false, has_fps = false, has_image_map = false;
    auto once = [](bool& seen, std::string_view key) -> ReadStatus {
      if (seen) return base::fail(base::json::duplicate_field(key));
      seen = true;
      return {};
    };
    auto on_key = [&](std::string_view key) -> ReadStatus {
      if (key == "scenes") {
        // Without this check a second "scenes" list would be appended to the first.
        TV_TRY_STATUS(once(has_scenes, key));
        return r.list("a sequence",
                      [&] { return base::json::store(config.scenes.emplace_back(), r.string()); });
      }
      if (key == "fps") {
        TV_TRY_STATUS(once(has_fps, key));
        // Zero is not refused here; Playback counts it as 1.
        return base::json::store(config.fps, r.u32());
      }
      if (key == "image_map") {
        TV_TRY_STATUS(once(has_image_map, key));
        // A map, not a record: a repeated reference keeps its last entry.
        return r.object("a map", [&](std::string_view reference) -> ReadStatus {
          std::string& entry = config.image_map[std::string(reference)];  // before the value is read
          return base::json::store(entry, r.string());
        });
      }
      return {};  // other keys are skipped (and still checked) by the reader
    };
    // The first gap in this order is the one reported: with "fps" and "image_map" both absent, the
    // error names "fps".
    auto on_end = [&]() -> ReadStatus {
      if (!has_scenes) return base::fail(base::json::missing_field("scenes"));
      if (!has_fps) return base::fail(base::json::missing_field("fps"));
      if (!has_image_map) return base::fail(base::json::missing_field("image_map"));
      return {};
    };
    TV_TRY_STATUS(r.object("struct PackageConfig", on_key, on_end));
    return config;
  });
}

}  // namespace player::create
