/*
 * Turns a parsed JSON tree into a typed expression by trying its forms in a fixed order: a plain
 * constant, a call (numbers only), a list of key frames, and an inherited inner expression.
 * `read_expr` counts the values of the tree, gives an `ExprReader` a budget based on that count
 * and starts it at the root. The reader calls itself for operands, key-frame values and inner
 * expressions, and they all draw on the same budget and depth. A form that does not match gives an
 * empty result, so the next one is tried; only `read_expr` turns the final failure into an error.
 */
#include "engine/values.hpp"

#include "engine/nodes.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace engine::values {
namespace {

using base::json::Value;
using basictypes::FrameId;
using basictypes::NodeId;

// The members of an object that a record reads, each at most once. A record fails as soon as one of its keys
// is repeated; keys it does not know are ignored.
template <std::size_t N>
std::optional<std::array<const Value*, N>> pick(const Value::Object& object,
                                                const std::array<std::string_view, N>& keys) {
  // A null slot means the key has not been seen, which is also how a repeat is noticed. The
  // pointers lead into `object`, so they are valid only as long as the tree is.
  std::array<const Value*, N> found{};
  for (const auto& member : object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (member.key != keys[i]) continue;
      if (found[i]) return std::nullopt;
      found[i] = &member.value;
    }
  }
  return found;
}

// A record with a field missing cannot read, so its other fields need not be tried.
template <std::size_t N>
std::optional<std::array<const Value*, N>> pick_all(const Value::Object& object,
                                                    const std::array<std::string_view, N>& keys) {
  auto found = pick(object, keys);
  // A repeated key and a missing one end in the same empty result. A member whose value is JSON
  // null still has a pointer here and so counts as found.
  if (!found || std::find(found->begin(), found->end(), nullptr) != found->end()) return std::nullopt;
  return found;
}

// Null counts as absent for the optional fields of a key-frame record.
const Value* present(const Value* v) {
  return v && !v->is_null() ? v : nullptr;
}

// Takes a picked pointer as it is: an absent value and one that `to_u32` rejects both give an
// empty result.
std::optional<NodeId> node_id(const Value* v) {
  if (!v) return std::nullopt;
  auto id = base::json::to_u32(*v);
  if (!id) return std::nullopt;
  return NodeId{*id};
}

// The position of a tag is its case number in the switch of `float_call`: "+" stands at 2 and
// gives `Add`. Moving or inserting a tag without renumbering the cases would build the wrong call.
// The last tag, at 13, is handled by `default`, so a tag appended after it would become `PathY`
// too unless it gets a case.
constexpr std::array<std::string_view, 14> kFloatCallTags = {
    "node_transform_x", "node_transform_y", "+",         "-",         "*",           "/",      "norm",
    "default_width",    "default_height",   "default_x", "default_y", "path_length", "path_x", "path_y"};

// Counts the values of a tree, which bounds the number of form tries of a well-behaved reading.
std::size_t count_values(const Value& root) {
  std::size_t count = 0;
  // An explicit stack keeps deep nesting off the call stack. Keys are not counted:
  // {"a":1,"b":[2,3]} gives 5, for the object, the 1, the array, the 2 and the 3.
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    ++count;
    if (auto* array = v->as_array()) {
      for (const auto& item : *array) pending.push_back(&item);
    } else if (auto* object = v->as_object()) {
      for (const auto& member : *object) pending.push_back(&member.value);
    }
  }
  return count;
}

// Reads expressions from a tree. Each form reads keys of its own, so every value of the tree is tried at most
// once and the work is linear. The budget makes that a guarantee: crafted input cannot make the tries take
// exponential time even if a later change reads a value twice; once spent, the whole expression fails.
class ExprReader {
 public:
  explicit ExprReader(std::size_t budget) : budget_(budget) {}

  // Stays true once set, so a reader is good for one expression only.
  [[nodiscard]] bool exhausted() const { return exhausted_; }

