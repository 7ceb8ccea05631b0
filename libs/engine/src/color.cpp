/*
 * Turns CSS colour text into four float channels from 0 to 1. `parse_css` trims and lowercases the
 * text, then chooses by its shape: the word "transparent", "#" digits, a function with
 * parentheses, or a name looked up in a sorted table. Function arguments are first split into
 * tokens, and the rgb or hsl parser then reads each one as a number with a unit. The helpers
 * report bad input as nullopt, which `Color::parse` turns into a single error message.
 */
#include "engine/values.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace engine::values {
namespace {

// `rgb` is packed as 0xRRGGBB; named colours carry no alpha and come out opaque.
struct Named {
  std::string_view name;
  std::uint32_t rgb;
};

// The CSS named colours, sorted by name for binary search.
constexpr std::array<Named, 148> kNamed = {{
    {"aliceblue", 0xf0f8ff},
    {"antiquewhite", 0xfaebd7},
    {"aqua", 0x00ffff},
    {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff},
    {"beige", 0xf5f5dc},
    {"bisque", 0xffe4c4},
    {"black", 0x000000},
    {"blanchedalmond", 0xffebcd},
    {"blue", 0x0000ff},
    {"blueviolet", 0x8a2be2},
    {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887},
    {"cadetblue", 0x5f9ea0},
    {"chartreuse", 0x7fff00},
    {"chocolate", 0xd2691e},
    {"coral", 0xff7f50},
    {"cornflowerblue", 0x6495ed},
    {"cornsilk", 0xfff8dc},
    {"crimson", 0xdc143c},
    {"cyan", 0x00ffff},
    {"darkblue", 0x00008b},
    {"darkcyan", 0x008b8b},
    {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9},
    {"darkgreen", 0x006400},
    {"darkgrey", 0xa9a9a9},
    {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b},
    {"darkolivegreen", 0x556b2f},
    {"darkorange", 0xff8c00},
    {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000},
    {"darksalmon", 0xe9967a},
    {"darkseagreen", 0x8fbc8f},
    {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f},
    {"darkslategrey", 0x2f4f4f},
    {"darkturquoise", 0x00ced1},
    {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493},
    {"deepskyblue", 0x00bfff},
    {"dimgray", 0x696969},
    {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff},
    {"firebrick", 0xb22222},
    {"floralwhite", 0xfffaf0},
    {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff},
    {"gainsboro", 0xdcdcdc},
    {"ghostwhite", 0xf8f8ff},
    {"gold", 0xffd700},
    {"goldenrod", 0xdaa520},
    {"gray", 0x808080},
    {"green", 0x008000},
    {"greenyellow", 0xadff2f},
    {"grey", 0x808080},
    {"honeydew", 0xf0fff0},
    {"hotpink", 0xff69b4},
    {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082},
    {"ivory", 0xfffff0},
    {"khaki", 0xf0e68c},
    {"lavender", 0xe6e6fa},
    {"lavenderblush", 0xfff0f5},
    {"lawngreen", 0x7cfc00},
    {"lemonchiffon", 0xfffacd},
    {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080},
    {"lightcyan", 0xe0ffff},
    {"lightgoldenrodyellow", 0xfafad2},
    {"lightgray", 0xd3d3d3},
    {"lightgreen", 0x90ee90},
    {"lightgrey", 0xd3d3d3},
    {"lightpink", 0xffb6c1},
    {"lightsalmon", 0xffa07a},
    {"lightseagreen", 0x20b2aa},
    {"lightskyblue", 0x87cefa},
    {"lightslategray", 0x778899},
    {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de},
    {"lightyellow", 0xffffe0},
    {"lime", 0x00ff00},
    {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6},
    {"magenta", 0xff00ff},
    {"maroon", 0x800000},
    {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd},
    {"mediumorchid", 0xba55d3},
    {"mediumpurple", 0x9370db},
    {"mediumseagreen", 0x3cb371},
    {"mediumslateblue", 0x7b68ee},
    {"mediumspringgreen", 0x00fa9a},
    {"mediumturquoise", 0x48d1cc},
    {"mediumvioletred", 0xc71585},
    {"midnightblue", 0x191970},
    {"mintcream", 0xf5fffa},
    {"mistyrose", 0xffe4e1},
    {"moccasin", 0xffe4b5},
    {"navajowhite", 0xffdead},
    {"navy", 0x000080},
    {"oldlace", 0xfdf5e6},
    {"olive", 0x808000},
    {"olivedrab", 0x6b8e23},
    {"orange", 0xffa500},
    {"orangered", 0xff4500},
    {"orchid", 0xda70d6},
    {"palegoldenrod", 0xeee8aa},
    {"palegreen", 0x98fb98},
    {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093},
    {"papayawhip", 0xffefd5},
    {"peachpuff", 0xffdab9},
    {"peru", 0xcd853f},
    {"pink", 0xffc0cb},
    {"plum", 0xdda0dd},
    {"powderblue", 0xb0e0e6},
    {"purple", 0x800080},
    {"rebeccapurple", 0x663399},
    {"red", 0xff0000},
    {"rosybrown", 0xbc8f8f},
    {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513},
    {"salmon", 0xfa8072},
    {"sandybrown", 0xf4a460},
    {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee},
    {"sienna", 0xa0522d},
    {"silver", 0xc0c0c0},
    {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd},
    {"slategray", 0x708090},
    {"slategrey", 0x708090},
    {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f},
    {"steelblue", 0x4682b4},
    {"tan", 0xd2b48c},
    {"teal", 0x008080},
    {"thistle", 0xd8bfd8},
    {"tomato", 0xff6347},
    {"turquoise", 0x40e0d0},
    {"violet", 0xee82ee},
    {"wheat", 0xf5deb3},
    {"white", 0xffffff},
    {"whitesmoke", 0xf5f5f5},
    {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
}};

// The array size is fixed at 148, so a forgotten entry would leave an empty name at the end, which
// this check catches. The strict comparison also refuses duplicates and any misplaced name that
// the binary search could miss.
constexpr bool sorted_and_complete() {
  for (std::size_t i = 0; i < kNamed.size(); ++i) {
    if (kNamed[i].name.empty() || (i > 0 && !(kNamed[i - 1].name < kNamed[i].name))) return false;
  }
  return true;
}
static_assert(sorted_and_complete());

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

Color from_bytes(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return Color{{static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
                static_cast<float>(b) / 255.0f, static_cast<float>(a) / 255.0f}};
}

// Expects lowercase digits without the "#". Eight digits fill the 32 bits exactly; a longer text
// pushes its first digits out of `value`, but its length is refused by the switch.
std::optional<Color> parse_hex(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(v);
  }
  // Index 0 is the last digit written. For "f80", nibble(2) is 15 * 17 = 255, nibble(1) is 8 * 17
  // = 136 and nibble(0) is 0.
  auto nibble = [&](int i) { return ((value >> (4 * i)) & 0xF) * 17; };  // "f" means "ff"
  auto byte = [&](int i) { return (value >> (8 * i)) & 0xFF; };
  switch (digits.size()) {
    case 3:
      return from_bytes(nibble(2), nibble(1), nibble(0), 255);
    case 4:
      return from_bytes(nibble(3), nibble(2), nibble(1), nibble(0));
    case 6:
      return from_bytes(byte(2), byte(1), byte(0), 255);
    case 8:
      return from_bytes(byte(3), byte(2), byte(1), byte(0));
    default:
      return std::nullopt;
  }
}

// One argument of a colour function: a number with an optional unit ("%", or an angle unit for hues).
struct Arg {
  double value;
  std::string_view unit;
};

// Whatever follows the number becomes the unit, unchecked: "120deg" gives 120 and "deg". Callers
// must refuse the units they don't know. The unit is a view into the token's text and must not
// outlive it.
std::optional<Arg> parse_arg(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::size_t start = token.front() == '+' ? 1 : 0;  // from_chars takes '-' but not '+'
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data() + start, token.data() + token.size(), value);
  // from_chars also accepts "inf" and "nan", which would slip through the later clamping and hue
  // arithmetic.
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return Arg{value, std::string_view(end, static_cast<std::size_t>(token.data() + token.size() - end))};
}

