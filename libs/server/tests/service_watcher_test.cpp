// The file watcher: which paths it announces, first as a table over a real directory, then with real
// inotify while shells and the file system change a private project directory.

#include "server/service/watcher.hpp"

#include "base/fs.hpp"
#include "eventually.hpp"
#include "player/create.hpp"
#include "server/runtime.hpp"
#include "server/service/router.hpp"
#include "support/batch_files.hpp"
#include "support/drive.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/verb.hpp>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::service::WatchEvent;
using server::service::WatchKind;

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

void write(const fs::path& path, const std::string& text = "x\n") {
  std::ofstream(path) << text;
}

class Announcements : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "sub");
    fs::create_directories(dir_.path() / "project-old");
    write(root_ / "a.txt");
    write(root_ / "sub" / "b.txt");
    write(dir_.path() / "outside.txt");
    write(dir_.path() / "project-old" / "c.txt");
    fs::create_symlink(dir_.path() / "outside.txt", root_ / "link");
  }

  std::vector<std::string> announced(WatchKind kind, std::vector<fs::path> paths, const fs::path& root) {
    return server::service::announcements(WatchEvent{kind, std::move(paths)}, root, recent_, now_);
  }

  base::fs::TempDirGuard dir_ = base::fs::TempDirGuard::create("tarnivolk-watch-").value();
  fs::path base_ = fs::canonical(dir_.path());
  fs::path root_ = base_ / "project";
  server::service::Locked<server::service::RecentWrites> recent_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(Announcements, KeepsCreatedAndChangedFilesRelativeToTheRoot) {
  struct Case {
    const char* what;
    WatchKind kind;
    std::vector<fs::path> paths;
    fs::path root;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"created file", WatchKind::create, {root_ / "a.txt"}, root_, {"a.txt"}},
      {"changed file below", WatchKind::modify, {root_ / "sub" / "b.txt"}, root_, {"sub/b.txt"}},
      {"removal", WatchKind::remove, {root_ / "a.txt"}, root_, {}},
      {"access", WatchKind::access, {root_ / "a.txt"}, root_, {}},
      {"other", WatchKind::other, {root_ / "a.txt"}, root_, {}},
      {"directory", WatchKind::create, {root_ / "sub"}, root_, {}},
      {"rename: old name gone, new name there",
       WatchKind::modify,
       {root_ / "old.txt", root_ / "a.txt"},
       root_,
       {"old.txt", "a.txt"}},
      {"link to a file outside",
       WatchKind::create,
       {root_ / "link"},
       root_,
       {(base_ / "outside.txt").string()}},
      {"sibling sharing the root's name",
       WatchKind::create,
       {base_ / "project-old" / "c.txt"},
       root_,
       {(base_ / "project-old" / "c.txt").string()}},
      {"root with . and a trailing slash",
       WatchKind::create,
       {root_ / "sub" / "b.txt"},
       base_ / "." / "project/",
       {"sub/b.txt"}},
      {"empty root", WatchKind::create, {root_ / "a.txt"}, fs::path(), {(root_ / "a.txt").string()}},
      {"temporary files of any process, and a writer's own beside one",
       WatchKind::create,
       {root_ / ".tv-k3J9x0.mp4", root_ / "sub" / ".tv-000000", root_ / ".tv-k3J9x0.tvpkg.a1B2c3"},
       root_,
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(announced(c.kind, c.paths, c.root), c.expected) << c.what;
}

TEST_F(Announcements, OwnWritesStaySilentForTwoSeconds) {
  const fs::path a = root_ / "a.txt";
  struct Case {
    const char* what;
    std::chrono::steady_clock::duration age;  // of the recorded write; negative: recorded "later"
    bool announced;
  };
  const std::vector<Case> cases{
      {"just saved", 0s, false},    {"saved 1.9 s ago", 1900ms, false},      {"saved 2 s ago", 2s, true},
      {"saved long ago", 1h, true}, {"clock behind the record", -1s, false},
  };
  for (const Case& c : cases) {
    recent_.set({{a, now_ - c.age}});
    EXPECT_EQ(contains(announced(WatchKind::modify, {a}, root_), "a.txt"), c.announced) << c.what;
    // A silenced write stays recorded for the events still to come; an expired one is gone.
    EXPECT_EQ(recent_.get().contains(a), !c.announced) << c.what;
  }

  // Every handled path prunes the whole map, not only its own entry.
  recent_.set({{root_ / "sub" / "b.txt", now_ - 5s}, {root_ / "new.txt", now_}});
  EXPECT_EQ(announced(WatchKind::create, {a}, root_), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(recent_.get(), (server::service::RecentWrites{{root_ / "new.txt", now_}}));
}

// The watcher on a private project directory that is the current directory, with a runtime like the
// service's. Everything announced is read from a subscription taken before the watcher starts.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = server::runtime::Runtime::build().value();
    server::runtime::set_current(runtime_.get());
    fs::create_directories(project_ / ".git");
    write(project_ / ".git" / "HEAD");
    write(project_ / "talk.tvpy");
    previous_dir_ = fs::current_path();
    fs::current_path(project_);
    auto started = server::testing::drive(server::service::start_file_watcher(state_, on_walk_));
    ASSERT_TRUE(started) << started.error().message;
  }
  void TearDown() override {
    runtime_->shutdown();
    server::runtime::set_current(nullptr);
    fs::current_path(previous_dir_);
  }

  static void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

  // What was announced until every one of `wanted` was; gives up after a few seconds.
  std::vector<std::string> until(const std::vector<std::string>& wanted) {
    std::vector<std::string> seen;
    // One announcement at a time: what comes after the last one wanted is left for the next call.
    const auto received_all = [&] {
      for (;;) {
        if (std::all_of(wanted.begin(), wanted.end(), [&](const auto& w) { return contains(seen, w); }))
          return true;
        auto got = changes_.try_recv();
        if (!got) return false;
        if (auto* text = std::get_if<std::string>(&*got)) seen.push_back(*text);
      }
    };
    if (!base::testing::eventually(5s, received_all, 2ms))
      ADD_FAILURE() << "not announced in time; seen " << ::testing::PrintToString(seen);
    return seen;
  }
  // What was announced before a fresh marker file: events arrive in order, so a change that had
  // something to say has said it by then.
  std::vector<std::string> settled() {
    const std::string marker = "marker" + std::to_string(markers_++);
    write(project_ / marker);
    return until({marker});
  }

  base::fs::TempDirGuard dir_ = base::fs::TempDirGuard::create("tarnivolk-watcher-").value();
  fs::path project_ = fs::canonical(dir_.path()) / "project";
  fs::path previous_dir_;
  server::service::AppState state_ = server::service::AppState::create({}, "tok");
  server::channel::BroadcastReceiver<std::string> changes_ = state_.file_tx.subscribe();
  std::unique_ptr<server::runtime::Runtime> runtime_;
  server::service::WalkHook on_walk_;
  int markers_ = 0;
};

