/*
 * Turns a buffered JSON object into a typed node kind, size or layout, and reports the first error
 * in a fixed order. The tag entry is split off first and its index picks the record to fill; a
 * chain of steps then takes keys out of the remaining entries and writes the values through
 * references into that record. The entries are pointers into the caller's members, so the JSON
 * must stay alive and unchanged during a read. Keys that no step claims are dropped without an
 * error. Layouts go through the same field reader, but may also be written as arrays.
 */
#include "engine/node_defs.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

namespace engine::nodes {
namespace {

using base::Status;
using base::json::Member;
using base::json::Value;

// The position of a tag is its index everywhere: it is what an integer tag means in the input and
// what the switch in read_kind selects on. For example "rect" stands at 1, and case 1 reads a
// Rect. Reordering the table without renumbering the cases would read nodes as the wrong kind.
constexpr std::string_view kNodeKindTags[] = {"group",   "rect",   "ellipse", "path", "text",
                                              "t_group", "t_span", "move",    "line", "cubic",
                                              "close",   "image",  "layer"};
// Compares only the number of tags with the number of variant alternatives; a changed order still
// compiles.
static_assert(std::size(kNodeKindTags) == std::variant_size_v<NodeKind>);
// Indexed like the node tags: 0 takes no fields, while 1 and 2 take a gap and an align. Both
// layout readers compare against these numbers directly.
constexpr std::string_view kLayoutTags[] = {"center", "column", "row"};

// The members still to be read, in written order. The values stay in the buffered node object.
using Entries = std::vector<const Member*>;

// Copies addresses, not members. The returned list may be a temporary, but the members it points
// to must outlive every list derived from it.
Entries entries_of(std::span<const Member> members) {
  Entries entries;
  entries.reserve(members.size());
  for (const Member& m : members) entries.push_back(&m);
  return entries;
}

// ---- Field readers ----------------------------------------------------------------------------------------
// One key of a record and how to read its value into the record.
struct Field {
  std::string_view key;
  // Holds a reference to the target inside the record, so a Field must not outlive that record,
  // and the record must not move before the last read.
  std::function<Status(const Value&)> read;
  bool optional = false;  // absent: the record keeps its default
};

// A required field that accepts whatever read_attr_expr accepts for T. The target is assigned only
// after a successful read, so a failure leaves its default in place.
template <class T>
Field attr(std::string_view key, AttrExpr<T>& out) {
  return {key, [&out](const Value& value) -> Status {
            auto expr = read_attr_expr<T>(value);
            if (!expr) return base::fail(std::move(expr).error());
            out = std::move(*expr);
            return {};
          }};
}

base::Result<NodeId> read_id(const Value& value) {
  auto id = base::json::to_u32(value);
  if (!id) return base::fail(std::move(id).error());
  return NodeId{*id};
}

// The list may be absent, which leaves it empty, but when present it must be an array. The first
// bad id ends the read; ids before it have already been appended, which does no harm because the
// error discards the whole record. Repeated ids are kept as written.
Field children(std::vector<NodeId>& out) {
  return {"children",
          [&out](const Value& value) -> Status {
            const auto* items = value.as_array();
            if (!items)
              return base::fail(base::json::invalid_type(base::json::unexpected_text(value), "a sequence"));
            out.reserve(items->size());
            for (const Value& item : *items) {
              auto id = read_id(item);
              if (!id) return base::fail(std::move(id).error());
              out.push_back(*id);
            }
            return {};
          },
          true};
}

// A plain optional string (never an expression): a JSON string or null.
Field optional_string(std::string_view key, std::optional<values::SharedStr>& out) {
  return {key,
          [&out](const Value& value) -> Status {
            // Null leaves the target unset, just as an absent key does, yet the key still counts
            // as met: a second entry with the same key fails as a duplicate.
            if (value.is_null()) return {};
            auto text = base::json::to_str(value);
            if (!text) return base::fail(std::move(text).error());
            out = values::SharedStr(*text);
            return {};
          },
          true};
}

Field plain_string(std::string_view key, values::SharedStr& out) {
  return {key, [&out](const Value& value) -> Status {
            auto text = base::json::to_str(value);
            if (!text) return base::fail(std::move(text).error());
            out = values::SharedStr(*text);
            return {};
          }};
}

// Reads the whole nested layout when its key is met, so an error inside it comes before errors of
// group keys written later.
Field layout(Layout& out) {
  return {"layout", [&out](const Value& value) -> Status {
            auto read = read_layout(value);
            if (!read) return base::fail(std::move(read).error());
            out = std::move(*read);
            return {};
          }};
}

// Takes the fields' keys out of `entries`, walking them in written order: a key met again fails before its
// value is looked at, a key met the first time has its value read at once. Then the first required field (in
// the order given) that was not met fails. The entries of other keys are left, in order.
base::Result<Entries> take_fields(const Entries& entries, std::initializer_list<Field> fields) {
  // One flag per field, by its position in `fields`; it serves both the duplicate check in the
  // loop and the missing check after it.
  std::vector<bool> seen(fields.size(), false);
  Entries rest;
  rest.reserve(entries.size());
  for (const Member* member : entries) {
    const auto field =
        std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == member->key; });
    if (field == fields.end()) {
      // Unclaimed keys are not checked for duplicates here. If a later step owns the key, that
      // step finds the repetition; otherwise it passes unnoticed.
      rest.push_back(member);
      continue;
    }
    const auto index = static_cast<std::size_t>(field - fields.begin());
    if (seen[index]) return base::fail(base::json::duplicate_field(field->key));
    seen[index] = true;
    TV_TRY_STATUS(field->read(member->value));
  }
  // Runs only once every entry has been walked, so a bad or repeated value is reported before a
  // missing field of the same step.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& field = *(fields.begin() + i);
    if (!seen[i] && !field.optional) return base::fail(base::json::missing_field(field.key));
  }
  return rest;
}