// Splits "a, b, c, d" or "a b c / d" into at most four tokens; nullopt for any other punctuation.
std::optional<std::vector<std::string_view>> split_args(std::string_view body) {
  std::vector<std::string_view> tokens;
  // One comma anywhere selects the comma syntax for the whole body, so "1 2, 3" is refused at the
  // 2, and a "/" is refused as well.
  const bool commas = body.find(',') != std::string_view::npos;
  bool slash = false;
  std::size_t i = 0;
  while (i < body.size()) {
    while (i < body.size() && is_space(body[i])) ++i;
    if (i == body.size()) break;
    if (commas && !tokens.empty()) {
      if (body[i] != ',') return std::nullopt;
      ++i;
      while (i < body.size() && is_space(body[i])) ++i;
    } else if (!commas && body[i] == '/') {
      // The slash is accepted once and only after three tokens; the token after it is the alpha.
      if (slash || tokens.size() != 3) return std::nullopt;
      slash = true;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < body.size() && !is_space(body[end]) && body[end] != ',' && body[end] != '/') ++end;
    // An empty token means a separator stands where a value should, as in "1,,2", ",1" or "1,2,".
    if (end == i) return std::nullopt;
    tokens.push_back(body.substr(i, end - i));
    i = end;
  }
  // Catches a slash with nothing after it, or with more than one value. Other wrong counts, such
  // as two tokens or five with commas, are left to the caller.
  if (slash && tokens.size() != 4) return std::nullopt;
  if (!commas && !slash && tokens.size() == 4) return std::nullopt;  // the space syntax needs "/" for alpha
  return tokens;
}

