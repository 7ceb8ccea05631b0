#include "engine/world_bounds.hpp"

#include "layout_math.hpp"

namespace engine::animdef {

void write_json(base::json::Writer& writer, const NodeBounds& bounds) {
  writer.begin_object();
  writer.key("x").f32(bounds.x);
  writer.key("y").f32(bounds.y);
  writer.key("width").f32(bounds.width);
  writer.key("height").f32(bounds.height);
  writer.end_object();
}

std::string to_json(const NodeBounds& bounds) {
  std::string out;
  base::json::Writer writer(out);
  write_json(writer, bounds);
  return out;
}

}  // namespace engine::animdef
