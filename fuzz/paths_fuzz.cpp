// The path checks of the file routes, in a small project that is the current directory, next to an
// "outside" directory that links in the project point at. The first byte picks the route; for the
// creating routes the second byte splits the rest into directory and name. Every accepted path is then
// opened (or made) as the route would, and the kernel's own answer for where it landed must lie in the
// project. What a run creates is removed again, and the outside directory never changes.
#include "server/service/files.hpp"

#include "base/fs.hpp"
#include "scratch_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

std::optional<base::fs::TempDirGuard> directory;
std::string project;  // canonical
std::set<std::string> outside_before;

std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    entries.insert(
        entry.path().string() + ":" +
        std::to_string(entry.symlink_status().type() == fs::file_type::regular ? entry.file_size() : 0));
  return entries;
}

bool in_project(const std::string& resolved) {
  return resolved == project || resolved.starts_with(project + "/");
}

std::string fd_path(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Opens as the route does; the file landed where the kernel says, and is removed again when it was new.
void check_open(const fs::path& path, int flags) {
  struct stat before {};
  const bool existed = ::lstat(path.c_str(), &before) == 0;
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  const std::string landed = fd_path(fd);
  ::close(fd);
  if (!in_project(landed)) __builtin_trap();
  if (!existed) ::unlink(path.c_str());
}

void check_mkdir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return;
  std::error_code ec;
  const std::string landed = fs::canonical(path, ec).string();
  ::rmdir(path.c_str());
  if (ec || !in_project(landed)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  directory.emplace(fuzz_support::scratch_directory("tarnivolk-paths-fuzz-"));
  const fs::path root = fs::canonical(directory->path());
  fs::create_directories(root / "outside" / "dir");
  std::ofstream(root / "outside" / "secret.txt") << "secret";
  fs::create_directories(root / "project" / "scenes" / "deep");
  std::ofstream(root / "project" / "scenes" / "s.tvpy") << "print(1)";
  std::ofstream(root / "project" / "tarnivolk.toml") << "fps = 24\n";
  fs::create_directory_symlink("../outside", root / "project" / "out");
  fs::create_directory_symlink(root / "outside" / "dir", root / "project" / "out_abs");
  fs::create_symlink("../outside/secret.txt", root / "project" / "leak.txt");
  fs::create_symlink("../outside/planted", root / "project" / "dangling");
  fs::create_symlink("../../outside/dir/planted", root / "project" / "scenes" / "deep_dangling");
  fs::create_directory_symlink("scenes", root / "project" / "inside");
  fs::create_symlink("loop", root / "project" / "loop");
  fs::current_path(root / "project");
  project = (root / "project").string();
  outside_before = listing(root / "outside");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (server::service::readable_path(rest)) check_open(std::string(rest), O_RDONLY);
      break;
    case 1:
      if (server::service::writable_path(rest)) check_open(std::string(rest), O_WRONLY | O_CREAT);
      break;
    default: {
      const std::size_t split = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]) % rest.size();
      const std::string_view tail = rest.empty() ? rest : rest.substr(1);
      const auto target =
          server::service::new_item_path(tail.substr(0, split), tail.substr(std::min(split, tail.size())));
      if (!target) break;
      // The routes answer "already exists" for any entry there, a dangling link included.
      std::error_code ec;
      if (fs::exists(fs::symlink_status(*target, ec))) break;
      if (data[0] % 4 == 2) {
        check_open(*target, O_WRONLY | O_CREAT | O_TRUNC);
      } else {
        check_mkdir(*target);
      }
    }
  }
  if (listing(fs::path(project).parent_path() / "outside") != outside_before) __builtin_trap();
  return 0;
}
