#pragma once

// The deleter that lets std::unique_ptr own a C library's handle.

namespace base {

/// `std::unique_ptr<cairo_t, base::CDeleter<cairo_destroy>>`: calls `Destroy` on a non-null handle.
template <auto Destroy>
struct CDeleter {
  template <class T>
  void operator()(T* handle) const noexcept {
    if (handle) Destroy(handle);
  }
};

}  // namespace base
