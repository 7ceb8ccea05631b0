#include "finish_document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace renderer_pdf {

namespace {

// The writer declares the oldest version whose features it uses; the files are valid PDF 1.7 too.
constexpr std::string_view kWrittenHeader = "%PDF-1.5";
constexpr std::string_view kDeclaredHeader = "%PDF-1.7";

bool pdf_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

bool pdf_delimiter(char c) {
  return pdf_space(c) || std::strchr("/<>[]()%{}", c) != nullptr;
}

// Blanks the repeated entries of one resource dictionary that starts at `at` ("<<"), when every entry is a
// reference ("/x6 6 0 R") or a flat dictionary. Anything else is left as it is.
void blank_repeats_in(std::string& pdf, std::size_t at) {
  const std::size_t n = pdf.size();
  auto skip_space = [&](std::size_t i) {
    while (i < n && pdf_space(pdf[i])) ++i;
    return i;
  };
  auto skip_token = [&](std::size_t i) {
    while (i < n && !pdf_delimiter(pdf[i])) ++i;
    return i;
  };
  std::vector<std::string_view> seen;
  std::size_t i = skip_space(at + 2);
  while (i < n && pdf[i] == '/') {
    const std::size_t entry = i;
    const std::size_t name_end = skip_token(i + 1);
    std::size_t value = skip_space(name_end);
    std::size_t value_end;
    if (pdf.compare(value, 2, "<<") == 0) {
      const std::size_t close = pdf.find(">>", value + 2);
      if (close == std::string::npos || pdf.find("<<", value + 2) < close) return;
      value_end = close + 2;
    } else {
      value_end = value;
      for (const char* expected : {"", "", "R"}) {  // object number, generation, R
        value_end = skip_space(value_end);
        const std::size_t token_end = skip_token(value_end);
        if (token_end == value_end) return;
        if (*expected && pdf.compare(value_end, token_end - value_end, expected) != 0) return;
        value_end = token_end;
      }
    }
    const std::string_view text(pdf.data() + entry, value_end - entry);
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) {
      std::fill(pdf.begin() + static_cast<std::ptrdiff_t>(entry),
                pdf.begin() + static_cast<std::ptrdiff_t>(value_end), ' ');
    } else {
      seen.push_back(text);
    }
    i = skip_space(value_end);
  }
}

// cairo names a resource again each time it is drawn in one scope (a picture drawn twice on a page, an SVG
// that uses one image twice), and strict readers refuse a dictionary with a repeated key. The finished file
// is mended here: a repeat of an identical entry becomes spaces of the same length, which keeps every offset
// of the cross-reference table. Stream data is skipped.
void blank_repeated_resource_names(std::string& pdf) {
  static constexpr std::string_view kKinds[] = {"/XObject", "/Pattern", "/Shading", "/ExtGState", "/Font"};
  std::size_t i = 0;
  while (i < pdf.size()) {
    std::size_t stream = pdf.find("stream", i);
    while (stream != std::string::npos && stream >= 3 && pdf.compare(stream - 3, 3, "end") == 0)
      stream = pdf.find("stream", stream + 6);
    const std::size_t region_end = stream == std::string::npos ? pdf.size() : stream;
    const std::string_view region(pdf.data() + i, region_end - i);
    for (const std::string_view kind : kKinds) {
      for (std::size_t k = region.find(kind); k != std::string_view::npos;
           k = region.find(kind, k + kind.size())) {
        std::size_t open = i + k + kind.size();
        while (open < region_end && pdf_space(pdf[open])) ++open;
        if (pdf.compare(open, 2, "<<") == 0) blank_repeats_in(pdf, open);
      }
    }
    if (stream == std::string::npos) break;
    const std::size_t end = pdf.find("endstream", stream + 6);
    if (end == std::string::npos) break;
    i = end + 9;
  }
}

// A reader of the writer's own output: one classic cross-reference table, every object "n 0 obj".
class Reader {
 public:
  explicit Reader(std::string_view pdf) : pdf_(pdf) {}

  std::size_t skip_space(std::size_t i) const {
    while (i < pdf_.size()) {
      if (pdf_space(pdf_[i])) {
        ++i;
      } else if (pdf_[i] == '%') {
        while (i < pdf_.size() && pdf_[i] != '\n' && pdf_[i] != '\r') ++i;
      } else {
        break;
      }
    }
    return i;
  }

