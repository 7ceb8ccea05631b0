#include "icc.hpp"

#include "jpeg_segments.hpp"

#include "base/c_handle.hpp"

#include <lcms2.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace renderer_core::image_cache {
namespace {

using Profile = std::unique_ptr<void, base::CDeleter<cmsCloseProfile>>;
using Transform = std::unique_ptr<void, base::CDeleter<cmsDeleteTransform>>;

// Chromium's colour engine reads a profile's perceptual table (A2B0) when it has one, else its colorimetric
// table, else its matrix and curves, and compensates no black point. Relative colorimetric gives the same
// where the perceptual table is the only one (Little CMS falls back to it) and for matrix profiles;
// perceptual picks that table where both are present, at the price of the black point compensation Little
// CMS always applies to version 4 profiles in that intent.
cmsUInt32Number intent_for(void* profile) {
  return cmsIsTag(profile, cmsSigAToB1Tag) ? INTENT_PERCEPTUAL : INTENT_RELATIVE_COLORIMETRIC;
}

Profile open_profile(std::string_view bytes, cmsColorSpaceSignature space) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<cmsUInt32Number>::max()) return nullptr;
  Profile profile(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
  if (!profile || cmsGetColorSpace(profile.get()) != space) return nullptr;
  const cmsProfileClassSignature kind = cmsGetDeviceClass(profile.get());
  if (kind == cmsSigLinkClass || kind == cmsSigAbstractClass || kind == cmsSigNamedColorClass) return nullptr;
  return profile;
}

Transform make_transform(std::string_view bytes, cmsColorSpaceSignature space, cmsUInt32Number in,
                         cmsUInt32Number out, cmsUInt32Number flags) {
  const Profile source = open_profile(bytes, space);
  if (!source) return nullptr;
  const Profile srgb(cmsCreate_sRGBProfile());
  if (!srgb) return nullptr;
  // The paper stays the colour the profile gives it, not white, as Chromium draws it.
  return Transform(cmsCreateTransform(source.get(), in, srgb.get(), out, intent_for(source.get()),
                                      flags | cmsFLAGS_NOWHITEONWHITEFIXUP));
}

// Whether the transform (from gray or RGB, 8 bits, to RGB) moves any colour of a coarse grid by more than
// a level.
bool changes_colours(void* transform, bool gray) {
  std::vector<std::uint8_t> in, out;
  constexpr int kSteps = 6;
  if (gray) {
    for (int v = 0; v < 256; ++v) in.push_back(static_cast<std::uint8_t>(v));
  } else {
    for (int r = 0; r < kSteps; ++r)
      for (int g = 0; g < kSteps; ++g)
        for (int b = 0; b < kSteps; ++b)
          for (const int c : {r, g, b}) in.push_back(static_cast<std::uint8_t>(c * 255 / (kSteps - 1)));
  }
  const std::size_t count = gray ? in.size() : in.size() / 3;
  out.resize(count * 3);
  cmsDoTransform(transform, in.data(), out.data(), static_cast<cmsUInt32Number>(count));
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const int expected = gray ? in[i] : in[i * 3 + c];
      if (std::abs(expected - out[i * 3 + c]) > 1) return true;
    }
  }
  return false;
}

void transform_rows(void* transform, const DecodedImage& image, const std::uint8_t* in, std::size_t in_channels,
                    std::uint8_t* out, std::size_t out_channels) {
  // Row by row, so the pixel count of one call stays far inside the library's 32-bit count.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::size_t row = std::size_t{y} * image.width;
    cmsDoTransform(transform, in + row * in_channels, out + row * out_channels, image.width);
  }
}

}  // namespace

std::string jpeg_icc_profile(std::string_view jpeg) {
  constexpr std::string_view kName("ICC_PROFILE\0", 12);
  std::vector<std::string_view> chunks;
  bool broken = false;
  walk_jpeg_segments(jpeg, [&](std::uint8_t marker, std::string_view payload) {
    if (marker != 0xe2 || payload.substr(0, kName.size()) != kName) return false;
    if (payload.size() < kName.size() + 2) return broken = true;
    const auto number = static_cast<std::uint8_t>(payload[kName.size()]);
    const auto count = static_cast<std::uint8_t>(payload[kName.size() + 1]);
    if (chunks.empty()) chunks.resize(count);
    if (count == 0 || count != chunks.size() || number == 0 || number > count || !chunks[number - 1].empty())
      return broken = true;
    chunks[number - 1] = payload.substr(kName.size() + 2);
    if (chunks[number - 1].empty()) return broken = true;
    return false;
  });
  std::string profile;
  if (broken) return profile;
  for (const auto chunk : chunks) {
    if (chunk.empty()) return {};
    profile.append(chunk);
  }
  return profile;
}

bool convert_to_srgb(DecodedImage& image, std::string_view profile) {
  const bool gray = image.format == PixelFormat::gray || image.format == PixelFormat::gray_alpha;
  const bool alpha = image.format == PixelFormat::gray_alpha || image.format == PixelFormat::rgba;
  const cmsColorSpaceSignature space = gray ? cmsSigGrayData : cmsSigRgbData;
  // The check runs without alpha; the picture's own transform carries alpha over unchanged.
  const Transform check = make_transform(profile, space, gray ? TYPE_GRAY_8 : TYPE_RGB_8, TYPE_RGB_8, 0);
  if (!check || !changes_colours(check.get(), gray)) return false;

  const std::size_t in_channels = (gray ? 1 : 3) + (alpha ? 1 : 0), out_channels = alpha ? 4 : 3;
  const cmsUInt32Number in_format = gray ? (alpha ? TYPE_GRAYA_8 : TYPE_GRAY_8) : (alpha ? TYPE_RGBA_8 : TYPE_RGB_8);
  const Transform transform = make_transform(profile, space, in_format, alpha ? TYPE_RGBA_8 : TYPE_RGB_8,
                                             alpha ? cmsFLAGS_COPY_ALPHA : 0);
  if (!transform) return false;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  if (image.pixels.size() != pixels * in_channels) return false;
  if (in_channels == out_channels) {
    transform_rows(transform.get(), image, image.pixels.data(), in_channels, image.pixels.data(), out_channels);
  } else {
    std::vector<std::uint8_t> out(pixels * out_channels);
    transform_rows(transform.get(), image, image.pixels.data(), in_channels, out.data(), out_channels);
    image.pixels = std::move(out);
  }
  image.format = alpha ? PixelFormat::rgba : PixelFormat::rgb;
  return true;
}

bool convert_cmyk_to_srgb(DecodedImage& image, bool inverted, std::string_view profile) {
  const Transform transform =
      make_transform(profile, cmsSigCmykData, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, TYPE_RGB_8, 0);
  if (!transform) return false;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  if (image.pixels.size() != pixels * 4) return false;
  std::vector<std::uint8_t> out(pixels * 3);
  transform_rows(transform.get(), image, image.pixels.data(), 4, out.data(), 3);
  image.pixels = std::move(out);
  image.format = PixelFormat::rgb;
  return true;
}

}  // namespace renderer_core::image_cache