// Reads a kind step by step: first its own keys, then its groups in field order, each from what the steps
// before it left. The first error stops every later step, so errors come in that order.
class KindReader {
 public:
  explicit KindReader(Entries entries) : rest_(std::move(entries)) {}

  // Once an error is stored, further steps do nothing, which lets callers chain them without
  // checks. For a rect that lacks z_level and has x twice, the first step reports the missing
  // z_level and the position step never looks at x.
  KindReader& take(std::initializer_list<Field> fields) {
    if (error_) return *this;
    auto rest = take_fields(rest_, fields);
    if (rest) {
      rest_ = std::move(*rest);
    } else {
      error_ = std::move(rest).error();
    }
    return *this;
  }
  KindReader& position(Position& out) { return take({attr("x", out.x), attr("y", out.y)}); }
  KindReader& size(Size& out) { return take({attr("width", out.width), attr("height", out.height)}); }
  KindReader& style(Style& out) {
    return take({attr("fill_color", out.fill_color), attr("stroke_color", out.stroke_color),
                 attr("stroke_width", out.stroke_width), attr("alpha", out.alpha)});
  }
  // The text style's own keys first, then its shape style from the entries they left.
  KindReader& text_style(TextStyle& out) {
    // The returned reference can be ignored: a failure is kept in the reader, and the style step
    // then returns at once.
    take({attr("font", out.font), attr("font_size", out.font_size), attr("font_weight", out.font_weight),
          attr("italic", out.italic)});
    return style(out.style);
  }

  // Ends the chain and may be called once, since it moves the stored error out. It expects an
  // rvalue, so that T deduces to the plain type and not to a reference. On an error the value is
  // left untouched and dropped.
  template <class T>
  base::Result<T> done(T&& value) {
    if (error_) return base::fail(std::move(*error_));
    return base::Result<T>(std::forward<T>(value));
  }

 private:
  Entries rest_;
  std::optional<base::Error> error_;
};

// A tag value: one of `names` as a string, or its index as an unsigned integer.
base::Result<std::size_t> read_tag(const Value& value, std::span<const std::string_view> names,
                                   std::string_view index_expected) {
  // A string must equal a tag exactly, so the text "1" is an unknown variant while the number 1
  // selects the second tag.
  if (const auto* text = value.as_string()) {
    const auto found = std::find(names.begin(), names.end(), *text);
    if (found == names.end()) return base::fail(base::json::unknown_variant(*text, names));
    return static_cast<std::size_t>(found - names.begin());
  }
  if (const auto* index = value.as_u64()) {
    if (*index >= names.size())
      return base::fail(
          base::json::invalid_value("integer `" + std::to_string(*index) + "`", index_expected));
    return static_cast<std::size_t>(*index);
  }
  return base::fail(base::json::invalid_type(base::json::unexpected_text(value), "variant identifier"));
}