  // The end of the object (dictionary, array, string, name, number or keyword) that starts at `i`.
  std::optional<std::size_t> skip_object(std::size_t i) const {
    const std::size_t n = pdf_.size();
    if (i >= n) return std::nullopt;
    if (pdf_.compare(i, 2, "<<") == 0 || pdf_[i] == '[') {
      const bool dict = pdf_[i] == '<';
      i += dict ? 2 : 1;
      while (true) {
        i = skip_space(i);
        if (i >= n) return std::nullopt;
        if (dict && pdf_.compare(i, 2, ">>") == 0) return i + 2;
        if (!dict && pdf_[i] == ']') return i + 1;
        const auto next = skip_object(i);
        if (!next) return std::nullopt;
        i = *next;
      }
    }
    if (pdf_[i] == '(') {
      int depth = 0;
      for (; i < n; ++i) {
        if (pdf_[i] == '\\') {
          ++i;
        } else if (pdf_[i] == '(') {
          ++depth;
        } else if (pdf_[i] == ')' && --depth == 0) {
          return i + 1;
        }
      }
      return std::nullopt;
    }
    if (pdf_[i] == '<') {
      const std::size_t close = pdf_.find('>', i);
      return close == std::string_view::npos ? std::nullopt : std::optional(close + 1);
    }
    if (pdf_[i] == '/') ++i;
    const std::size_t start = i;
    while (i < n && !pdf_delimiter(pdf_[i])) ++i;
    if (i == start && pdf_[start - 1] != '/') return std::nullopt;
    return i;
  }

  // The top-level value of `key` in the dictionary at [begin, end), as text.
  std::optional<std::string_view> value_of(std::size_t begin, std::size_t end, std::string_view key) const {
    std::size_t i = begin + 2;
    while (true) {
      i = skip_space(i);
      if (i >= end || pdf_[i] != '/') return std::nullopt;
      const auto name_end = skip_object(i);
      if (!name_end) return std::nullopt;
      const std::size_t value = skip_space(*name_end);
      auto value_end = skip_object(value);
      if (!value_end) return std::nullopt;
      // A reference is three tokens: "6 0 R".
      if (const auto second = skip_object(skip_space(*value_end)); second) {
        const std::size_t r = skip_space(*second);
        if (r < end && pdf_[r] == 'R' && (r + 1 >= end || pdf_delimiter(pdf_[r + 1]))) value_end = r + 1;
      }
      if (pdf_.substr(i, *name_end - i) == key) return pdf_.substr(value, *value_end - value);
      i = *value_end;
    }
  }

  static std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end == text.data()) return std::nullopt;
    return v;
  }

  // The object number of a reference "n 0 R".
  static std::optional<std::uint64_t> reference(std::string_view text) {
    if (!text.ends_with('R')) return std::nullopt;
    return number(text);
  }

  std::string_view pdf_;
};

struct Edit {
  std::size_t begin, end;
  std::string text;
};

void append_real(std::string& out, double v) {
  if (!std::isfinite(v) || std::fabs(v) < 1e-15) {
    out += '0';
    return;
  }
  // Twelve significant digits, never an exponent (PDF has none).
  const int precision = std::clamp(11 - static_cast<int>(std::floor(std::log10(std::fabs(v)))), 0, 30);
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, precision);
  std::string_view text(buffer, ec == std::errc{} ? static_cast<std::size_t>(end - buffer) : 0);
  if (text.find('.') != std::string_view::npos) {
    while (text.ends_with('0')) text.remove_suffix(1);
    if (text.ends_with('.')) text.remove_suffix(1);
  }
  out += text.empty() ? "0" : text;
}

base::Error malformed(std::string_view what) {
  return base::Error{"PDF serialization error: " + std::string(what)};
}

std::string xref_entry(std::uint64_t offset, unsigned generation, char kind) {
  char line[21];
  std::snprintf(line, sizeof line, "%010llu %05u %c", static_cast<unsigned long long>(offset), generation,
                kind);
  return std::string(line, 18) + " \n";
}

