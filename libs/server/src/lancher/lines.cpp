/*
 * Turns stream chunks into lines, using one buffer and two offsets. Feed bytes, drain next_line
 * until it gives nothing, and call finish last: it returns everything left as one piece, line
 * feeds included.
 */
#include "lancher/lines.hpp"

namespace server::lancher {

void LineSplitter::feed(std::string_view bytes) {
  // Drop consumed lines before growing, so the buffer holds at most one partial line plus a read.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    scanned_ = start_ = 0;
  } else if (start_ > 4096 && start_ * 2 > buffer_.size()) {
    // Moving the tail only when it is the smaller part keeps the copying cheap.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineSplitter::next_line() {
  const std::size_t lf = buffer_.find('\n', scanned_);
  if (lf == std::string::npos) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::size_t end = lf;
  // For an empty line end equals start_, and end - 1 would lie outside the line.
  if (end > start_ && buffer_[end - 1] == '\r') --end;
  std::string line = buffer_.substr(start_, end - start_);
  start_ = scanned_ = lf + 1;
  return line;
}

std::optional<std::string> LineSplitter::finish() {
  if (start_ >= buffer_.size()) return std::nullopt;
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = scanned_ = 0;
  return rest;
}

}  // namespace server::lancher