  // The single entry for each nested expression, so that none escapes the two limits. A try is
  // paid for before the forms run and is not refunded when they fail, while the depth is restored
  // on the way out.
  template <class T>
  std::optional<Expr<T>> expr(const Value& json) {
    // Running into a limit differs from a form that does not match: the flag makes every later
    // call fail at once instead of letting outer levels go on trying forms.
    if (exhausted_ || budget_ == 0 || depth_ >= base::json::kRecursionLimit) {
      exhausted_ = true;
      return std::nullopt;
    }
    --budget_;
    ++depth_;
    auto result = try_forms<T>(json);
    --depth_;
    // The limit may have been met deep inside while an outer form still found a match; such a
    // result is dropped.
    if (exhausted_) return std::nullopt;
    return result;
  }

 private:
  template <class T>
  std::optional<Expr<T>> try_forms(const Value& json) {
    // The order decides when an object fits several forms: {"fn":"+","a":1,"b":2,"expr":5} reads
    // as an addition. If its `fn` were an unknown name, the call form would fail and the same
    // object would read as the inherited 5.
    if (auto c = constant<T>(json)) return Expr<T>{typename Expr<T>::Const{std::move(*c)}};
    if constexpr (std::is_same_v<T, double>) {
      if (auto call = float_call(json)) return Expr<T>{std::move(*call)};
    }
    if (auto animated = animated_value<T>(json)) return Expr<T>{std::move(*animated)};
    if (auto inner = inherited<T>(json)) {
      // The inner expression lives on the heap because an `Expr` cannot contain another `Expr` of
      // its own type by value.
      return Expr<T>{typename Expr<T>::Inherited{std::make_unique<Expr<T>>(std::move(*inner))}};
    }
    return std::nullopt;
  }

  template <class T>
  static std::optional<T> constant(const Value& json) {
    if constexpr (std::is_same_v<T, double>) {
      return json.number();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (auto* b = json.as_bool()) return *b;
      return std::nullopt;
    } else if constexpr (std::is_same_v<T, SharedStr>) {
      if (auto* s = json.as_string()) return SharedStr(*s);
      return std::nullopt;
    } else {
      static_assert(std::is_same_v<T, OptColor>);
      // For colours null is a successful reading that means no colour, unlike the empty optional
      // returned for a mismatch.
      if (json.is_null()) return OptColor{};
      auto* s = json.as_string();
      if (!s) return std::nullopt;
      auto color = Color::parse(*s);
      // A string that is not a colour fails the form; it does not turn into no colour.
      if (!color) return std::nullopt;
      return OptColor{*color};
    }
  }

  // Operands go back through `expr`, so each may be a number, a nested call, key frames or an
  // inherited value.
  std::optional<Expr<double>> number(const Value* json) {
    if (!json) return std::nullopt;
    return expr<double>(*json);
  }