// A text drawing's form in place of its placeholder: the run's content maps onto the unit square that the
// page draws the placeholder picture into.
std::string run_form(const RunRecord& run, std::uint64_t forms_object, std::uint64_t states_object) {
  const Bounds& b = run.bounds;
  const double w = double{b.right} - b.left, h = double{b.bottom} - b.top;
  std::string out = "<< /Type /XObject /Subtype /Form /BBox [ ";
  for (double v : {double{b.left}, double{b.top}, double{b.right}, double{b.bottom}}) {
    append_real(out, v);
    out += ' ';
  }
  out += "] /Matrix [ ";
  for (double v : {1 / w, 0.0, 0.0, -1 / h, -b.left / w, 1 + b.top / h}) {
    append_real(out, v);
    out += ' ';
  }
  out += "] /Resources << /XObject " + std::to_string(forms_object) + " 0 R /ExtGState " +
         std::to_string(states_object) + " 0 R >> /Filter /FlateDecode /Length " +
         std::to_string(run.content.size()) + " >>\nstream\n";
  out += run.content;
  out += "\nendstream\n";
  return out;
}

// The number of no object.
constexpr std::uint64_t kNoObject = std::numeric_limits<std::uint64_t>::max();

// What the writer's cross-reference table and trailer say.
struct Table {
  std::size_t at = 0;                               // where "xref" begins
  std::vector<std::optional<std::size_t>> offsets;  // of each object in use
  std::string_view root;                            // the catalog's reference ("1 0 R")
  std::uint64_t info = kNoObject;                   // the document information object, if named
};

base::Result<Table> read_table(const std::string& pdf, const Reader& reader) {
  Table table;
  const std::size_t startxref = pdf.rfind("startxref");
  if (startxref == std::string::npos) return base::fail(malformed("no cross-reference table"));
  const auto xref = Reader::number(pdf.substr(reader.skip_space(startxref + 9), 20));
  if (!xref || *xref >= pdf.size() || pdf.compare(*xref, 4, "xref") != 0)
    return base::fail(malformed("no cross-reference table"));
  table.at = *xref;

  // Subsections "first count", then 20-byte entries.
  std::size_t i = reader.skip_space(*xref + 4);
  while (i < pdf.size() && pdf[i] >= '0' && pdf[i] <= '9') {
    const auto first = Reader::number(std::string_view(pdf).substr(i, 20));
    const std::size_t count_at = reader.skip_space(*reader.skip_object(i));
    const auto count = Reader::number(std::string_view(pdf).substr(count_at, 20));
    if (!first || !count || *first + *count > pdf.size())
      return base::fail(malformed("bad cross-reference table"));
    i = reader.skip_space(*reader.skip_object(count_at));
    if (table.offsets.size() < *first + *count) table.offsets.resize(*first + *count);
    for (std::uint64_t k = 0; k < *count; ++k, i += 20) {
      if (i + 20 > pdf.size()) return base::fail(malformed("bad cross-reference table"));
      if (pdf[i + 17] == 'n') table.offsets[*first + k] = Reader::number(std::string_view(pdf).substr(i, 10));
    }
    i = reader.skip_space(i);
  }
  if (pdf.compare(i, 7, "trailer") != 0) return base::fail(malformed("no trailer"));
  const std::size_t trailer = reader.skip_space(i + 7);
  const auto trailer_end = reader.skip_object(trailer);
  if (!trailer_end) return base::fail(malformed("bad trailer"));
  const auto root = reader.value_of(trailer, *trailer_end, "/Root");
  if (!root || !Reader::reference(*root)) return base::fail(malformed("no document catalog"));
  table.root = *root;
  if (const auto info_ref = reader.value_of(trailer, *trailer_end, "/Info"))
    table.info = Reader::reference(*info_ref).value_or(kNoObject);
  return table;
}

// The extent of one object: from its header to past "endobj", and its dictionary when it has one.
struct Extent {
  std::size_t begin = 0, end = 0, dict = 0, dict_end = 0;
  std::optional<std::string_view> stream;
};

// The objects of the document, found through its table.
class Objects {
 public:
  Objects(const std::string& pdf, const Reader& reader, const Table& table)
      : pdf_(pdf), reader_(reader), table_(table) {}

  // The position after "n 0 obj" of object `n`.
  std::optional<std::size_t> body(std::uint64_t n) const {
    const auto& offsets = table_.offsets;
    if (n >= offsets.size() || !offsets[n] || *offsets[n] >= pdf_.size()) return std::nullopt;
    std::size_t at = *offsets[n];
    for (int token = 0; token < 3; ++token) {
      const auto next = reader_.skip_object(reader_.skip_space(at));
      if (!next) return std::nullopt;
      at = *next;
    }
    return reader_.skip_space(at);
  }

