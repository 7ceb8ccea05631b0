#include "server/service/watcher.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/inotify.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace server::service {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;

constexpr std::string_view kTarget = "server::service::watcher";

// Only what can lead to an announcement; IN_IGNORED arrives regardless and tells that a watch is gone.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

bool is_real_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// `root` and `path` compared component by component, "." and the empty trailing component left out, so
// "/p/./a" lies under "/p/" but "/project-old/a" does not lie under "/project".
std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
  auto significant = [](const fs::path& part) { return !part.empty() && part != "."; };
  auto p = path.begin();
  for (const fs::path& part : root) {
    if (!significant(part)) continue;
    while (p != path.end() && !significant(*p)) ++p;
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p)
    if (significant(*p)) rest /= *p;
  if (rest.empty()) return std::nullopt;
  return rest;
}

// One inotify instance with a watch on every directory of the project. inotify is not recursive: each
// directory that appears gets its own watch.
class Inotify {
 public:
  Inotify(int fd, WalkHook on_walk) : fd_(fd), on_walk_(std::move(on_walk)) {}
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;
  ~Inotify() {
    if (owned_) ::close(fd_);
  }

  // Hands the descriptor to its reader, which closes it from then on.
  [[nodiscard]] int release() {
    owned_ = false;
    return fd_;
  }

  // Watches `dir`; fails with the system's text.
  base::Status watch(const fs::path& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
    if (wd < 0) return base::fail(base::text::os_error_text(errno));
    // A directory renamed within the project keeps its watch: the new path replaces the old.
    dirs_[wd] = dir;
    return {};
  }

  // Watches every directory below `dir` (links are not followed). With `found`, collects the other
  // entries on the way: the files made in a new directory before its watch was in place.
  void watch_below(const fs::path& dir, std::vector<fs::path>* found) {
    if (on_walk_) on_walk_(dir);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_real_directory(*it)) {
        watch_tree(it->path(), found);
      } else if (found) {
        found->push_back(it->path());
      }
    }
  }

  void watch_tree(const fs::path& dir, std::vector<fs::path>* found) {
    if (auto watching = watch(dir); !watching) {
      // Gone again already, or out of watches: the rest of the project stays watched.
      if (fs::exists(dir))
        TV_LOG(base::log::Level::warn, kTarget, "failed to watch directory",
               base::log::field("directory", base::fs::display(dir)),
               base::log::field("error", watching.error().message));
      return;
    }
    watch_below(dir, found);
  }

  // The events one kernel notification stands for; new directories get their watches here.
  std::vector<WatchEvent> translate(const inotify_event& note, std::string_view name) {
    // The kernel reports both halves of a rename one after the other.
    if (moved_away_ && !((note.mask & IN_MOVED_TO) && note.cookie == moved_away_->first)) settle_moves();
    if (note.mask & IN_IGNORED) {
      dirs_.erase(note.wd);
      return {};
    }
    const auto dir = dirs_.find(note.wd);
    if (dir == dirs_.end() || (note.mask & IN_Q_OVERFLOW)) return {};
    const fs::path path = name.empty() ? dir->second : dir->second / fs::path(name);
    if (note.mask & IN_ISDIR) {
      // Directories themselves are never announced; a new one's files are, a moved-in one's are not.
      std::vector<fs::path> found;
      if (note.mask & IN_MOVED_FROM) moved_away_.emplace(note.cookie, path);
      if (note.mask & IN_MOVED_TO) {
        if (moved_away_ && moved_away_->first == note.cookie) rename_watches(moved_away_->second, path);
        moved_away_.reset();
        watch_tree(path, nullptr);
      }
      if (note.mask & IN_CREATE) watch_tree(path, &found);
      if (found.empty()) return {};
      return {WatchEvent{WatchKind::create, std::move(found)}};
    }
    if (note.mask & IN_CREATE) return {WatchEvent{WatchKind::create, {path}}};
    if (note.mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO))
      return {WatchEvent{WatchKind::modify, {path}}};
    return {};
  }

 private:
  // A directory moved away whose new name did not follow left the project: its watches would report
  // under names that are gone, so they go, and what they still had queued is dropped.
  void settle_moves() {
    if (!moved_away_) return;
    const fs::path dir = std::move(moved_away_->second);
    moved_away_.reset();
    std::erase_if(dirs_, [&](const auto& entry) {
      if (entry.second != dir && !below(entry.second, dir)) return false;
      ::inotify_rm_watch(fd_, entry.first);
      return true;
    });
  }

  // A directory renamed within the project keeps its watches (they follow the inode), so nothing made in
  // it meanwhile is missed; only their names change.
  void rename_watches(const fs::path& from, const fs::path& to) {
    for (auto& [wd, dir] : dirs_) {
      if (dir == from) {
        dir = to;
      } else if (auto rest = below(dir, from)) {
        dir = to / *rest;
      }
    }
  }

  int fd_;
  WalkHook on_walk_;
  bool owned_ = true;
  std::optional<std::pair<std::uint32_t, fs::path>> moved_away_;  // cookie and old name
  std::map<int, fs::path> dirs_;
};

