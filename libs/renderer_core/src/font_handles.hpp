#pragma once

// RAII owners for the C handles of fontconfig, HarfBuzz and GLib used by the font and text code.

#include "base/c_handle.hpp"

#include <fontconfig/fontconfig.h>
#include <glib-object.h>
#include <hb.h>

#include <memory>

namespace renderer_core::detail {

template <auto Release>
using CRelease = base::CDeleter<Release>;

using FcPatternPtr = std::unique_ptr<FcPattern, CRelease<FcPatternDestroy>>;
using FcObjectSetPtr = std::unique_ptr<FcObjectSet, CRelease<FcObjectSetDestroy>>;
using FcFontSetPtr = std::unique_ptr<FcFontSet, CRelease<FcFontSetDestroy>>;
using HbFontPtr = std::unique_ptr<hb_font_t, CRelease<hb_font_destroy>>;
using HbDrawFuncsPtr = std::unique_ptr<hb_draw_funcs_t, CRelease<hb_draw_funcs_destroy>>;

/// Owns one reference to a GObject (a Pango font map, context, layout or attribute list holder).
template <class T>
using GObjectPtr = std::unique_ptr<T, CRelease<g_object_unref>>;

/// A shared, counted reference to a fontconfig configuration: FcConfigDestroy drops one reference.
using FcConfigHandle = std::shared_ptr<FcConfig>;

/// Takes over a configuration reference (null stays null).
[[nodiscard]] inline FcConfigHandle adopt_config(FcConfig* config) {
  return FcConfigHandle(config, CRelease<FcConfigDestroy>{});
}

}  // namespace renderer_core::detail