  std::optional<Extent> extent(std::uint64_t n) const {
    const auto start = body(n);
    if (!start) return std::nullopt;
    Extent e;
    e.begin = *table_.offsets[n];
    e.dict = *start;
    const auto body_end = reader_.skip_object(e.dict);
    if (!body_end) return std::nullopt;
    e.dict_end = *body_end;
    std::size_t at = reader_.skip_space(e.dict_end);
    if (pdf_.compare(at, 6, "stream") == 0 && pdf_.compare(e.dict, 2, "<<") == 0) {
      at += 6;
      if (pdf_.compare(at, 2, "\r\n") == 0)
        at += 2;
      else if (at < pdf_.size() && pdf_[at] == '\n')
        ++at;
      const auto length_text = reader_.value_of(e.dict, e.dict_end, "/Length");
      if (!length_text) return std::nullopt;
      std::optional<std::uint64_t> length;
      if (const auto ref = Reader::reference(*length_text)) {
        if (const auto held = body(*ref)) length = Reader::number(std::string_view(pdf_).substr(*held, 20));
      } else {
        length = Reader::number(*length_text);
      }
      if (!length || at + *length > pdf_.size()) return std::nullopt;
      e.stream = std::string_view(pdf_).substr(at, *length);
      at = reader_.skip_space(at + *length);
      if (pdf_.compare(at, 9, "endstream") != 0) return std::nullopt;
      at = reader_.skip_space(at + 9);
    }
    if (pdf_.compare(at, 6, "endobj") != 0) return std::nullopt;
    e.end = at + 6;
    if (e.end < pdf_.size() && pdf_[e.end] == '\n') ++e.end;
    return e;
  }

 private:
  const std::string& pdf_;
  const Reader& reader_;
  const Table& table_;
};

// Where the added objects go: after every object the writer made.
struct Added {
  std::uint64_t forms = 0, states = 0, first_form = 0;
};

// The text drawing whose placeholder picture object `n` is, if it is one.
const RunRecord* placeholder_run(const std::string& pdf, const Reader& reader, const Objects& objects,
                                 std::uint64_t n, std::size_t offset, const GlyphForms& forms, Extent& e) {
  // Only pictures of the placeholders' size can be placeholders; the rest are not read further.
  const std::string_view head = std::string_view(pdf).substr(offset, 512);
  if (head.find("/Image") == std::string_view::npos) return nullptr;
  const auto found = objects.extent(n);
  if (!found || !found->stream) return nullptr;
  e = *found;
  const auto value = [&](std::string_view key) { return reader.value_of(e.dict, e.dict_end, key); };
  if (value("/Subtype") != "/Image" || value("/Width") != std::to_string(GlyphForms::kPlaceholderWidth) ||
      value("/Height") != std::to_string(GlyphForms::kPlaceholderHeight) ||
      value("/ColorSpace") != "/DeviceRGB")
    return nullptr;
  std::optional<std::string> samples;
  if (const auto filter = value("/Filter"); !filter)
    samples = std::string(*e.stream);
  else if (*filter == "/FlateDecode")
    samples = inflate_stream(*e.stream, 64);
  return samples ? forms.run_of_placeholder(*samples) : nullptr;
}

// The document information dropped, and each placeholder picture replaced by its drawing's form; in file
// order.
base::Result<std::vector<Edit>> object_edits(const std::string& pdf, const Reader& reader, const Table& table,
                                             const GlyphForms& forms, const Added& added) {
  const Objects objects(pdf, reader, table);
  std::vector<Edit> edits;
  if (table.info != kNoObject) {
    const auto e = objects.extent(table.info);
    if (!e) return base::fail(malformed("bad document information"));
    edits.push_back({e->begin, e->end, {}});
  }
  if (forms.has_runs()) {
    for (std::uint64_t n = 0; n < table.offsets.size(); ++n) {
      if (!table.offsets[n] || n == table.info) continue;
      Extent e;
      const RunRecord* run = placeholder_run(pdf, reader, objects, n, *table.offsets[n], forms, e);
      if (!run) continue;
      edits.push_back(
          {e.begin, e.end,
           std::to_string(n) + " 0 obj\n" + run_form(*run, added.forms, added.states) + "endobj\n"});
    }
  }
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  return edits;
}

