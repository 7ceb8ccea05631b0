#pragma once

// The PDF renderer: a list of scenes written as the pages of one PDF document, everything as vector
// paths, images and SVG drawings; the text of text nodes becomes glyph outlines (no fonts are embedded).

#include "base/result.hpp"
#include "renderer_core/scene.hpp"

#include <span>
#include <string>

namespace renderer_pdf {

/// One page per scene, in list order, each of the scene's size in points with its origin at the top left;
/// an empty list gives one blank page of 595 × 842 points. Returns the bytes of the whole file (PDF 1.7).
/// Fails with "invalid scene dimensions" when a scene's width or height, in single precision, is not
/// finite, not above 0 or not below the largest float (no document is returned then, whatever the
/// earlier scenes were), with "PDF serialization error: {}" when the writer fails, and with
/// "renderer_core::Resources::init() must be called before rendering" when a text node is met before the
/// process resources were initialised (SVG images need them too). Runs on the calling thread.
[[nodiscard]] base::Result<std::string> render_to_pdf(
    std::span<const renderer_core::scene::Scene* const> scenes);

/// The same for scenes held in one sequence.
[[nodiscard]] base::Result<std::string> render_to_pdf(std::span<const renderer_core::scene::Scene> scenes);

}  // namespace renderer_pdf
