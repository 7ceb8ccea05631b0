/*
 * Turns engine values, expressions, animated values and nodes into one line of text, such as `Size
 * { width: ..., height: ... }`, appended to a string the caller owns. Record and wrapper write the
 * punctuation and pass their contents to write_value. That picks a scalar overload, ending in
 * write_number or write_string, or the write_diagnostic overload of the model type, which may open
 * records of its own, so nested values print from the outside in. The order of field calls is the
 * order of the text. The templates are instantiated at the end for the four value types that
 * attributes can have.
 */
#include "engine/diagnostic.hpp"

#include "engine/node_defs.hpp"

#include "base/overloaded.hpp"
#include "base/text.hpp"

#include <glib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

namespace engine::diagnostic {
namespace {

// Rebuilds the shortest scientific digits of `value` in the number rule's two layouts. std::to_chars gives
// the shortest significand that reads back ("1.25e-05"); only the arrangement differs.
template <class F>
void write_number_impl(std::string& out, F value) {
  // NaN and the infinities leave early because std::to_chars writes them as words with no
  // exponent, which the digit splitting below cannot take apart. A NaN prints without its sign.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return;  // cannot happen: the buffer holds any float
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

  // The sign is read from the text and not from `value < 0`, so negative zero keeps it: "-0e+00"
  // ends up as "-0.0".
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const auto e_pos = text.find('e');
  // The significand without its point: "1.25e-05" gives the digits "125" and the exponent -5. The
  // point belongs after the first digit, and both layouts below rely on that.
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // std::atoi takes the explicit plus and the padding zeros that to_chars writes, so "+16" gives
  // 16 and "-05" gives -5. The copy into a std::string supplies the terminating zero that a view
  // lacks.
  const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());

  if (negative) out += '-';
  const F magnitude = std::fabs(value);
  // Plain layout covers magnitudes from 1e-4 up to, but not including, 1e16. The bounds are
  // converted to F, so a float is compared with the float nearest to 1e-4. Zero is let through by
  // name, since it would otherwise print as "0e0" and not as "0.0".
  const bool scientific = magnitude >= F(1e16) || (magnitude != F(0) && magnitude < F(1e-4));
  if (scientific) {
    out += digits.front();
    // A single digit gets no point: 1e-5 prints "1e-5", while 0.0000125 prints "1.25e-5".
    // std::to_string leaves out the plus sign and the zero padding that to_chars put in.
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return;
  }
  // Below one, the exponent tells how many zeros follow the point. 0.00125 has the digits "125"
  // and the exponent -3, so two zeros come first: "0." + "00" + "125".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // At one and above, exponent + 1 digits stand before the point. 1500 has the digits "15" and the
  // exponent 3, so it is padded to four digits and becomes "1500.0". 12.5 has "125" and the
  // exponent 1, so it is split after two digits. The ".0" keeps a whole number recognisable as
  // floating point.
  const auto int_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
}

// Printable in the sense of the string rule: not a control, format, private-use, unassigned or surrogate
// code point, not a line, paragraph or space separator other than the blank, and not a combining mark.
bool printable(char32_t cp) {
  // The blank is itself a space separator, so it has to be accepted before the switch turns that
  // category down.
  if (cp == U' ') return true;
  switch (g_unichar_type(static_cast<gunichar>(cp))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Scalars that appear inside records; the model types have overloads of write_diagnostic, found by ADL.
void write_value(std::string& out, double value) {
  write_number(out, value);
}
// Float has its own overload so that the shortest digits are those of a float: 0.1f prints "0.1",
// where widening it to double first would print "0.10000000149011612".
void write_value(std::string& out, float value) {
  write_number(out, value);
}
void write_value(std::string& out, bool value) {
  out += value ? "true" : "false";
}
void write_value(std::string& out, const values::SharedStr& value) {
  write_string(out, value.view());
}
// The `Some(...)` layer keeps an empty string, `Some("")`, apart from an absent one, `None`.
void write_value(std::string& out, const std::optional<values::SharedStr>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  write_string(out, value->view());
  out += ')';
}
// The constraint takes this overload out of the running for types that have no write_diagnostic.
// Argument-dependent lookup is done where the template is instantiated, so it also finds overloads
// defined further down.
template <class T>
void write_value(std::string& out, const T& value) requires requires {
  write_diagnostic(out, value);
}
{ write_diagnostic(out, value); }

// A record: `Name { a: ..., b: ... }`, closed when the builder goes.
class Record {
 public:
  // The record keeps a reference to `out`, so the string must outlive it. The opening brace is
  // written at once, before the first field.
  Record(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  // Used as an unnamed temporary, a record closes at the end of its full expression. Text that
  // must follow the brace therefore belongs in the next statement; a named record would close only
  // at the end of its scope.
  ~Record() { out_ += " }"; }
  // A copy would write a second closing brace when it is destroyed.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // The separator goes before a field and not after it, so the last field needs no special case.
  // Returning the record lets calls be chained in one expression, which also keeps the temporary
  // alive until the last field is written.
  template <class T>
  Record& field(std::string_view name, const T& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    write_value(out_, value);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// A wrapper: `Name(...)`.
template <class T>
void wrapper(std::string& out, std::string_view name, const T& value) {
  out += name;
  out += '(';
  write_value(out, value);
  out += ')';
}

}  // namespace

void write_number(std::string& out, double value) {
  write_number_impl(out, value);
}

void write_number(std::string& out, float value) {
  write_number_impl(out, value);
}

// Quotes the text and escapes it one code point at a time, so a multi-byte character is judged and
// copied as a whole. Single quotes pass through unescaped.
void write_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = base::text::decode_utf8(text, pos);
    const char32_t cp = step.code_point;
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      // The view carries its own length, so a zero inside the text is escaped and does not end it.
      case U'\0':
        out += "\\0";
        break;
      default:
        if (printable(cp)) {
          base::text::append_utf8(out, cp);
        } else {
          char hex[16];
          const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16).ptr;
          out += "\\u{";
          out.append(hex, end);
          out += '}';
        }
    }
    // The position moves by the length in bytes of what was decoded, so the loop relies on that
    // length being at least one.
    pos += step.length;
  }
  out += '"';
}

}  // namespace engine::diagnostic