// The objects of `pdf` up to its table with `edits` made, into `out`; gives the new offset of each object
// the table names (none for the dropped information).
base::Result<std::vector<std::optional<std::size_t>>> apply_edits(const std::string& pdf, const Table& table,
                                                                  const std::vector<Edit>& edits,
                                                                  std::string& out) {
  std::vector<std::pair<std::size_t, std::ptrdiff_t>> shifts;  // from an old position on, the offset change
  std::size_t copied = 0;
  std::ptrdiff_t shift = 0;
  for (const Edit& edit : edits) {
    if (edit.begin < copied || edit.end > table.at) return base::fail(malformed("overlapping objects"));
    out.append(pdf, copied, edit.begin - copied);
    out += edit.text;
    shift +=
        static_cast<std::ptrdiff_t>(edit.text.size()) - static_cast<std::ptrdiff_t>(edit.end - edit.begin);
    shifts.emplace_back(edit.end, shift);
    copied = edit.end;
  }
  out.append(pdf, copied, table.at - copied);

  std::vector<std::optional<std::size_t>> offsets(table.offsets.size());
  for (std::uint64_t n = 0; n < offsets.size(); ++n) {
    if (!table.offsets[n] || n == table.info) continue;
    const std::size_t old = *table.offsets[n];
    auto after = std::upper_bound(shifts.begin(), shifts.end(), old,
                                  [](std::size_t at, const auto& s) { return at < s.first; });
    const std::ptrdiff_t moved = after == shifts.begin() ? 0 : std::prev(after)->second;
    offsets[n] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(old) + moved);
  }
  return offsets;
}

// The glyph forms, their names and their shared opacity states, as objects appended to `out`.
void append_forms(const GlyphForms& forms, const Added& added, std::string& out,
                  std::vector<std::optional<std::size_t>>& offsets) {
  const auto add_object = [&](std::uint64_t n, const std::string& body) {
    offsets.resize(std::max<std::size_t>(offsets.size(), n + 1));
    offsets[n] = out.size();
    out += std::to_string(n) + " 0 obj\n";
    out += body;
    out += "endobj\n";
  };
  std::string names = "<< ";
  for (std::size_t k = 0; k < forms.form_count(); ++k)
    names += std::string(GlyphForms::kFormPrefix) + std::to_string(k) + ' ' +
             std::to_string(added.first_form + k) + " 0 R ";
  add_object(added.forms, names + ">>\n");
  add_object(added.states, "<< " + forms.opacity_entries() + ">>\n");
  const std::vector<std::string> bodies = forms.form_objects();
  for (std::size_t k = 0; k < bodies.size(); ++k) add_object(added.first_form + k, bodies[k]);
}

// The new cross-reference table and trailer, at the end of `out`.
void append_table(const Table& table, const std::vector<std::optional<std::size_t>>& offsets,
                  std::string& out) {
  const std::size_t at = out.size();
  out += "xref\n0 " + std::to_string(offsets.size()) + "\n";
  // The dropped information object is the one free entry besides the head of the free list.
  out += xref_entry(table.info != kNoObject ? table.info : 0, 65535, 'f');
  for (std::size_t n = 1; n < offsets.size(); ++n) {
    if (offsets[n])
      out += xref_entry(*offsets[n], 0, 'n');
    else
      out += xref_entry(0, n == table.info ? 1 : 0, 'f');
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size()) + " /Root " + std::string(table.root) +
         " >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
}

}  // namespace

base::Status finish_document(std::string& pdf, const GlyphForms& forms) {
  if (pdf.starts_with(kWrittenHeader)) pdf.replace(0, kDeclaredHeader.size(), kDeclaredHeader);
  blank_repeated_resource_names(pdf);

  const Reader reader(pdf);
  TV_TRY_ASSIGN(table, read_table(pdf, reader));
  const std::uint64_t size = table.offsets.size();
  const Added added{.forms = size, .states = size + 1, .first_form = size + 2};
  TV_TRY_ASSIGN(edits, object_edits(pdf, reader, table, forms, added));

  std::string out;
  out.reserve(pdf.size() + (forms.has_runs() ? forms.form_count() * 300 : 0));
  TV_TRY_ASSIGN(offsets, apply_edits(pdf, table, edits, out));
  if (forms.has_runs()) append_forms(forms, added, out, offsets);
  append_table(table, offsets, out);
  pdf = std::move(out);
  return {};
}

}  // namespace renderer_pdf
