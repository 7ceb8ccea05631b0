#pragma once

// The 2D affine transform of the PDF renderer (and of world bounds), in single precision.

namespace renderer_core::transform {

/// Six floats in PDF order; maps (x, y) to (a·x + c·y + e, b·x + d·y + f). Default: the identity.
struct AffineTransform {
  float a = 1.0f;
  float b = 0.0f;
  float c = 0.0f;
  float d = 1.0f;
  float e = 0.0f;
  float f = 0.0f;

  [[nodiscard]] static constexpr AffineTransform identity() { return {}; }

  /// The transform that applies `*this` first and then `other` (other · this as matrices).
  [[nodiscard]] constexpr AffineTransform concat(const AffineTransform& other) const {
    return {other.a * a + other.c * b,           other.b * a + other.d * b,
            other.a * c + other.c * d,           other.b * c + other.d * d,
            other.a * e + other.c * f + other.e, other.b * e + other.d * f + other.f};
  }

  friend constexpr bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

}  // namespace renderer_core::transform
