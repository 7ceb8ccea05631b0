/*
 * Works on the text of paths alone and never asks the file system, so links are not followed and
 * ".." is not folded away.
 */
#include "package_paths.hpp"

#include <vector>

namespace player::create::detail {
namespace {

// The path's components without empty and "." ones.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs once more when start equals the size: "a/" yields "a" and then an empty part, which is
  // dropped.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string resolve_reference(std::string_view reference) {
  if (reference.starts_with('/')) return std::string(reference);
  return "./" + std::string(reference);
}

std::string path_key(std::string_view resolved) {
  // The leading slash is kept so that "/a" and "a" stay different, while "./a//b/." becomes "a/b".
  std::string key = resolved.starts_with('/') ? "/" : "";
  bool first = true;
  for (const auto part : components(resolved)) {
    if (!first) key += '/';
    key += part;
    first = false;
  }
  return key;
}

std::string image_entry_name(std::size_t n, std::string_view reference) {
  std::string name = "images/" + std::to_string(n);
  const auto parts = components(reference);
  if (parts.empty() || parts.back() == "..") return name;
  const std::string_view last = parts.back();
  const std::size_t dot = last.rfind('.');
  // For n = 3, "a.tar.gz" gives "images/3.gz" and ".png" gives "images/3".
  if (dot == std::string_view::npos || dot == 0) return name;
  name += '.';
  name += last.substr(dot + 1);
  return name;
}

}  // namespace player::create::detail