// The pointers in `rest` lead to the caller's members and not into the list that was split, so
// that list may be gone by the time they are read.
struct Tagged {
  std::size_t index = 0;
  Entries rest;  // the other entries, in order
};

// Finds the `kind` entry, which may stand anywhere; its value is checked when it is met.
base::Result<Tagged> split_tag(const Entries& entries, std::span<const std::string_view> names,
                               std::string_view index_expected) {
  Tagged tagged;
  bool seen = false;
  for (const Member* member : entries) {
    if (member->key != "kind") {
      tagged.rest.push_back(member);
      continue;
    }
    if (seen) return base::fail(base::json::duplicate_field("kind"));
    seen = true;
    auto index = read_tag(member->value, names, index_expected);
    if (!index) return base::fail(std::move(index).error());
    // The index keeps its initial 0 until a tag is met, and 0 is a valid tag; the check after the
    // loop is what stops an untagged object from being read as the first kind.
    tagged.index = *index;
  }
  if (!seen) return base::fail(base::json::missing_field("kind"));
  return tagged;
}

// Rect and ellipse: the same fields under two tags.
template <class Shape>
base::Result<NodeKind> read_shape(KindReader& r) {
  Shape k;
  // The chain up to `done` is evaluated before the argument of `done`, so k is completely filled
  // before it is moved into the variant. The fields refer to k itself, which is why it is a local
  // that stays put until then. The cases of read_kind rely on the same order.
  return r.take({attr("z_level", k.z_level)})
      .position(k.position)
      .size(k.size)
      .style(k.style)
      .done(NodeKind(std::move(k)));
}

// Expects an index already checked by read_tag against the tag table. The keys in each first step
// are reported ahead of those of the shared groups, so moving a key between steps changes which
// error a faulty node gives.
base::Result<NodeKind> read_kind(std::size_t index, Entries entries) {
  KindReader r(std::move(entries));
  switch (index) {
    case 0: {
      Group k;
      return r
          .take({attr("alpha", k.alpha), attr("rotation", k.rotation), attr("pivot_x", k.pivot_x),
                 attr("pivot_y", k.pivot_y), attr("scale_x", k.scale_x), attr("scale_y", k.scale_y),
                 attr("z_level", k.z_level), attr("clip_x", k.clip_x), attr("clip_y", k.clip_y),
                 attr("clip_w", k.clip_w), attr("clip_h", k.clip_h), layout(k.layout), children(k.children)})
          .position(k.position)
          .size(k.size)
          .done(NodeKind(std::move(k)));
    }
    case 1:
      return read_shape<Rect>(r);
    case 2:
      return read_shape<Ellipse>(r);
    case 3: {
      Path k;
      return r
          .take({attr("z_level", k.z_level), attr("crop_start", k.crop_start), attr("crop_end", k.crop_end),
                 children(k.children)})
          .style(k.style)
          .done(NodeKind(std::move(k)));
    }
    case 4: {
      Text k;
      return r
          .take({attr("z_level", k.z_level), optional_string("sh_language", k.sh_language),
                 optional_string("sh_theme", k.sh_theme), children(k.children)})
          .position(k.position)
          .text_style(k.text_style)
          .done(NodeKind(std::move(k)));
    }
    case 5: {
      TextGroup k;
      return r.take({children(k.children)}).text_style(k.text_style).done(NodeKind(std::move(k)));
    }
    case 6: {
      TextSpan k;
      return r.take({attr("text", k.text)}).text_style(k.text_style).done(NodeKind(std::move(k)));
    }
    case 7: {
      Move k;
      return r.position(k.position).done(NodeKind(std::move(k)));
    }
    case 8: {
      Line k;
      return r.position(k.position).done(NodeKind(std::move(k)));
    }
    case 9: {
      Cubic k;
      return r.take({attr("c1_x", k.c1_x), attr("c1_y", k.c1_y), attr("c2_x", k.c2_x), attr("c2_y", k.c2_y)})
          .position(k.position)
          .done(NodeKind(std::move(k)));
    }
    // Has no fields to read, so other entries beside the tag are ignored.
    case 10:
      return NodeKind(Close{});
    case 11: {
      Image k;
      return r
          .take({attr("z_level", k.z_level), attr("alpha", k.alpha), attr("path", k.path),
                 attr("keep_aspect", k.keep_aspect), children(k.children)})
          .position(k.position)
          .size(k.size)
          .done(NodeKind(std::move(k)));
    }
    // Reached by index 12, the last tag, as read_tag has refused anything larger.
    default: {
      Layer k;
      return r
          .take({attr("z_level", k.z_level), attr("alpha", k.alpha), plain_string("layer_name", k.layer_name),
                 children(k.children)})
          .position(k.position)
          .size(k.size)
          .done(NodeKind(std::move(k)));
    }
  }
}

