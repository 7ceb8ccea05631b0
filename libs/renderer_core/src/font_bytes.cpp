/*
 * Turns font bytes into a file name that other libraries can open, backed by a sealed memory file.
 * A call first has FreeType look for a face, then searches the held copies by hash and by content,
 * and only then makes and records a new one. One lock covers the whole call, guarding both the
 * FreeType handle and the table.
 */
#include "font_bytes.hpp"

#include "base/fs.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace renderer_core::resources {
namespace {

// Descriptors left to the rest of the process (sockets, pipes to children, files being written): font
// copies are refused rather than take these.
constexpr rlim_t kSpareDescriptors = 256;

struct HeldCopy {
  std::size_t size = 0;
  int fd = -1;  // never closed: faces opened through its name may be in use anywhere in the process
  std::string name;
};

struct Store {
  std::mutex mutex;
  FT_Library freetype = nullptr;
  // A multimap because different contents can share a hash; the bytes themselves settle a match.
  std::unordered_multimap<std::size_t, HeldCopy> copies;  // by hash of the bytes
};

Store& store() {
  static Store* instance = new Store();  // never destroyed: the copies live as long as the process
  return *instance;
}

bool same_bytes(const HeldCopy& copy, std::string_view bytes) {
  if (copy.size != bytes.size()) return false;
  void* mapped = ::mmap(nullptr, copy.size, PROT_READ, MAP_SHARED, copy.fd, 0);
  if (mapped == MAP_FAILED) return false;
  const bool same = std::memcmp(mapped, bytes.data(), bytes.size()) == 0;
  ::munmap(mapped, copy.size);
  return same;
}

bool holds_a_face(FT_Library freetype, std::string_view bytes) {
  FT_Face face = nullptr;
  // Face index -1 only counts the faces.
  if (FT_New_Memory_Face(freetype, reinterpret_cast<const FT_Byte*>(bytes.data()),
                         static_cast<FT_Long>(bytes.size()), -1, &face) != 0)
    return false;
  const bool any = face->num_faces > 0;
  // The face reads straight from the caller's bytes, so it is released before they can go away.
  FT_Done_Face(face);
  return any;
}

// Judges by the descriptor's number, since the system hands out the lowest free one. With a soft
// limit of 1024, 767 passes (1023), while 768 needs the soft limit raised to the hard one, and is
// refused if that is 1024 too.
bool descriptor_affordable(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;
  const auto needed = static_cast<rlim_t>(fd) + kSpareDescriptors;
  if (limit.rlim_cur == RLIM_INFINITY || needed < limit.rlim_cur) return true;
  if (limit.rlim_max != RLIM_INFINITY && needed >= limit.rlim_max) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

base::Result<int> sealed_copy(std::string_view bytes) {
  const int fd = ::memfd_create("tarnivolk-font", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return base::fail(base::text::os_error_text(errno));
  const auto fail_closing = [fd](int error) {
    ::close(fd);
    return base::fail(base::text::os_error_text(error));
  };
  // Checked after creation because the test needs the actual number; a refusal closes it again and
  // reports the usual "too many open files".
  if (!descriptor_affordable(fd)) return fail_closing(EMFILE);
  if (auto written = base::fs::write_all(fd, bytes); !written) {
    ::close(fd);
    return tl::make_unexpected(std::move(written).error());
  }
  // Sealing has to follow the writing, which the write seal would block. The last seal keeps the
  // set from being changed later.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail_closing(errno);
  return fd;
}

}  // namespace

base::Result<std::optional<std::string>> hold_font_bytes(std::string_view bytes) {
  Store& held = store();
  std::scoped_lock lock(held.mutex);
  if (!held.freetype && FT_Init_FreeType(&held.freetype) != 0) {
    // Left null so that the next call tries to start FreeType again.
    held.freetype = nullptr;
    return base::fail("the font reader could not be started");
  }
  // No face is a success with an empty value, distinct from an error.
  if (!holds_a_face(held.freetype, bytes)) return std::optional<std::string>{};
  const std::size_t hash = std::hash<std::string_view>{}(bytes);
  for (auto [it, end] = held.copies.equal_range(hash); it != end; ++it) {
    if (same_bytes(it->second, bytes)) return std::optional<std::string>{it->second.name};
  }
  auto fd = sealed_copy(bytes);
  if (!fd) return tl::make_unexpected(std::move(fd).error());
  // The name holds only inside this process and while the descriptor stays open; a program it
  // starts does not inherit the descriptor.
  HeldCopy copy{bytes.size(), *fd, "/proc/self/fd/" + std::to_string(*fd)};
  return std::optional<std::string>{held.copies.emplace(hash, std::move(copy))->second.name};
}

}  // namespace renderer_core::resources