namespace engine::basictypes {

void write_diagnostic(std::string& out, NodeId id) {
  out += "NodeId(";
  out += std::to_string(id.value);
  out += ')';
}

// Prints `[NodeId(3), NodeId(5)]`, and `[]` for an empty span. The cycle message in
// EvalCtx::begin_children shows its path in this form.
void write_diagnostic(std::string& out, std::span<const NodeId> ids) {
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    write_diagnostic(out, ids[i]);
  }
  out += ']';
}

void write_diagnostic(std::string& out, FrameId frame) {
  out += "FrameId(";
  out += std::to_string(frame.value);
  out += ')';
}

}  // namespace engine::basictypes

namespace engine::values {

using diagnostic::Record;
using diagnostic::wrapper;

// Prints `Color(Color(Color { r: ..., g: ..., b: ..., a: ... }))`. The two outer layers are
// written by hand; the record is a temporary that closes at its semicolon, so its brace comes
// before the two parentheses.
void write_diagnostic(std::string& out, const Color& color) {
  out += "Color(Color(";
  Record(out, "Color")
      .field("r", color.color.r)
      .field("g", color.color.g)
      .field("b", color.color.b)
      .field("a", color.color.a);
  out += "))";
}

void write_diagnostic(std::string& out, const OptColor& color) {
  if (!color) {
    out += "None";
    return;
  }
  wrapper(out, "Some", *color);
}

void write_diagnostic(std::string& out, const FloatParamsPair& params) {
  Record(out, "FloatParamsPair").field("a", params.a).field("b", params.b);
}

void write_diagnostic(std::string& out, const CallParamsPathPoint& params) {
  Record(out, "CallParamsPathPoint").field("node", params.node).field("t", params.t);
}

void write_diagnostic(std::string& out, const CallParamsNodeTransform& params) {
  Record(out, "CallParamsNodeTransform")
      .field("source", params.source)
      .field("target", params.target)
      .field("x", params.x)
      .field("y", params.y);
}

// Calls that hold their parameters behind a pointer print as a wrapper around the parameter
// record, as in `Add(FloatParamsPair { a: ..., b: ... })`, and that pointer must not be null.
// Calls that need only a node print as a record with that one field.
void write_diagnostic(std::string& out, const FloatCall& call) {
  using C = FloatCall;
  std::visit(base::Overloaded{
                 [&](const C::NodeTransformX& c) { wrapper(out, "NodeTransformX", *c.params); },
                 [&](const C::NodeTransformY& c) { wrapper(out, "NodeTransformY", *c.params); },
                 [&](const C::Add& c) { wrapper(out, "Add", *c.params); },
                 [&](const C::Sub& c) { wrapper(out, "Sub", *c.params); },
                 [&](const C::Mul& c) { wrapper(out, "Mul", *c.params); },
                 [&](const C::Div& c) { wrapper(out, "Div", *c.params); },
                 [&](const C::Norm& c) { wrapper(out, "Norm", *c.params); },
                 [&](const C::DefaultWidth& c) { Record(out, "DefaultWidth").field("node", c.node); },
                 [&](const C::DefaultHeight& c) { Record(out, "DefaultHeight").field("node", c.node); },
                 [&](const C::DefaultX& c) { Record(out, "DefaultX").field("node", c.node); },
                 [&](const C::DefaultY& c) { Record(out, "DefaultY").field("node", c.node); },
                 [&](const C::PathLength& c) { Record(out, "PathLength").field("node", c.node); },
                 [&](const C::PathX& c) { wrapper(out, "PathX", *c.params); },
                 [&](const C::PathY& c) { wrapper(out, "PathY", *c.params); },
             },
             call.call);
}

// An inherited expression keeps its layer in the text, as in `Inherited { expr: Const(1.0) }`,
// whereas Expr::eval steps through it to the expression inside. The pointer to the inner
// expression is followed without a test, so it must be set.
template <class T>
void write_diagnostic(std::string& out, const Expr<T>& expr) {
  using E = Expr<T>;
  std::visit(base::Overloaded{
                 [&](const typename E::Const& c) { wrapper(out, "Const", c.value); },
                 [&](const typename E::Call& c) {
                   // The branch not taken is not instantiated, so the bool, string and colour
                   // expressions need no way to print a call.
                   if constexpr (std::is_same_v<T, double>) {
                     wrapper(out, "Call", c);
                   } else {
                     (void)c;  // NoCall has no values
                   }
                 },
                 [&](const typename E::AnimValue& a) { wrapper(out, "AnimValue", a); },
                 [&](const typename E::Inherited& i) { Record(out, "Inherited").field("expr", *i.expr); },
             },
             expr.form);
}

}  // namespace engine::values

