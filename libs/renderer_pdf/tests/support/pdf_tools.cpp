/*
 * Keeps a PDF in a temporary directory and answers questions about it by running qpdf, pdfinfo,
 * pdfimages and pdftoppm and parsing what they print or write. Constructing a PdfFile writes the
 * bytes and has qpdf check them first. Results are not kept between calls, so each query starts at
 * least one process. qdf supplies the plain-text form that content_lines cuts a page's stream
 * from, and paint_ops interprets that stream with a small operator loop. render goes through a PPM
 * file instead.
 */
#include "support/pdf_tools.hpp"

#include "base/process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

namespace renderer_pdf::testing {

namespace {

// ADD_FAILURE records the problem without leaving the function, so a guard with an empty path is
// returned to give the constructor something to initialise from.
base::fs::TempDirGuard make_dir() {
  auto dir = base::fs::TempDirGuard::create("tarnivolk-pdf-test-");
  if (!dir) ADD_FAILURE() << dir.error().message;
  return dir ? std::move(*dir) : base::fs::TempDirGuard(std::filesystem::path{});
}

// Binary mode keeps every byte as it is. A file that cannot be opened reads as an empty string.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value after "<key>:" on the line that starts with `key`.
std::string field(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The colon belongs to the match, so a key does not match a longer one that begins alike.
    if (line.rfind(key + ":", 0) != 0) continue;
    const auto value = line.find_first_not_of(' ', key.size() + 1);
    return value == std::string::npos ? std::string{} : line.substr(value);
  }
  return {};
}

}  // namespace

// Rows run from the top, three bytes per pixel. In an image 300 wide, (11, 21) starts at (21 × 300
// + 11) × 3 = 18,933. There is no range check, so x and y must lie inside the image.
std::array<int, 3> PageImage::at(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// path_ is built from dir_, so dir_ has to be declared first in the class. The unnamed stream
// closes at the end of its statement, so qpdf sees the whole file.
PdfFile::PdfFile(const std::string& bytes) : dir_(make_dir()), path_(dir_.path() / "doc.pdf") {
  std::ofstream(path_, std::ios::binary) << bytes;
  expect_valid_pdf(path_);
}

void expect_valid_pdf(const std::filesystem::path& pdf) {
  // Exit status 2 for errors, 3 for warnings (duplicated keys, damaged streams): both fail.
  run_tool({"qpdf", "--check", pdf.string()});
}

int PdfFile::page_count() const {
  const std::string pages = field(run_tool({"pdfinfo", path_.string()}), "Pages");
  // Output without a page count gives 0, because stoi would throw on an empty string.
  return pages.empty() ? 0 : std::stoi(pages);
}

std::string PdfFile::version() const {
  return field(run_tool({"pdfinfo", path_.string()}), "PDF version");
}

std::optional<PageBox> PdfFile::media_box(int page) const {
  const std::string n = std::to_string(page);
  const std::string info = run_tool({"pdfinfo", "-box", "-f", n, "-l", n, path_.string()});
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("MediaBox:");
    // With -f and -l pdfinfo puts the page number in front, as in "Page    1 MediaBox: 0.00 0.00
    // 300.00 200.00".
    if (line.rfind("Page", 0) != 0 || at == std::string::npos) continue;
    PageBox box;
    // "MediaBox:" is nine characters long; the numbers after it come in the order left, bottom,
    // right, top.
    std::istringstream(line.substr(at + 9)) >> box.left >> box.bottom >> box.right >> box.top;
    return box;
  }
  return std::nullopt;
}

