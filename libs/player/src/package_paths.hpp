#pragma once

// How the package writer names and compares the files that image references resolve to.

#include <cstddef>
#include <string>
#include <string_view>

namespace player::create::detail {

/// The reference against the current directory, without canonicalisation: "./" + reference for a relative
/// one (so "./" for the empty string), the reference itself for an absolute one.
[[nodiscard]] std::string resolve_reference(std::string_view reference);

/// A resolved path in a form that compares component by component: repeated separators, interior and
/// trailing "." components and a trailing separator make no difference; ".." components do.
[[nodiscard]] std::string path_key(std::string_view resolved);

/// "images/{n}.{ext}" with the extension of the reference's final component (case kept, possibly empty),
/// or "images/{n}" when it has none (no '.', only a leading one, or "..").
[[nodiscard]] std::string image_entry_name(std::size_t n, std::string_view reference);

}  // namespace player::create::detail