  std::optional<FloatCall> float_call(const Value& json) {
    auto* object = json.as_object();
    if (!object) return std::nullopt;
    auto tag = pick(*object, std::array<std::string_view, 1>{"fn"});
    if (!tag || !(*tag)[0]) return std::nullopt;
    auto* name = (*tag)[0]->as_string();
    if (!name) return std::nullopt;
    const auto found = std::find(kFloatCallTags.begin(), kFloatCallTags.end(), *name);
    if (found == kFloatCallTags.end()) return std::nullopt;
    const auto index = static_cast<std::size_t>(found - kFloatCallTags.begin());

    // These helpers run only for the tag that was found. Each stops at its first bad field, so
    // {"fn":"+","a":true,"b":2} fails on `a` without spending a try on `b`.
    auto pair = [&]() -> std::unique_ptr<FloatParamsPair> {
      auto fields = pick_all(*object, std::array<std::string_view, 2>{"a", "b"});
      if (!fields) return nullptr;
      auto a = number((*fields)[0]);
      if (!a) return nullptr;
      auto b = number((*fields)[1]);
      if (!b) return nullptr;
      return std::make_unique<FloatParamsPair>(FloatParamsPair{std::move(*a), std::move(*b)});
    };
    auto node_only = [&]() -> std::optional<NodeId> {
      auto fields = pick_all(*object, std::array<std::string_view, 1>{"node"});
      if (!fields) return std::nullopt;
      return node_id((*fields)[0]);
    };
    auto path_point = [&]() -> std::unique_ptr<CallParamsPathPoint> {
      auto fields = pick_all(*object, std::array<std::string_view, 2>{"node", "t"});
      if (!fields) return nullptr;
      auto node = node_id((*fields)[0]);
      if (!node) return nullptr;
      auto t = number((*fields)[1]);
      if (!t) return nullptr;
      return std::make_unique<CallParamsPathPoint>(CallParamsPathPoint{*node, std::move(*t)});
    };
    // Both ids are checked before `x` and `y`, because only the expressions cost budget.
    auto transform = [&]() -> std::unique_ptr<CallParamsNodeTransform> {
      auto fields = pick_all(*object, std::array<std::string_view, 4>{"source", "target", "x", "y"});
      if (!fields) return nullptr;
      auto source = node_id((*fields)[0]);
      auto target = node_id((*fields)[1]);
      if (!source || !target) return nullptr;
      auto x = number((*fields)[2]);
      if (!x) return nullptr;
      auto y = number((*fields)[3]);
      if (!y) return nullptr;
      return std::make_unique<CallParamsNodeTransform>(
          CallParamsNodeTransform{*source, *target, std::move(*x), std::move(*y)});
    };
    // Parameter readers report failure as a null pointer; this turns it into the empty result that
    // lets `try_forms` go on.
    auto wrap = [](auto alternative, auto params) -> std::optional<FloatCall> {
      if (!params) return std::nullopt;
      alternative.params = std::move(params);
      return FloatCall{std::move(alternative)};
    };
    auto wrap_node = [](auto alternative, std::optional<NodeId> node) -> std::optional<FloatCall> {
      if (!node) return std::nullopt;
      alternative.node = *node;
      return FloatCall{alternative};
    };

    switch (index) {
      case 0:
        return wrap(FloatCall::NodeTransformX{}, transform());
      case 1:
        return wrap(FloatCall::NodeTransformY{}, transform());
      case 2:
        return wrap(FloatCall::Add{}, pair());
      case 3:
        return wrap(FloatCall::Sub{}, pair());
      case 4:
        return wrap(FloatCall::Mul{}, pair());
      case 5:
        return wrap(FloatCall::Div{}, pair());
      case 6:
        return wrap(FloatCall::Norm{}, pair());
      case 7:
        return wrap_node(FloatCall::DefaultWidth{}, node_only());
      case 8:
        return wrap_node(FloatCall::DefaultHeight{}, node_only());
      case 9:
        return wrap_node(FloatCall::DefaultX{}, node_only());
      case 10:
        return wrap_node(FloatCall::DefaultY{}, node_only());
      case 11:
        return wrap_node(FloatCall::PathLength{}, node_only());
      case 12:
        return wrap(FloatCall::PathX{}, path_point());
      default:
        return wrap(FloatCall::PathY{}, path_point());
    }
  }

