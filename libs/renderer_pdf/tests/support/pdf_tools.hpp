#pragma once

// A written PDF inspected with independent readers: poppler's tools (pdfinfo, pdfimages, pdftoppm) and
// qpdf. Tests check what a reader sees, never the writer's exact bytes.

#include "base/fs.hpp"
#include "run_tool.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace renderer_pdf::testing {

struct PageBox {
  double left = 0, bottom = 0, right = 0, top = 0;
};

/// One row of `pdfimages -list`.
struct ListedImage {
  int page = 0;
  std::string type;  // "image" or "smask"
  int width = 0, height = 0;
  int object = 0;  // the image's object number: equal for every drawing of one embedded image
};

/// One painting operator of a content stream with the colour and constant opacity in force for it.
struct PaintOp {
  std::string op;             // "f" (fill), "S" (stroke), "B" (fill, then stroke), "Do" (XObject), ...
  std::array<int, 3> fill{};  // the colour operands as bytes (value × 255, rounded)
  double fill_opacity = 1;    // the /ca of the graphics state in force
  std::array<int, 3> stroke{};
  double stroke_opacity = 1;  // its /CA
  double line_width = 1;
};

/// A page rendered by poppler onto white paper: RGB bytes, rows from the top.
struct PageImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  [[nodiscard]] std::array<int, 3> at(int x, int y) const;
};

/// Fails the test unless `qpdf --check` finds the file free of errors and warnings.
void expect_valid_pdf(const std::filesystem::path& pdf);

class PdfFile {
 public:
  /// Writes `bytes` into a fresh temporary directory and checks it with expect_valid_pdf; fails the test
  /// when either is impossible.
  explicit PdfFile(const std::string& bytes);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// "Pages:" of pdfinfo; 0 when pdfinfo rejects the file.
  [[nodiscard]] int page_count() const;
  /// "PDF version:" of pdfinfo.
  [[nodiscard]] std::string version() const;
  /// The media box of a page (1-based), as pdfinfo reads it.
  [[nodiscard]] std::optional<PageBox> media_box(int page) const;
  [[nodiscard]] std::vector<ListedImage> images() const;
  /// The whole file rewritten by qpdf with uncompressed streams, as text; also checks it is well formed.
  [[nodiscard]] std::string qdf() const;
  /// The content stream operators of page `page` (1-based) from the qdf form, one per line.
  [[nodiscard]] std::vector<std::string> content_lines(int page) const;
  /// The painting operators of page `page`, read from its content stream with a small interpreter of the
  /// colour, graphics-state and line-width operators; graphics states are looked up by name anywhere in
  /// the file, which suffices for documents with one resource dictionary. A form that is not a
  /// transparency group is read in place of its "Do", with the state of the stream that draws it.
  [[nodiscard]] std::vector<PaintOp> paint_ops(int page) const;
  /// Page `page` (1-based) rendered at `dpi` (72: one pixel per point).
  [[nodiscard]] PageImage render(int page, int dpi = 72) const;

 private:
  base::fs::TempDirGuard dir_;
  std::filesystem::path path_;
};

using test_support::run_tool;

}  // namespace renderer_pdf::testing
