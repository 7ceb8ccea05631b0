/*
 * Drives everything from the field lists that for_each_field yields, so one set of templates
 * serves every record type. A run-time number is turned into a record type by with_record, whose
 * callback gets that type as a template argument. The text writers and the comparison then pick an
 * overload by each field's own type, and optionals unwrap themselves and call the overload for the
 * value inside. Writing a record out, reading it again and calling same_record on the two closes
 * the round trip. A broken expectation ends the process through a trap.
 */
#pragma once

// The request records of every route, and what the record fuzzers do with any of them field by field:
// compare two records, and write one back as a query string or as JSON (object or array form).

#include "server/export/package.hpp"
#include "server/export/pdf.hpp"
#include "server/export/video.hpp"
#include "server/service/files.hpp"
#include "server/service/frames.hpp"
#include "server/service/http.hpp"
#include "server/service/router.hpp"

#include "base/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace fuzz_records {

namespace service = server::service;

using QueryRecords =
    std::tuple<service::TokenQuery, service::FileQuery, service::FrameQuery, service::SceneQuery,
               service::FramesQuery, service::RangeQuery, service::NodeQuery>;
using BodyRecords = std::tuple<service::NewItemBody, server::video_export::ExportParams,
                               server::video_export::ExportSeqVideoParams,
                               server::package::ExportPlayerParams, server::pdf_export::ExportPdfParams>;

// ---- Equality: NaN equals NaN, so a record compares equal to its own re-read ---------------------------

template <class T>
bool same(const T& a, const T& b) {
  return a == b;
}
// Must stand before the optional overload: a float brings no namespace for argument-dependent
// lookup, so a later declaration would not be found there and floats would fall to the plain ==.
inline bool same(float a, float b) {
  // The sign check tells 0.0 from -0.0, which == calls equal, so a lost minus sign counts as a
  // difference.
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}
// More specialised than the generic template, so optionals come here; the optional's own == would
// make two NaN values differ.
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  // Two empty optionals stop at !a, before either is dereferenced.
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

template <class Record>
bool same_record(const Record& a, const Record& b) {
  bool equal = true;
  // The walk does not stop at a mismatch, but && skips the remaining comparisons once equal is
  // false.
  service::detail::for_each_field<Record>(
      [&](const auto& f) { equal = equal && same(a.*(f.member), b.*(f.member)); });
  return equal;
}

// ---- Query strings ------------------------------------------------------------------------------------

inline void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would index outside kHex. As
    // unsigned, 0xC3 gives 12 and 3, written "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
}

inline std::string query_text(const std::string& value) {
  return value;
}
inline std::string query_text(std::uint32_t value) {
  return std::to_string(value);
}
inline std::string query_text(float value) {
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back to the same float,
  // which fits well within 64 characters. It adds no terminating zero, so the string is built from
  // the end pointer.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

template <class T>
void append_pair(std::string& out, std::string_view name, const T& value) {
  // Every pair leaves at least its "=" in the output, so an empty string means this is the first
  // pair and needs no separator.
  out += out.empty() ? "" : "&";
  append_escaped(out, name);
  out += '=';
  append_escaped(out, query_text(value));  // "1e+12": a bare "+" would read as a blank
}
template <class T>
void append_pair(std::string& out, std::string_view name, const std::optional<T>& value) {
  // An empty optional leaves no trace in the query, whereas one holding an empty string still
  // gives "name=", so the two stay distinct.
  if (value) append_pair(out, name, *value);
}

template <class Record>
std::string to_query(const Record& record) {
  std::string out;
  service::detail::for_each_field<Record>(
      [&](const auto& f) { append_pair(out, f.name, record.*(f.member)); });
  return out;
}

// ---- JSON ---------------------------------------------------------------------------------------------

inline void write(base::json::Writer& w, const std::string& value) {
  w.string(value);
}
inline void write(base::json::Writer& w, std::uint32_t value) {
  w.u64(value);
}
inline void write(base::json::Writer& w, server::pdf_export::FrameSelection value) {
  using server::pdf_export::FrameSelection;
  // Any value but the two named here is written as "all_frames", so a new enumerator needs its own
  // branch.
  w.string(value == FrameSelection::cue_frames            ? "cue_frames"
           : value == FrameSelection::cue_plus_key_frames ? "cue_plus_key_frames"
                                                          : "all_frames");
}
template <class T>
void write(base::json::Writer& w, const std::optional<T>& value) {
  if (value) {
    write(w, *value);
  } else {
    // In the array form a value is known only by its position, so an empty optional still has to
    // fill its place.
    w.null();
  }
}

template <class Record>
std::string to_json_object(const Record& record) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  service::detail::for_each_field<Record>([&](const auto& f) {
    w.key(f.name);
    write(w, record.*(f.member));
  });
  w.end_object();
  return out;
}

template <class Record>
std::string to_json_array(const Record& record) {
  std::string out;
  base::json::Writer w(out);
  w.begin_array();
  // Elements follow the order in which for_each_field visits the fields.
  service::detail::for_each_field<Record>([&](const auto& f) { write(w, record.*(f.member)); });
  w.end_array();
  return out;
}

/// A refusal is the route's 400 with `prefix` and a message after it.
inline void check_refusal(const service::Response& response, std::string_view prefix) {
  const std::string& body = response.body();
  // A body that is exactly the prefix traps too, since it carries no message.
  if (response.result() != boost::beast::http::status::bad_request || !body.starts_with(prefix) ||
      body.size() == prefix.size())
    __builtin_trap();
}

// ---- Dispatch -----------------------------------------------------------------------------------------

/// Calls `run.template operator()<Record>()` for the record at `index` (modulo the count) of `Records`.
template <class Records, class Run>
void with_record(std::size_t index, Run&& run) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // With the seven QueryRecords, index 9 gives 9 % 7 = 2, the FrameQuery. Adding or reordering
    // tuple entries changes which record a stored input's first byte selects. The fold below then
    // calls run for that one type; run must return void to match the other branch.
    const std::size_t chosen = index % sizeof...(I);
    ((chosen == I ? run.template operator()<std::tuple_element_t<I, Records>>() : void()), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Records>>());
}

}  // namespace fuzz_records
