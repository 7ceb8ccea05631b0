#pragma once

// The compact JSON form of a scene tree, byte for byte: the browser front end inspects frames with it.
// Keys follow the field order of the types; inherited values are left out; numbers use the shared f64
// form (non-finite as null); colours are "#rrggbb" with "aa" only when alpha is below 255.

#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "renderer_core/scene.hpp"

#include <cstdint>
#include <string>

namespace renderer_core::scene {

/// Each appends one JSON value to the writer, so a tree can sit inside a larger document (a list of
/// frames). Writing cannot fail: inherited values are skipped before their key is written. Deep trees are
/// walked with a heap stack, not recursion.
void write_json(base::json::Writer& writer, const Scene& scene);
void write_json(base::json::Writer& writer, const Node& node);
void write_json(base::json::Writer& writer, const TextChild& child);
void write_json(base::json::Writer& writer, const ImageLayer& layer);
void write_json(base::json::Writer& writer, const PathCommand& command);

/// The JSON text of a whole scene.
[[nodiscard]] std::string to_json(const Scene& scene);

/// A colour as "#rrggbb", or "#rrggbbaa" when the alpha byte is below 255. Each byte is
/// trunc(clamp(c·255 + 0.5, 0, 255)) in single precision; a NaN channel gives 0.
[[nodiscard]] std::string format_color(const Color& color);
[[nodiscard]] std::uint8_t color_channel_byte(float channel);

/// The value of an inheritable attribute; refuses the inherited state, which must be skipped by leaving
/// the key out. The record writers above never reach the refusal.
[[nodiscard]] base::Status write_inheritable(base::json::Writer& writer, const Inheritable<double>& value);
[[nodiscard]] base::Status write_inheritable(base::json::Writer& writer, const Inheritable<OptColor>& value);
[[nodiscard]] base::Status write_inheritable(base::json::Writer& writer, const Inheritable<SharedStr>& value);
[[nodiscard]] base::Status write_inheritable(base::json::Writer& writer, const Inheritable<bool>& value);

}  // namespace renderer_core::scene