std::vector<ListedImage> PdfFile::images() const {
  std::istringstream lines(run_tool({"pdfimages", "-list", path_.string()}));
  std::vector<ListedImage> images;
  std::string line;
  std::getline(lines, line);  // heading
  std::getline(lines, line);  // rule
  while (std::getline(lines, line)) {
    // page num type width height color comp bpc enc interp object ID ...
    std::istringstream row(line);
    ListedImage image;
    // Columns of no interest are still read, as text, because the object number is reached only by
    // passing over them. A row that does not fit the pattern is left out.
    std::string num, color, comp, bpc, enc, interp;
    if (row >> image.page >> num >> image.type >> image.width >> image.height >> color >> comp >> bpc >>
        enc >> interp >> image.object)
      images.push_back(image);
  }
  return images;
}

std::string PdfFile::qdf() const {
  const auto out = dir_.path() / "doc.qdf";
  // Streams come out uncompressed and objects stand in the open instead of inside object streams,
  // so the result can be searched as text.
  run_tool({"qpdf", "--qdf", "--object-streams=disable", path_.string(), out.string()});
  return read_all(out);
}

std::vector<std::string> PdfFile::content_lines(int page) const {
  std::istringstream text(qdf());
  const std::string marker = "%% Contents for page " + std::to_string(page);
  std::vector<std::string> lines;
  bool in_page = false, in_stream = false;
  for (std::string line; std::getline(text, line);) {
    // Compares the whole line, so page 1 does not match the marker of page 10.
    if (line == marker) {
      in_page = true;
    } else if (in_page && !in_stream && line == "stream") {
      in_stream = true;
    } else if (in_stream && line == "endstream") {
      // Ends at the first stream after the marker, so the streams of later objects are not mixed
      // in.
      break;
    } else if (in_stream) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<PaintOp> PdfFile::paint_ops(int page) const {
  const std::string file = qdf();
  // "/a0 <<" followed by "/CA x" and "/ca y" lines, as qpdf writes the ExtGState entries.
  const auto opacity_of = [&](const std::string& name, const std::string& key) {
    const auto at = file.find(name + " <<");
    if (at == std::string::npos) return 1.0;
    const auto end = file.find(">>", at);
    const auto value = file.find(key + " ", at);
    // A key that is absent gives npos, the largest value, and one found beyond the closing ">>"
    // belongs to another dictionary. Both fail the comparison and leave the opacity at 1.
    return value < end ? std::stod(file.substr(value + key.size() + 1)) : 1.0;
  };
  // The stream of the form XObject named `name` ("/x6 8 0 R" anywhere), unless it is a transparency
  // group, which composites as one drawing.
  std::map<std::string, std::optional<std::string>> forms;  // by name: each is looked up once
  const auto find_form = [&](const std::string& name) -> std::optional<std::string> {
    std::string number;
    // The name also occurs in content streams, as in "/x6 Do", so the search goes on until a hit
    // is followed by two tokens and "R". The trailing space keeps "/x6" from matching "/x60".
    for (auto ref = file.find(name + " "); ref != std::string::npos && number.empty();
         ref = file.find(name + " ", ref + 1)) {
      std::istringstream tokens(file.substr(ref + name.size(), 32));
      std::string n, generation, r;
      if (tokens >> n >> generation >> r && r == "R") number = n;
    }
    if (number.empty()) return std::nullopt;
    // The leading line break keeps object 8 from matching "18 0 obj".
    const auto object = file.find("\n" + number + " 0 obj\n");
    if (object == std::string::npos) return std::nullopt;
    const auto stream = file.find("\nstream\n", object);
    const auto end = file.find("\nendstream", stream);
    const std::string dict = file.substr(object, stream - object);
    if (stream == std::string::npos || end == std::string::npos ||
        dict.find("/Subtype /Form") == std::string::npos || dict.find("/Group") != std::string::npos)
      return std::nullopt;
    // 8 is the length of "\nstream\n", so the text begins with the first byte of the content.
    return file.substr(stream + 8, end - stream - 8);
  };
  // Failed lookups are stored too. The returned reference stays good while nested forms add
  // entries, since a std::map does not move its elements.
  const auto plain_form = [&](const std::string& name) -> const std::optional<std::string>& {
    const auto found = forms.find(name);
    return found != forms.end() ? found->second : forms.emplace(name, find_form(name)).first->second;
  };
  // Rounds to the nearest integer because the file holds shortened decimals: 0.498039 × 255 is
  // 126.99995, which has to read as 127.
  const auto byte = [](const std::string& v) { return static_cast<int>(std::lround(std::stod(v) * 255)); };
  std::vector<PaintOp> ops;
  PaintOp state;
  // A plain form's content runs with the state of its caller, as a reader draws it.
  const std::function<void(const std::string&, int)> run = [&](const std::string& content, int depth) {
    std::istringstream tokens(content);
    std::vector<std::string> operands;
    for (std::string token; tokens >> token;) {
      const char c = token[0];
      // Names, numbers and array brackets wait as operands; any other token is taken as an
      // operator.
      if (c == '/' || c == '[' || c == ']' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
        operands.push_back(token);
        continue;
      }
      // Operands are counted from the end, where an operator's own arguments stand, and the size
      // checks keep the indexes in range.
      const auto n = operands.size();
      if (token == "rg" && n >= 3) {
        state.fill = {byte(operands[n - 3]), byte(operands[n - 2]), byte(operands[n - 1])};
      } else if (token == "RG" && n >= 3) {
        state.stroke = {byte(operands[n - 3]), byte(operands[n - 2]), byte(operands[n - 1])};
      } else if (token == "gs" && n >= 1) {
        state.fill_opacity = opacity_of(operands[n - 1], "/ca");
        state.stroke_opacity = opacity_of(operands[n - 1], "/CA");
      } else if (token == "w" && n >= 1) {
        state.line_width = std::stod(operands[n - 1]);
      } else if (token == "Do" && n >= 1 && depth < 8 && plain_form(operands[n - 1])) {
        // The depth limit ends the descent if forms refer to each other in a circle. Images,
        // transparency groups and forms at the limit are recorded as a single "Do" below.
        run(*plain_form(operands[n - 1]), depth + 1);
      } else if (token == "f" || token == "f*" || token == "S" || token == "B" || token == "B*" ||
                 token == "Do") {
        // Copies the state as it is now, so later colour or width changes do not alter operators
        // already listed.
        ops.push_back(state);
        ops.back().op = token;
      }
      // Operators not handled above also use up their operands, so none are left over for the next
      // one.
      operands.clear();
    }
  };
  std::string page_content;
  for (const std::string& line : content_lines(page)) page_content += line + "\n";
  run(page_content, 0);
  return ops;
}

PageImage PdfFile::render(int page, int dpi) const {
  const std::string n = std::to_string(page);
  const auto stem = dir_.path() / ("page" + n);
  // -singlefile makes pdftoppm write exactly stem + ".ppm" without adding a page number, so the
  // name is known. At 72 dpi one point becomes one pixel.
  run_tool({"pdftoppm", "-r", std::to_string(dpi), "-f", n, "-l", n, "-singlefile", path_.string(),
            stem.string()});
  // Binary PPM: "P6", width, height, maximum value, one whitespace byte, then the samples.
  const std::string ppm = read_all(stem.string() + ".ppm");
  std::istringstream header(ppm);
  std::string magic;
  int max_value = 0;
  PageImage image;
  header >> magic >> image.width >> image.height >> max_value;
  // Reading the maximum value stops right before the whitespace byte, hence the + 1. If the header
  // cannot be read, tellg returns -1 and the start becomes 0, so the copy stays in range and the
  // checks report the failure.
  const auto start = static_cast<std::size_t>(header.tellg()) + 1;
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(max_value, 255);
  image.rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(start), ppm.end());
  // PageImage::at relies on this size, as it indexes without checking.
  EXPECT_EQ(image.rgb.size(), static_cast<std::size_t>(image.width) * image.height * 3);
  return image;
}

}  // namespace renderer_pdf::testing
