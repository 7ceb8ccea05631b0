#pragma once

// Splits a byte stream into lines as it arrives: a line ends at a line feed, which is dropped together
// with one carriage return directly before it. A carriage return elsewhere stays in the line.

#include <optional>
#include <string>
#include <string_view>

namespace server::lancher {

class LineSplitter {
 public:
  /// Appends bytes read from the stream.
  void feed(std::string_view bytes);
  /// The next complete line, or nothing until more bytes arrive.
  [[nodiscard]] std::optional<std::string> next_line();
  /// At the end of the stream: the rest when it is not empty (a last line without a line feed).
  [[nodiscard]] std::optional<std::string> finish();

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // no line feed in [start_, scanned_): a long line is searched once
};

}  // namespace server::lancher
