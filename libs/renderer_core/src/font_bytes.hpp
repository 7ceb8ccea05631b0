#pragma once

// Font files are read once, whole, and their bytes kept for the life of the process in sealed memory
// files. fontconfig, Pango, HarfBuzz and FreeType know a font only by a file name and map that file when
// they load a face; handing them the name of a memory file that can be neither shrunk nor written means
// that truncating, rewriting or removing the font file on disk can never reach a face in use (a mapped
// file that shrinks under its reader ends the process with SIGBUS).

#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace renderer_core::resources {

/// The name under which the held copy of `bytes` opens ("/proc/self/fd/N"), or none when FreeType finds
/// no face in them (nothing to register). Equal bytes share one copy, so loading a file again costs
/// nothing once its content is held. Thread-safe. Error: the system's reason the copy could not be made.
[[nodiscard]] base::Result<std::optional<std::string>> hold_font_bytes(std::string_view bytes);

}  // namespace renderer_core::resources
