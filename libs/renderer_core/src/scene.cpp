#include "renderer_core/scene.hpp"

namespace renderer_core::scene {

// The engine links a flat node list, so group chains can be as deep as the animation makes them. The
// implicit destructor would recurse once per level; instead the subtrees are moved onto a heap stack and
// dropped one node at a time, each with its children already taken out.
Node::~Node() {
  auto* group = std::get_if<Group>(&kind);
  if (group == nullptr || group->children.empty()) return;
  std::vector<Node> pending = std::move(group->children);
  while (!pending.empty()) {
    Node last = std::move(pending.back());
    pending.pop_back();
    if (auto* inner = std::get_if<Group>(&last.kind)) {
      for (Node& child : inner->children) pending.push_back(std::move(child));
      inner->children.clear();
    }
  }
}

TextChild::~TextChild() {
  auto* group = std::get_if<TextGroup>(&value);
  if (group == nullptr || group->children.empty()) return;
  std::vector<TextChild> pending = std::move(group->children);
  while (!pending.empty()) {
    TextChild last = std::move(pending.back());
    pending.pop_back();
    if (auto* inner = std::get_if<TextGroup>(&last.value)) {
      for (TextChild& child : inner->children) pending.push_back(std::move(child));
      inner->children.clear();
    }
  }
}

}  // namespace renderer_core::scene