// Announces what the notifications in `bytes`, as one read returned them, stand for.
void announce(std::string_view bytes, Inotify& inotify, const fs::path& root,
              Locked<RecentWrites>& recent_writes, channel::BroadcastSender<std::string>& file_tx) {
  for (std::size_t at = 0; at + sizeof(inotify_event) <= bytes.size();) {
    inotify_event note{};
    std::memcpy(&note, bytes.data() + at, sizeof note);
    const char* name = bytes.data() + at + sizeof note;
    const std::size_t name_room = std::min<std::size_t>(note.len, bytes.size() - at - sizeof note);
    at += sizeof note + note.len;
    for (const WatchEvent& event :
         inotify.translate(note, std::string_view(name, ::strnlen(name, name_room))))
      for (std::string& text : announcements(event, root, recent_writes, std::chrono::steady_clock::now()))
        (void)file_tx.send(std::move(text));  // nobody listening: dropped
  }
}

// Reads the notifications on the runtime's workers; what they stand for (new directories walked, paths
// resolved) is worked out on the blocking pool, one read at a time, so the Inotify has one user at once.
net::awaitable<void> watch_project(std::unique_ptr<Inotify> inotify, fs::path root,
                                   std::shared_ptr<Locked<RecentWrites>> recent_writes,
                                   channel::BroadcastSender<std::string> file_tx) {
  net::posix::stream_descriptor descriptor(co_await net::this_coro::executor, inotify->release());
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t length =
        co_await descriptor.async_read_some(net::buffer(buffer), net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (ec != net::error::operation_aborted)
        TV_LOG(base::log::Level::warn, kTarget, "file watcher stopped",
               base::log::field("error", ec.message()));
      co_return;
    }
    auto announced = runtime::run_blocking([&]() -> base::Status {
      announce(std::string_view(buffer.data(), length), *inotify, root, *recent_writes, file_tx);
      return {};
    });
    if (auto done = co_await std::move(announced); !done)
      TV_LOG(base::log::Level::warn, kTarget, "file notifications lost",
             base::log::field("error", done.error().message));
  }
}

}  // namespace

std::vector<std::string> announcements(const WatchEvent& event, const fs::path& root,
                                       Locked<RecentWrites>& recent_writes,
                                       std::chrono::steady_clock::time_point now) {
  if (event.kind != WatchKind::create && event.kind != WatchKind::modify) return {};
  std::vector<std::string> texts;
  for (const fs::path& reported : event.paths) {
    // Temporary files (saves, exports, of this process or another) come and go; only the file they
    // become is news, and a save's is recorded.
    if (base::fs::is_temp_name(reported.filename().native())) continue;
    std::error_code ec;
    if (fs::is_directory(reported, ec)) continue;
    // Gone already (removed, or the old name of a rename): announced as reported.
    fs::path path = fs::canonical(reported, ec);
    if (ec) path = reported;
    const bool own_write = recent_writes.with([&](RecentWrites& writes) {
      std::erase_if(writes, [&](const auto& entry) { return now - entry.second >= kOwnWriteQuiet; });
      return writes.contains(path);
    });
    if (own_write) continue;
    const auto relative = root.empty() ? std::nullopt : below(path, root);
    texts.push_back(base::fs::display(relative ? *relative : path));
  }
  return texts;
}

net::awaitable<base::Status> start_file_watcher(const AppState& state, WalkHook on_walk) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) co_return base::fail("failed to create file watcher: " + base::text::os_error_text(errno));
  auto inotify = std::make_unique<Inotify>(fd, std::move(on_walk));
  auto walk = runtime::run_blocking([&inotify]() -> base::Result<fs::path> {
    std::error_code ec;
    fs::path root = fs::current_path(ec);
    if (ec) root.clear();
    // Watches name the directories absolutely, so the reported paths are absolute too.
    const fs::path top = root.empty() ? fs::path(".") : root;
    if (auto watching = inotify->watch(top); !watching)
      return base::fail("failed to watch project directory: " + watching.error().message);
    inotify->watch_below(top, nullptr);
    return root;
  });
  auto root = co_await std::move(walk);
  if (!root) co_return base::fail(std::move(root).error());
  net::co_spawn(runtime::current().workers(),
                watch_project(std::move(inotify), std::move(*root), state.recent_writes, state.file_tx),
                net::detached);
  co_return base::Status{};
}

}  // namespace server::service