namespace engine::avalue {

using diagnostic::Record;

// The entries print in stored order as `{key: entry, key: entry}`. The braces are written by hand
// because Record has no form for a map; with no entries the text is `AnimatedValue { values: {}
// }`.
template <class T>
void write_diagnostic(std::string& out, const AnimatedValue<T>& animated) {
  out += "AnimatedValue { values: {";
  for (std::size_t i = 0; i < animated.values.size(); ++i) {
    if (i > 0) out += ", ";
    basictypes::write_diagnostic(out, animated.values[i].first);
    out += ": ";
    write_diagnostic(out, animated.values[i].second);
  }
  out += "} }";
}

template <class T>
void write_diagnostic(std::string& out, const FrameValue<T>& entry) {
  std::visit(base::Overloaded{
                 [&](const Hold&) { out += "Hold"; },
                 [&](const KeyFrame<T>& key) {
                   // The name appears twice, `KeyFrame(KeyFrame { ... })`: the outer one names the
                   // alternative, the inner one the record it holds. Hold carries nothing to show
                   // and prints as a bare word.
                   out += "KeyFrame(";
                   Record(out, "KeyFrame").field("value", key.value).field("tr", key.tr);
                   out += ')';
                 },
             },
             entry);
}

}  // namespace engine::avalue

