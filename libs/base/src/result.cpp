#include "base/result.hpp"

#include <exception>
#include <new>

namespace base {

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text;
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace base
