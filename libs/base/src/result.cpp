/*
 * Turns the exception being handled into text. The bare throw raises it again to sort it by type,
 * so call these from within a catch block.
 */
#include "base/result.hpp"

#include <exception>
#include <new>

namespace base {

std::string current_exception_text() {
  return current_exception_message().value_or("unknown exception");
}

std::optional<std::string> current_exception_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text;
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace base
