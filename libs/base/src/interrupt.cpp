#include "base/interrupt.hpp"

#include "base/fs.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

// glibc 2.36 declares these without C linkage in C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace base::interrupt {
namespace {

struct FileEntry {
  std::filesystem::path path;
};
struct DirectoryEntry {
  std::filesystem::path path;
};
struct ChildEntry {
  int pid;
  int pidfd;
};
using Entry = std::variant<FileEntry, DirectoryEntry, ChildEntry>;

struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 1;               // guarded by mutex
  std::map<std::uint64_t, Entry> entries;  // guarded by mutex; ids grow, so the map is in creation order
  bool finished = false;                   // guarded by mutex
};

// Never destroyed: static destructors may still unregister entries, and the clean-up thread outlives main.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// With the registry held.
std::uint64_t add_entry(Entry entry) {
  Registry& r = registry();
  const std::uint64_t id = r.next_id++;
  r.entries.emplace(id, std::move(entry));
  return id;
}

// How long clean-up waits for killed children to end before removing what they may still be writing.
constexpr auto kChildGrace = std::chrono::seconds(2);

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void wait_for_children(const std::map<std::uint64_t, Entry>& entries) {
  const auto deadline = std::chrono::steady_clock::now() + kChildGrace;
  for (const auto& [id, entry] : entries) {
    const auto* child = std::get_if<ChildEntry>(&entry);
    if (!child) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{child->pidfd, POLLIN, 0};
    while (::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) < 0 && errno == EINTR) {
    }
  }
}

// Runs on the clean-up thread, which is an ordinary thread: everything here may allocate and lock.
void on_signal(int signal) {
  Registry& r = registry();
  r.mutex.lock();
  if (r.finished) {
    r.mutex.unlock();  // the work is done: the command's own status stands
    return;
  }
  // From here on the registry stays locked: no thread creates, renames or starts anything more.
  const char* name = ::sigabbrev_np(signal);
  // A closed standard error leaves nothing to tell.
  (void)fs::write_all(STDERR_FILENO, fmt::format("error: interrupted by SIG{}\n", name ? name : "?"));
  for (const auto& [id, entry] : r.entries) {
    if (const auto* child = std::get_if<ChildEntry>(&entry)) {
      ::pidfd_send_signal(child->pidfd, SIGKILL, nullptr, 0);
      ::kill(-child->pid, SIGKILL);  // grandchildren too; the child is not reaped, so its pid is not reused
    }
  }
  wait_for_children(r.entries);
  // Newest first, so an entry inside a registered directory goes before the directory. Nothing more can
  // be done about a failure now.
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
    if (const auto* file = std::get_if<FileEntry>(&it->second)) {
      ::unlink(file->path.c_str());
    } else if (const auto* dir = std::get_if<DirectoryEntry>(&it->second)) {
      std::error_code ec;
      std::filesystem::remove_all(dir->path, ec);
    }
  }
  ::_exit(128 + signal);
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = interrupt_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
      std::thread([set] {
        for (;;) {
          int signal = 0;
          if (::sigwait(&set, &signal) == 0) on_signal(signal);
        }
      }).detach();
    } catch (const std::system_error&) {
      // Without the thread nobody would take the signals: leave them their default actions.
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  });
}

void guard_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open answers the lowest free number, which is this one; should it not, nothing better is possible.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

void finish() {
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  r.finished = true;
}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Registration::reset() {
  if (id_ == 0) return;
  Hold hold;
  reset(hold);
}

void Registration::reset(Hold&) {
  if (id_ == 0) return;
  registry().entries.erase(std::exchange(id_, 0));
}

Hold::Hold() : lock_(registry().mutex) {}

Hold::~Hold() = default;

Registration Hold::track_file(std::filesystem::path path) {
  return Registration(add_entry(FileEntry{std::move(path)}));
}

Registration Hold::track_directory(std::filesystem::path path) {
  return Registration(add_entry(DirectoryEntry{std::move(path)}));
}

Registration Hold::track_child(int pid, int pidfd) {
  return Registration(add_entry(ChildEntry{pid, pidfd}));
}

}  // namespace base::interrupt