namespace engine::nodes {

using diagnostic::Record;

// Only Step is tested for, so a further transition would print as "Linear" until it gets a name
// here.
void write_diagnostic(std::string& out, Transition transition) {
  out += transition == Transition::Step ? "Step" : "Linear";
}

// Adds a layer of its own around the expression, so a constant attribute reads
// `AttrExpr(Const(1.0))`.
template <class T>
void write_diagnostic(std::string& out, const AttrExpr<T>& attr) {
  diagnostic::wrapper(out, "AttrExpr", attr.expr);
}

void write_diagnostic(std::string& out, const Position& position) {
  Record(out, "Position").field("x", position.x).field("y", position.y);
}

void write_diagnostic(std::string& out, const Size& size) {
  Record(out, "Size").field("width", size.width).field("height", size.height);
}

void write_diagnostic(std::string& out, const Style& style) {
  Record(out, "Style")
      .field("fill_color", style.fill_color)
      .field("stroke_color", style.stroke_color)
      .field("stroke_width", style.stroke_width)
      .field("alpha", style.alpha);
}

// The shared Style prints as a nested record in the `style` field; its members are not flattened
// into this one.
void write_diagnostic(std::string& out, const TextStyle& style) {
  Record(out, "TextStyle")
      .field("style", style.style)
      .field("font", style.font)
      .field("font_size", style.font_size)
      .field("font_weight", style.font_weight)
      .field("italic", style.italic);
}

// Center has no fields and prints as a bare word, without empty braces.
void write_diagnostic(std::string& out, const Layout& layout) {
  std::visit(
      base::Overloaded{
          [&](const Layout::Center&) { out += "Center"; },
          [&](const Layout::Column& c) { Record(out, "Column").field("gap", c.gap).field("align", c.align); },
          [&](const Layout::Row& r) { Record(out, "Row").field("gap", r.gap).field("align", r.align); },
      },
      layout.value);
}

// Each kind prints under a name given here as a literal, so renaming a C++ type does not change
// the text. No handler is generic, so a new alternative fails to compile until it has one of its
// own.
void write_diagnostic(std::string& out, const NodeKind& kind) {
  std::visit(base::Overloaded{
                 [&](const Group& g) {
                   Record(out, "Group")
                       .field("position", g.position)
                       .field("size", g.size)
                       .field("alpha", g.alpha)
                       .field("rotation", g.rotation)
                       .field("pivot_x", g.pivot_x)
                       .field("pivot_y", g.pivot_y)
                       .field("scale_x", g.scale_x)
                       .field("scale_y", g.scale_y)
                       .field("z_level", g.z_level)
                       .field("clip_x", g.clip_x)
                       .field("clip_y", g.clip_y)
                       .field("clip_w", g.clip_w)
                       .field("clip_h", g.clip_h)
                       .field("layout", g.layout)
                       .field("children", g.children);
                 },
                 [&](const Rect& r) {
                   Record(out, "Rect")
                       .field("position", r.position)
                       .field("size", r.size)
                       .field("z_level", r.z_level)
                       .field("style", r.style);
                 },
                 [&](const Ellipse& e) {
                   Record(out, "Ellipse")
                       .field("position", e.position)
                       .field("size", e.size)
                       .field("z_level", e.z_level)
                       .field("style", e.style);
                 },
                 [&](const Path& p) {
                   Record(out, "Path")
                       .field("style", p.style)
                       .field("z_level", p.z_level)
                       .field("crop_start", p.crop_start)
                       .field("crop_end", p.crop_end)
                       .field("children", p.children);
                 },
                 [&](const Text& t) {
                   Record(out, "Text")
                       .field("position", t.position)
                       .field("text_style", t.text_style)
                       .field("z_level", t.z_level)
                       .field("sh_language", t.sh_language)
                       .field("sh_theme", t.sh_theme)
                       .field("children", t.children);
                 },
                 [&](const TextGroup& g) {
                   Record(out, "TextGroup").field("text_style", g.text_style).field("children", g.children);
                 },
                 [&](const TextSpan& s) {
                   Record(out, "TextSpan").field("text_style", s.text_style).field("text", s.text);
                 },
                 [&](const Move& m) { Record(out, "Move").field("position", m.position); },
                 [&](const Line& l) { Record(out, "Line").field("position", l.position); },
                 [&](const Cubic& c) {
                   Record(out, "Cubic")
                       .field("position", c.position)
                       .field("c1_x", c.c1_x)
                       .field("c1_y", c.c1_y)
                       .field("c2_x", c.c2_x)
                       .field("c2_y", c.c2_y);
                 },
                 [&](const Close&) { out += "Close"; },
                 [&](const Image& im) {
                   Record(out, "Image")
                       .field("position", im.position)
                       .field("size", im.size)
                       .field("z_level", im.z_level)
                       .field("alpha", im.alpha)
                       .field("path", im.path)
                       .field("keep_aspect", im.keep_aspect)
                       .field("children", im.children);
                 },
                 [&](const Layer& l) {
                   Record(out, "Layer")
                       .field("position", l.position)
                       .field("size", l.size)
                       .field("z_level", l.z_level)
                       .field("alpha", l.alpha)
                       .field("layer_name", l.layer_name)
                       .field("children", l.children);
                 },
             },
             kind);
}

}  // namespace engine::nodes

namespace engine {

// The one wording for a failed lookup, which EvalCtx::node also returns as its error.
std::string node_not_found(basictypes::NodeId id) {
  return "node " + diagnostic_text(id) + " not found";
}

// The template bodies live in this source file, so other files can link only against the
// instantiations named here. A new attribute value type needs a line below as well as one in each
// of the two instantiation lists of eval.cpp.
#define TV_DIAGNOSTIC_INSTANTIATE(T)                                                     \
  template void values::write_diagnostic(std::string&, const values::Expr<T>&);          \
  template void nodes::write_diagnostic(std::string&, const nodes::AttrExpr<T>&);        \
  template void avalue::write_diagnostic(std::string&, const avalue::AnimatedValue<T>&); \
  template void avalue::write_diagnostic(std::string&, const avalue::FrameValue<T>&);
TV_DIAGNOSTIC_INSTANTIATE(double)
TV_DIAGNOSTIC_INSTANTIATE(bool)
TV_DIAGNOSTIC_INSTANTIATE(values::SharedStr)
TV_DIAGNOSTIC_INSTANTIATE(values::OptColor)
#undef TV_DIAGNOSTIC_INSTANTIATE

}  // namespace engine