TEST_F(Watcher, AnnouncesFilesAShellMakesButNotDirectoriesOrRemovals) {
  shell("mkdir scenes");
  auto seen = settled();
  EXPECT_FALSE(contains(seen, "scenes"));

  // The file follows its directory at once, before the new directory can have its own watch.
  shell("mkdir scenes/deep && echo 'print(1)' > scenes/deep/scene1.tvpy && echo 2 > scenes/scene2.tvpy");
  seen = until({"scenes/deep/scene1.tvpy", "scenes/scene2.tvpy"});
  EXPECT_FALSE(contains(seen, "scenes/deep"));
  (void)settled();

  shell("rm scenes/deep/scene1.tvpy talk.tvpy");
  seen = settled();
  EXPECT_FALSE(contains(seen, "scenes/deep/scene1.tvpy"));
  EXPECT_FALSE(contains(seen, "talk.tvpy"));
}

TEST_F(Watcher, ARenameAnnouncesBothNamesAndHiddenDirectoriesAreWatched) {
  fs::rename("talk.tvpy", "renamed.tvpy");
  (void)until({"talk.tvpy", "renamed.tvpy"});

  // A directory moved within the project is watched under its new name, one moved out not at all.
  fs::create_directories("drafts/old");
  (void)settled();
  fs::rename("drafts", "kept");
  fs::rename(project_ / "kept" / "old", dir_.path() / "gone");
  write(project_ / "kept" / "new.tvpy");
  write(dir_.path() / "gone" / "outside.tvpy");
  auto seen = until({"kept/new.tvpy"});
  for (const auto& later : settled()) seen.push_back(later);
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const auto& text) {
    return text.find("outside.tvpy") != std::string::npos || text.rfind("drafts", 0) == 0;
  })) << ::testing::PrintToString(seen);

  write(project_ / ".git" / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(".cache/new");
  write(project_ / ".cache" / "new" / "entry");
  (void)until({".git/HEAD", ".cache/new/entry"});
}