  // The key-framed form: {"values": [record, ...]}. Every record is read whole (also the keys that the
  // conversion then ignores) before the records are converted in list order.
  template <class T>
  std::optional<avalue::AnimatedValue<T>> animated_value(const Value& json) {
    auto* object = json.as_object();
    if (!object) return std::nullopt;
    auto field = pick(*object, std::array<std::string_view, 1>{"values"});
    if (!field || !(*field)[0]) return std::nullopt;
    auto* records = (*field)[0]->as_array();
    if (!records) return std::nullopt;

    // One record as read, before it is known to be complete. `value` and `tr` may be absent here,
    // since a hold record needs neither.
    struct Raw {
      FrameId frame;
      std::optional<Expr<T>> value;
      std::optional<nodes::Transition> tr;
      bool hold = false;
    };
    std::vector<Raw> raw;
    raw.reserve(records->size());
    for (const Value& record : *records) {
      auto* members = record.as_object();
      if (!members) return std::nullopt;
      auto keys = pick(*members, std::array<std::string_view, 4>{"frame", "value", "tr", "op"});
      if (!keys || !(*keys)[0]) return std::nullopt;
      auto frame = base::json::to_u32(*(*keys)[0]);
      if (!frame) return std::nullopt;
      Raw entry{FrameId{*frame}, std::nullopt, std::nullopt, false};
      // A null value counts as absent even for colours, where null alone is a valid constant. Such
      // a record passes only if it is a hold.
      if (auto* value = present((*keys)[1])) {
        entry.value = expr<T>(*value);
        if (!entry.value) return std::nullopt;
      }
      if (auto* tr = present((*keys)[2])) {
        auto* text = tr->as_string();
        // Checked for hold records as well: an unknown transition fails the whole form although a
        // hold would not use it.
        if (!text || (*text != "S" && *text != "L")) return std::nullopt;
        entry.tr = *text == "S" ? nodes::Transition::Step : nodes::Transition::Linear;
      }
      if (auto* op = present((*keys)[3])) {
        auto* text = op->as_string();
        if (!text) return std::nullopt;
        // Any other string is accepted and leaves an ordinary key frame, which then needs both
        // `value` and `tr`.
        entry.hold = *text == "hold";
      }
      raw.push_back(std::move(entry));
    }

    std::vector<std::pair<FrameId, avalue::FrameValue<T>>> entries;
    entries.reserve(raw.size());
    for (Raw& entry : raw) {
      if (entry.hold) {
        entries.emplace_back(entry.frame, avalue::Hold{});
        continue;
      }
      // "keyframe missing `value`" / "keyframe missing `tr`": inside an expression these only fail the form.
      if (!entry.value || !entry.tr) return std::nullopt;
      entries.emplace_back(entry.frame, avalue::KeyFrame<T>{std::move(*entry.value), *entry.tr});
    }
    // By frame; of equal frames the record that came later in the list wins.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& l, const auto& r) { return l.first < r.first; });
    avalue::AnimatedValue<T> result;
    result.values.reserve(entries.size());
    for (auto& entry : entries) {
      // After the sort equal frames are neighbours, so comparing with the last kept entry is
      // enough. Records for frames 10, 0, 10 sort to 0, 10, 10, and the second 10 replaces the
      // first, which leaves two entries. An empty list yields an animated value without entries,
      // not a failure.
      if (!result.values.empty() && result.values.back().first == entry.first) {
        result.values.back() = std::move(entry);
      } else {
        result.values.push_back(std::move(entry));
      }
    }
    return result;
  }

  // Reads {"expr": ...}, where the inner expression has the same type as the outer one.
  template <class T>
  std::optional<Expr<T>> inherited(const Value& json) {
    auto* object = json.as_object();
    if (!object) return std::nullopt;
    auto field = pick(*object, std::array<std::string_view, 1>{"expr"});
    if (!field || !(*field)[0]) return std::nullopt;
    return expr<T>(*(*field)[0]);
  }

  // Calls of `expr` still allowed, shared by the whole tree.
  std::size_t budget_;
  // Calls of `expr` now open, one inside the other.
  std::size_t depth_ = 0;
  bool exhausted_ = false;
};

}  // namespace

// For {"expr":5} the tree has two values, so the budget is 2 * 2 + 16 = 20, of which the reading
// spends two.
template <class T>
base::Result<Expr<T>> read_expr(const base::json::Value& json) {
  // Each value is tried at most once by a correct reading; twice that is room to spare.
  ExprReader reader(2 * count_values(json) + 16);
  auto result = reader.expr<T>(json);
  if (!result || reader.exhausted()) return base::fail(base::json::untagged_mismatch("Expr"));
  return std::move(*result);
}

// The template body is in this source file, so another value type needs its own line here as well
// as a branch in `constant`.
template base::Result<Expr<double>> read_expr(const base::json::Value&);
template base::Result<Expr<bool>> read_expr(const base::json::Value&);
template base::Result<Expr<SharedStr>> read_expr(const base::json::Value&);
template base::Result<Expr<OptColor>> read_expr(const base::json::Value&);

}  // namespace engine::values
