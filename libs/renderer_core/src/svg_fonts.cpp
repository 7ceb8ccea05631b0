#include "svg_fonts.hpp"

namespace renderer_core::image_cache {

// Until a font database is registered, SVG text uses the default fontconfig configuration.
SvgFonts SvgFonts::current() { return SvgFonts{}; }

SvgFonts::Scope::Scope(const SvgFonts&) {}
SvgFonts::Scope::~Scope() = default;

}  // namespace renderer_core::image_cache
