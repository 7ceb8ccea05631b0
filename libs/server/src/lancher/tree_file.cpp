#include "lancher/tree_file.hpp"

#include "base/process.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace server::lancher {
namespace {

// Far beyond any animation a scene writes; a runaway writer must not exhaust memory.
constexpr std::size_t kMaxTreeBytes = std::size_t{1} << 30;

}  // namespace

base::Result<std::string> read_tree_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO planted under the name must not hang the run.
  base::process::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::fail(base::text::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::text::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return base::fail("not a regular file");
  if (st.st_uid != ::geteuid()) return base::fail("not owned by the current user");
  if (static_cast<std::size_t>(st.st_size) > kMaxTreeBytes) return base::fail("file too large");

  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == data.size()) {
      if (data.size() >= kMaxTreeBytes) return base::fail("file too large");
      data.resize(std::min(kMaxTreeBytes, data.size() + 65536));  // still being written, or grew
    }
    const ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::text::os_error_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  if (!base::text::is_valid_utf8(data)) return base::fail("stream did not contain valid UTF-8");
  return data;
}

void remove_tree_file(const std::filesystem::path& path) {
  ::unlink(path.c_str());  // a failure changes nothing: the read checks what it finds
}

}  // namespace server::lancher