TEST_F(Watcher, OwnSavesAreSilentUntilTheirTimeIsUp) {
  // Recorded the way the file routes record a save: the canonical directory and the file's name.
  const fs::path saved = fs::canonical(project_) / "talk.tvpy";
  state_.recent_writes->set({{saved, std::chrono::steady_clock::now()}});
  write(saved, "saved by the browser\n");
  EXPECT_FALSE(contains(settled(), "talk.tvpy"));

  // Two seconds on (moved back rather than waited for), an outside editor's change is news again.
  state_.recent_writes->set({{saved, std::chrono::steady_clock::now() - 2s}});
  write(saved, "changed by an editor\n");
  (void)until({"talk.tvpy"});
}

// Saves through the file routes, a link's included, and the files of the export jobs: only the exports'
// final names are news, never a temporary name of the service.
TEST_F(Watcher, TheServicesOwnTemporaryFilesAreNeverAnnounced) {
  namespace http = boost::beast::http;
  fs::create_directories("scenes");
  fs::create_directories("exports");
  fs::create_symlink("../talk.tvpy", "scenes/alias.tvpy");
  (void)settled();
  for (const std::string path : {"talk.tvpy", "scenes/alias.tvpy", "scenes/new.tvpy"}) {
    server::service::Request request(http::verb::put, "/file?token=tok&path=" + path, 11);
    request.body() = "saved by the browser\n";
    request.prepare_payload();
    auto outcome = server::testing::drive(server::service::route(state_, dir_.path(), std::move(request)));
    EXPECT_EQ(std::get<server::service::Response>(outcome).result(), http::status::no_content) << path;
  }
  const std::vector<fs::path> scenes{server::testing::data_file("two_scenes.json")};
  ASSERT_TRUE(player::create::create_package(scenes, 24, "exports/talk.tvpkg"));
  ASSERT_TRUE(base::fs::write_file_atomic("exports/talk.pdf", "%PDF-1.7\n"));

  auto seen = until({"exports/talk.tvpkg", "exports/talk.pdf"});
  for (const auto& later : settled()) seen.push_back(later);
  for (const auto& text : seen) {
    EXPECT_FALSE(base::fs::is_temp_name(fs::path(text).filename().string())) << text;
    EXPECT_TRUE(text.starts_with("exports/") || text.starts_with("marker")) << text;
  }
  EXPECT_EQ(base::fs::read_regular_file("talk.tvpy").value(), "saved by the browser\n");
}

// A walk held up by the disk (a hook that blocks in its place) holds up the blocking thread it runs on,
// never a worker: with the runtime down to one worker, the service still answers meanwhile.
class HeldWalk : public Watcher {
 protected:
  void SetUp() override {
    ASSERT_EQ(::sched_getaffinity(0, sizeof before_, &before_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &before_)) ++cpu;
    CPU_SET(cpu, &one);
    // The runtime sizes its pools by the processors this thread may use.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    on_walk_ = [this](const fs::path& dir) {
      if (dir.filename() != "held") return;
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.wait(lock, [this] { return released_; });
    };
    Watcher::SetUp();
  }
  void TearDown() override {
    release();
    Watcher::TearDown();
    ::sched_setaffinity(0, sizeof before_, &before_);
  }

  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool entered() {
    const std::lock_guard lock(mutex_);
    return entered_;
  }

  cpu_set_t before_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST_F(HeldWalk, TheServiceAnswersWhileANewDirectoryIsWalked) {
  shell("mkdir held && echo 1 > held/scene.tvpy");
  ASSERT_TRUE(base::testing::eventually(20s, [&] { return entered(); }))
      << "the new directory was never walked";

  server::service::Request request(boost::beast::http::verb::get, "/ls?token=tok", 11);
  auto answer = boost::asio::co_spawn(
      runtime_->workers(), server::service::route(state_, dir_.path(), request), boost::asio::use_future);
  ASSERT_TRUE(base::testing::eventually(20s, [&] {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "no answer while the walk was held up";
  const auto outcome = answer.get();
  const auto& listed = std::get<server::service::Response>(outcome);
  EXPECT_EQ(listed.result(), boost::beast::http::status::ok);
  EXPECT_NE(listed.body().find("talk.tvpy"), std::string::npos) << listed.body();

  release();
  (void)until({"held/scene.tvpy"});
}

}  // namespace