// A row or column written as an array: the tag, then `gap` and `align` by position.
base::Result<Layout> read_layout_array(const Value::Array& items) {
  if (items.empty()) return base::fail(base::json::missing_field("kind"));
  auto index = read_tag(items.front(), kLayoutTags, "variant index 0 <= i < 3");
  if (!index) return base::fail(std::move(index).error());
  // Counts the elements after the tag, and the length errors report this number: ["row", 4] has 1
  // field and is refused as too short, while ["row", 4, 0.5] has the 2 it needs.
  const std::size_t fields = items.size() - 1;
  if (*index == 0) {
    if (fields > 0) return base::fail(base::json::invalid_length(fields, "0 elements in sequence"));
    return Layout{Layout::Center{}};
  }
  if (fields < 2) {
    return base::fail(base::json::invalid_length(fields, *index == 1
                                                             ? "struct variant Layout::Column with 2 elements"
                                                             : "struct variant Layout::Row with 2 elements"));
  }
  auto gap = read_attr_expr<double>(items[1]);
  if (!gap) return base::fail(std::move(gap).error());
  auto align = read_attr_expr<double>(items[2]);
  if (!align) return base::fail(std::move(align).error());
  // Surplus elements are refused only after both values were read, so in ["row", gap, align,
  // extra] an unreadable gap or align is reported before the length.
  if (fields > 2) return base::fail(base::json::invalid_length(fields, "2 elements in sequence"));
  if (*index == 1) return Layout{Layout::Column{std::move(*gap), std::move(*align)}};
  return Layout{Layout::Row{std::move(*gap), std::move(*align)}};
}

}  // namespace

// Returns a view into the kind's own vector, valid only while the kind lives and its children are
// not changed. The member is detected at compile time, so a kind that gains a `children` list is
// covered without an edit here; kinds without one give an empty span.
std::span<const NodeId> children_of(const NodeKind& kind) {
  return std::visit(
      [](const auto& k) -> std::span<const NodeId> {
        if constexpr (requires { k.children; }) {
          return k.children;
        } else {
          return {};
        }
      },
      kind);
}

base::Result<NodeKind> read_node_kind(std::span<const Member> entries) {
  auto tagged = split_tag(entries_of(entries), kNodeKindTags, "variant index 0 <= i < 13");
  if (!tagged) return base::fail(std::move(tagged).error());
  return read_kind(tagged->index, std::move(tagged->rest));
}

// Needs no tag, and both width and height must be present. The std::move is only a cast: the size
// is moved from inside `done`, after the step has filled it.
base::Result<Size> read_size(std::span<const Member> entries) {
  Size size;
  return KindReader(entries_of(entries)).size(size).done(std::move(size));
}

// An array is read by position, an object by key. The object form is the more lenient: unknown
// keys are ignored, even beside a center tag, whereas surplus array elements fail.
base::Result<Layout> read_layout(const Value& value) {
  if (const auto* items = value.as_array()) return read_layout_array(*items);
  const auto* members = value.as_object();
  if (!members) {
    return base::fail(
        base::json::invalid_type(base::json::unexpected_text(value), "internally tagged enum Layout"));
  }
  auto tagged = split_tag(entries_of(*members), kLayoutTags, "variant index 0 <= i < 3");
  if (!tagged) return base::fail(std::move(tagged).error());
  if (tagged->index == 0) return Layout{Layout::Center{}};
  NumberAttr gap;
  NumberAttr align;
  // Only the error matters here; the entries left over are not looked at. Gap and align may be
  // written in either order, but if both are missing, gap is the one reported.
  auto rest = take_fields(tagged->rest, {attr("gap", gap), attr("align", align)});
  if (!rest) return base::fail(std::move(rest).error());
  if (tagged->index == 1) return Layout{Layout::Column{std::move(gap), std::move(align)}};
  return Layout{Layout::Row{std::move(gap), std::move(align)}};
}

}  // namespace engine::nodes