float clamp01(double v) {
  return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

// "50%" and "0.5" both give 0.5; values outside the range are clamped, not refused.
std::optional<float> alpha_of(std::string_view token) {
  auto arg = parse_arg(token);
  if (!arg) return std::nullopt;
  if (arg->unit == "%") return clamp01(arg->value / 100.0);
  if (!arg->unit.empty()) return std::nullopt;
  return clamp01(arg->value);
}

// Needs three or four tokens, which `parse_css` checks beforehand. The unit is judged per channel,
// so percentages and plain numbers may be mixed: "100%" and "255" both give 1.
std::optional<Color> parse_rgb(const std::vector<std::string_view>& tokens) {
  float channels[3];
  for (int i = 0; i < 3; ++i) {
    auto arg = parse_arg(tokens[static_cast<std::size_t>(i)]);
    if (!arg) return std::nullopt;
    if (arg->unit == "%") {
      channels[i] = clamp01(arg->value / 100.0);
    } else if (arg->unit.empty()) {
      channels[i] = clamp01(arg->value / 255.0);
    } else {
      return std::nullopt;
    }
  }
  float alpha = 1.0f;
  if (tokens.size() == 4) {
    auto a = alpha_of(tokens[3]);
    if (!a) return std::nullopt;
    alpha = *a;
  }
  return Color{{channels[0], channels[1], channels[2], alpha}};
}

std::optional<Color> parse_hsl(const std::vector<std::string_view>& tokens) {
  auto hue = parse_arg(tokens[0]);
  if (!hue) return std::nullopt;
  double degrees = hue->value;
  if (hue->unit == "rad") {
    degrees = hue->value * 180.0 / 3.14159265358979323846;
  } else if (hue->unit == "grad") {
    // A full circle is 400 grad, so 100 grad is 90 degrees.
    degrees = hue->value * 0.9;
  } else if (hue->unit == "turn") {
    degrees = hue->value * 360.0;
  } else if (!hue->unit.empty() && hue->unit != "deg") {
    return std::nullopt;
  }
  double fractions[2];
  for (int i = 0; i < 2; ++i) {
    auto arg = parse_arg(tokens[static_cast<std::size_t>(i) + 1]);
    // The percent sign is optional here: "50" and "50%" both mean 0.5.
    if (!arg || (arg->unit != "%" && !arg->unit.empty())) return std::nullopt;
    fractions[i] = std::clamp(arg->value / 100.0, 0.0, 1.0);
  }
  float alpha = 1.0f;
  if (tokens.size() == 4) {
    auto a = alpha_of(tokens[3]);
    if (!a) return std::nullopt;
    alpha = *a;
  }
  // fmod keeps the sign of its first operand, so adding 360 lifts a negative hue and the second
  // fmod brings the sum back below 360: -30 becomes 330, while 390 becomes 30, then 390, then 30.
  const double h = std::fmod(std::fmod(degrees, 360.0) + 360.0, 360.0);
  const double s = fractions[0];
  const double l = fractions[1];
  // This is the largest distance of a channel from the lightness; the min keeps l - chroma and l +
  // chroma within 0 to 1.
  const double chroma = s * std::min(l, 1.0 - l);
  // The offsets 0, 8 and 4 select red, green and blue. For hsl(120, 100%, 50%), chroma is 0.5 and
  // k is 4, 0 and 8; the clamped terms are 1, -1 and 1, so the channels are 0, 1 and 0, pure
  // green.
  auto channel = [&](double n) {
    const double k = std::fmod(n + h / 30.0, 12.0);
    return static_cast<float>(l - chroma * std::max(-1.0, std::min({k - 3.0, 9.0 - k, 1.0})));
  };
  return Color{{channel(0), channel(8), channel(4), alpha}};
}

std::optional<Color> parse_css(std::string_view text) {
  // This copy owns the characters that `s`, the tokens and the units point into, so it has to live
  // until the parsers return. Only ASCII letters are lowered, independent of the locale.
  std::string lower(base::text::trim(text));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const std::string_view s = lower;
  if (s == "transparent") return Color{{0.0f, 0.0f, 0.0f, 0.0f}};
  if (!s.empty() && s.front() == '#') return parse_hex(s.substr(1));

  const auto open = s.find('(');
  if (open != std::string_view::npos) {
    if (s.back() != ')') return std::nullopt;
    const std::string_view name = base::text::trim(s.substr(0, open));
    // The last character is ")" and lies after the "(", so the size is at least open + 2 and the
    // length can't wrap below zero; "rgb()" gives an empty body.
    auto tokens = split_args(s.substr(open + 1, s.size() - open - 2));
    // The parsers index tokens 0 to 2 without checking, so this test must come before them.
    if (!tokens || tokens->size() < 3 || tokens->size() > 4) return std::nullopt;
    // Both spellings take the same route: alpha is optional with "rgba" and allowed with "rgb".
    if (name == "rgb" || name == "rgba") return parse_rgb(*tokens);
    if (name == "hsl" || name == "hsla") return parse_hsl(*tokens);
    return std::nullopt;
  }

  const auto named = std::lower_bound(kNamed.begin(), kNamed.end(), s,
                                      [](const Named& n, std::string_view key) { return n.name < key; });
  // lower_bound returns the first name not less than the key, which may be a different one: "blu"
  // lands on "blue", and empty text on "aliceblue". Only an exact match counts.
  if (named == kNamed.end() || named->name != s) return std::nullopt;
  return from_bytes(named->rgb >> 16, (named->rgb >> 8) & 0xFF, named->rgb & 0xFF, 255);
}

}  // namespace

base::Result<Color> Color::parse(std::string_view text) {
  if (auto color = parse_css(text)) return *color;
  // The message quotes the text as it was passed in, before trimming and lowercasing.
  return base::fail("invalid color '" + std::string(text) + "'");
}

}  // namespace engine::values
