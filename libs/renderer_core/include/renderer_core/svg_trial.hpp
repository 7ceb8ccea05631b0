#pragma once

// The SVG library aborts the whole process on some drawings (a panic inside it cannot unwind through its
// C interface). So that one picture never ends a batch or the service, every drawing of a document is
// first made, under the same conditions (target kind and size, device offset, clip, matrix, viewport), in
// a helper process that reports whether it drew, failed or died. The helper draws with the same fonts:
// the font files of the document's font database are handed to it. A drawing that lands on a target of
// its own (a raster's fill, the measure of a document's ink) is made only there and what it made handed
// back, so it is drawn once. The outcome is remembered per document version, fonts and conditions, so a
// picture that stays put is tried once; a drawing whose trial did not draw is left out by the caller.

#include "base/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace renderer_core::svg_trial {

/// The first argument that makes the program a drawing helper: it reads trials on standard input and
/// answers each on standard output until its input ends. Not part of the command line users see.
inline constexpr std::string_view kHelperArgument = "--svg-trial-helper";

/// The helper's loop, on descriptors 0 and 1. Returns the exit status.
int run_helper();

/// Makes every later drawing be tried in helpers started as `argv` (the program first). Without it,
/// documents are drawn directly (the libraries' own tests). Call once, before the first drawing.
void use_helpers(std::vector<std::string> argv);

/// Writes the warning that the SVG picture at `path` was left out, once per picture and reason.
void warn_skipped(std::string_view target, std::string_view path, const base::Error& error);

}  // namespace renderer_core::svg_trial
