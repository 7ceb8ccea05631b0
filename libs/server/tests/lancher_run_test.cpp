/*
 * Runs real python3 scenes through run_python and checks what comes back: the messages on the
 * run's queue, the animation slot, the log events and the files left in the temporary directory.
 * The SceneRun fixture starts each run together with a coroutine that moves messages from the
 * bounded queue into a mutex-guarded Inbox, on which the test thread blocks. The inbox closes only
 * when the queue has ended, so reading everything also waits for the run to let go of its sender.
 * The working directory, the environment and the current runtime belong to the whole process and
 * must be set before a run starts.
 */
#include "server/lancher/launcher.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "eventually.hpp"
#include "server/init.hpp"
#include "server/runtime.hpp"
#include "support/batch_files.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace channel = server::channel;
using server::lancher::BuildProcessMsg;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // a hang fails the test instead of stalling the whole run

// One scene of 10 frames with a single rect. It is well-formed JSON, so when a test writes it and
// still finds the slot empty, a syntax error is not the reason.
constexpr std::string_view kAnimation =
    R"({"scene":{"name":"A","frames":10,"width":320,"height":240,"fill_color":"#ffffff","cues":[5],)"
    R"("children":[1]},"nodes":[{"id":1,"kind":"rect","x":10,"y":10,"width":100,"height":50,"z_level":0,)"
    R"("fill_color":"#ff0000","stroke_color":null,"stroke_width":0,"alpha":1}]})";

// Messages are compared as JSON text. An empty code stands for a run without an exit status: ended
// by a signal, killed, or never started.
std::string done(std::optional<int> code) {
  return BuildProcessMsg{BuildProcessMsg::Done{code}}.to_json();
}
std::string error(std::string text) {
  return BuildProcessMsg{BuildProcessMsg::Error{std::move(text)}}.to_json();
}

// A file that cannot be opened reads as an empty string, which process_gone relies on to see that
// a /proc entry has vanished.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ASSERT_TRUE returns from this helper only; the calling test goes on after a failed write, though
// it is marked as failed.
void write_text(const fs::path& path, std::string_view text) {
  ASSERT_TRUE(base::fs::write_file_atomic(path, text));
}

// Gone, or a zombie nobody has reaped yet: either way no longer running. A SIGKILL takes effect soon
// after it is sent, not at once, hence the short wait.
bool process_gone(const std::string& pid) {
  return base::testing::eventually(2s, [&] {
    const std::string stat = read_text(fs::path("/proc") / pid / "stat");
    // The command name in /proc/PID/stat stands in parentheses and may itself hold spaces or
    // parentheses, so the last ')' is the one that ends it. In "123 (sleep) Z 1" it is at index
    // 10, and the state letter is two further on, at 12.
    const auto close = stat.rfind(')');
    // Empty text means the entry is gone. The npos check must come before substr, since npos + 2
    // would wrap round to a small index.
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  });
}

// What a run sent, kept as it arrives; the test thread waits on it.
class Inbox {
 public:
  // Called on a runtime worker while the test thread may be waiting, hence the lock and the
  // wake-up after each message.
  void push(BuildProcessMsg message) {
    std::scoped_lock lock(mutex_);
    messages_.push_back(std::move(message));
    changed_.notify_all();
  }
  void close() {
    std::scoped_lock lock(mutex_);
    // Set under the same mutex that the waiter holds while it tests its condition, so the wake-up
    // cannot slip in between the test and the sleep.
    closed_ = true;
    changed_.notify_all();
  }
  // Waits until `ready(messages)` holds; the test ends at once when it never does.
  void wait_until(const std::function<bool(const std::vector<BuildProcessMsg>&)>& ready) {
    std::unique_lock lock(mutex_);
    // `ready` is called with mutex_ held, so it must not call back into the inbox. It is also
    // tried before the first sleep, so messages that came earlier count.
    if (!changed_.wait_for(lock, kPatience, [&] { return ready(messages_); })) {
      std::fprintf(stderr, "the scene run did not get there in time\n");
      // A fatal gtest assertion would only return from this function and let the test carry on
      // with a run that is stuck; abort ends the process.
      std::abort();
    }
  }
  // Everything, once the run and its readers have all let go of the queue.
  std::vector<BuildProcessMsg> all() {
    // The predicate reads closed_ without locking because wait_until already holds the mutex when
    // it calls it.
    wait_until([this](const auto&) { return closed_; });
    // The lock was released in between, but nothing is lost: collect pushes no message after it
    // has closed the inbox.
    std::scoped_lock lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BuildProcessMsg> messages_;
  bool closed_ = false;
};

// Both parameters are taken by value so that the coroutine frame owns them: it outlives start(),
// and the shared pointer keeps the inbox alive even if the test has dropped its Run.
net::awaitable<void> collect(channel::BoundedReceiver<BuildProcessMsg> rx, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto receiving = rx.recv();
    auto message = co_await std::move(receiving);
    // An empty result marks the end of the queue, which comes once the last sender is gone and the
    // buffered messages have been taken.
    if (!message) break;
    inbox->push(std::move(*message));
  }
  inbox->close();
}

// Matches a whole output line exactly; the same text arriving as an Error message does not count.
bool has_output(const std::vector<BuildProcessMsg>& messages, std::string_view text) {
  return std::any_of(messages.begin(), messages.end(), [&](const BuildProcessMsg& m) {
    const auto* output = std::get_if<BuildProcessMsg::Output>(&m.value);
    return output && output->text == text;
  });
}

// The lines of each stream, in order, and the messages that follow the last line.
struct Sorted {
  // The two streams are kept apart because the order in which lines of stdout and stderr reach the
  // queue relative to each other is not fixed.
  std::vector<std::string> outputs, errors, after_lines;
};

// Lines come first, the launcher's own messages after them: `tail` of them at the end are not lines.
Sorted sort_messages(const std::vector<BuildProcessMsg>& messages, std::size_t tail) {
  Sorted sorted;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Position alone tells a stderr line from the launcher's own error, as both are Error
    // messages. With 5 messages and a tail of 1, only index 4 goes to after_lines. Adding the tail
    // to i, rather than subtracting it from the size, avoids unsigned wrap-around when fewer
    // messages came than expected.
    if (i + tail >= messages.size()) {
      sorted.after_lines.push_back(messages[i].to_json());
      continue;
    }
    std::visit(base::Overloaded{[&](const BuildProcessMsg::Output& m) { sorted.outputs.push_back(m.text); },
                                [&](const BuildProcessMsg::Error& m) { sorted.errors.push_back(m.text); },
                                [&](const auto&) {
                                  // A message of another kind among the lines is kept with a mark,
                                  // so the comparison fails and shows it instead of losing it.
                                  sorted.after_lines.push_back("(before the end) " + messages[i].to_json());
                                }},
               messages[i].value);
  }
  return sorted;
}

class SceneRun : public ::testing::Test {
 protected:
  // Dropping the handle ends the run, just as a closed session does, so a Run must be kept alive
  // for as long as its scene should go on.
  struct Run {
    std::shared_ptr<Inbox> inbox;
    std::optional<server::lancher::RunHandle> handle;
  };

  void SetUp() override {
    runtime_ = server::runtime::Runtime::build().value();
    // Has to be in place before start() calls run_python, and is cleared again only after the
    // runtime has shut down.
    server::runtime::set_current(runtime_.get());
    fs::create_directories(project_ / "scenes");
    fs::create_directories(tmp_);
    // Python and the launcher put temporary files here, so a test can demand that the directory is
    // empty after a run.
    ASSERT_EQ(::setenv("TMPDIR", tmp_.c_str(), 1), 0);
    // Lets the child interpreter import its modules from the fixtures' pystub directory.
    ASSERT_EQ(::setenv("PYTHONPATH", (test_paths::fixtures() + "/pystub").c_str(), 1), 0);
    // Remembered so that TearDown can leave the project directory before dir_, a member destroyed
    // later, goes away.
    previous_dir_ = fs::current_path();
    fs::current_path(project_);  // the service runs in the project directory
  }
  void TearDown() override {
    runtime_->shutdown();
    server::runtime::set_current(nullptr);
    fs::current_path(previous_dir_);
  }

  // Starts run_python as the WebSocket session would, with a queue of its own that the test drains and
  // the run's handle, which the test holds.
  Run start(std::string scene, std::optional<fs::path> prologue = {}, std::uint32_t fps = 24,
            bool debug = false) {
    // The queue holds 64 messages; a scene that prints more depends on the collector taking them
    // out.
    auto [tx, rx] = channel::bounded<BuildProcessMsg>(64);
    Run run{std::make_shared<Inbox>(), std::nullopt};
    // The collector is started before the run, so the queue is being emptied from the beginning.
    // Nobody awaits it; it finishes by itself when the queue ends.
    net::co_spawn(runtime_->workers(), collect(std::move(rx), run.inbox), net::detached);
    // The sender is moved into the run and no copy stays here. One left behind would keep the
    // queue open, and Inbox::all() would run into its timeout.
    run.handle =
        server::lancher::run_python(std::move(scene), std::move(prologue), fps, debug, std::move(tx), slot_);
    return run;
  }

  std::vector<BuildProcessMsg> run_scene(const std::string& source) {
    write_text(project_ / "scenes/s.py", source);
    // The temporary Run, and with it the handle, lives until the end of the full expression, so
    // the run is not cut short while all() waits.
    return start("scenes/s.py").inbox->all();
  }

  // Keeps only the launcher's own events, so that other parts of the server logging at the same
  // time do not disturb a comparison of the sequence.
  std::vector<base::log::CapturedEvent> launcher_events() const {
    std::vector<base::log::CapturedEvent> events;
    for (auto& event : log_.events())
      if (event.target == "server::lancher") events.push_back(event);
    return events;
  }

  // Members are destroyed in reverse order: the runtime goes first, then the temporary directory,
  // and the log capture last. project_ and tmp_ are built from dir_ and must stay below it.
  base::log::Capture log_{"info"};
  base::fs::TempDirGuard dir_ = base::fs::TempDirGuard::create("tarnivolk-lancher-").value();
  fs::path project_ = dir_.path() / "project";
  fs::path tmp_ = dir_.path() / "tmp";
  fs::path previous_dir_;
  // Shared with each run the fixture starts. It holds no animation at first, so a null result
  // after a run means that the run stored none.
  std::shared_ptr<server::service::AnimationSlot> slot_ = std::make_shared<server::service::AnimationSlot>();
  std::unique_ptr<server::runtime::Runtime> runtime_;
};

TEST_F(SceneRun, RunsAreNumberedFromZeroAndGetTheirCommandLine) {
  const fs::path stub_log = dir_.path() / "argv.jsonl";
  ASSERT_EQ(::setenv("TARNIVOLK_STUB_LOG", stub_log.c_str(), 1), 0);
  write_text(project_ / "prologue.py", "");
  write_text(project_ / "scenes/a.py", "");
  fs::create_directories(project_ / "sub");

  // all() returns only when the first run has ended, so the two runs log their lines in a fixed
  // order.
  EXPECT_EQ(start("scenes/a.py", project_ / "prologue.py", 30, true).inbox->all().back().to_json(), done(0));
  // The detour through "sub/.." and the frame rate 0 must both reach the command line unchanged,
  // neither normalised nor replaced.
  EXPECT_EQ(start("sub/../scenes/a.py", std::nullopt, 0, false).inbox->all().back().to_json(), done(0));

  // Read back from the system, which reports the path with symbolic links resolved; project_ might
  // be spelled differently.
  const std::string cwd = fs::current_path().string();
  const std::string tmp = tmp_.string();
  std::string logged = read_text(stub_log);
  for (std::size_t at = 0; (at = logged.find("\"pid\": ", at)) != std::string::npos;) {
    // Skips the 7 characters of the key, so that only the digits up to the brace are replaced:
    // "pid": 4711} becomes "pid": PID}.
    at += 7;
    const std::size_t end = logged.find('}', at);
    logged.replace(at, end - at, "PID");  // pids differ from run to run
  }
  for (std::size_t at = 0; (at = logged.find("/tarnivolk-run-", at)) != std::string::npos;) {
    const std::size_t end = logged.find('/', at + 1);
    // The slash before the name is kept and the one after it ends the name. The replaced text no
    // longer matches the search, so the loop moves on to the next directory.
    logged.replace(at + 1, end - at - 1, "RUN");  // each run's own directory
  }
  // The flags come first and only when asked for, followed by the scene, the tree file and the
  // frame rate. The number in the tree file's name is that of the run.
  EXPECT_EQ(logged, R"({"argv": ["--prologue", ")" + project_.string() +
                        R"(/prologue.py", "--debug", "scenes/a.py", ")" + tmp +
                        R"(/RUN/tarnivolk_0_tree.json", "30"], "cwd": ")" + cwd + R"(", "pid": PID}
{"argv": ["sub/../scenes/a.py", ")" +
                        tmp + R"(/RUN/tarnivolk_1_tree.json", "0"], "cwd": ")" + cwd +
                        R"(", "pid": PID}
)");
}

TEST_F(SceneRun, StarterProjectBecomesTheCurrentAnimation) {
  for (std::string_view dir : server::PROJECT_DIRS) fs::create_directories(project_ / dir);
  for (const auto& file : server::PROJECT_TEMPLATES) write_text(project_ / file.path, file.contents);
  const auto messages = start("scenes/scene1.tvpy", fs::current_path() / "prologue.py").inbox->all();

  const auto animation = server::service::get_animation(*slot_);
  // When no animation was stored, the first message usually tells why, for instance a parse error,
  // so it is printed with the failure.
  ASSERT_NE(animation, nullptr) << (messages.empty() ? "" : messages.front().to_json());
  EXPECT_EQ(animation->scenes.at(0).scene.cues, std::vector<std::uint32_t>{0});  // cue_at_start
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].to_json(), BuildProcessMsg{server::lancher::tree_summary(*animation)}.to_json());
  EXPECT_EQ(messages[1].to_json(), done(0));
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the run's directory goes with its tree file";

  std::vector<std::string> sequence;
  for (const auto& event : launcher_events()) sequence.push_back(event.message);
  // The order matters: the animation is cached before Done is sent, so a client that reacts to
  // Done finds the new animation in place.
  EXPECT_EQ(sequence, (std::vector<std::string>{"run_python started", "python3 process spawned",
                                                "python3 process exited, draining stdout/stderr",
                                                "stdout/stderr drained", "animation cached",
                                                "sending Done message", "run_python finished"}));
  const auto cached = log_.with_message("animation cached").at(0);
  EXPECT_EQ(cached.field("run_id"), "0");
  EXPECT_EQ(cached.field("frame_count"),
            std::to_string(animation->frame_count(engine::animdef::SceneSelector::sequence())));
  EXPECT_EQ(cached.field("scenes"), "1");
}

TEST_F(SceneRun, MissingPython) {
  const fs::path empty = dir_.path() / "empty-bin";
  fs::create_directories(empty);
  // With only an empty directory on the search path, python3 cannot be found, and the spawn itself
  // fails with ENOENT.
  ASSERT_EQ(::setenv("PATH", empty.c_str(), 1), 0);
  std::vector<std::string> sent;
  for (const auto& message : start("scenes/none.py").inbox->all()) sent.push_back(message.to_json());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      error("Failed to start python3: No such file or directory (os error 2)"),
                      done(std::nullopt)}));
  const auto warning = log_.with_message("failed to spawn python3");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].field("error"), "No such file or directory (os error 2)");
  // A run that never got a process still ends with a Done message for the client, but the log does
  // not call it finished.
  EXPECT_TRUE(log_.with_message("run_python finished").empty());
}

// The length of after_lines also tells sort_messages how many messages at the end belong to the
// launcher.
struct OutcomeCase {
  std::string name;
  std::string scene;  // Python; `sys`, `os` and write_tree are at hand
  std::vector<std::string> outputs, errors, after_lines;
};
// Lets gtest show the case by its name when it prints the parameter, instead of dumping the bytes
// of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

class Outcomes : public SceneRun, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, LinesThenTheEnd) {
  const auto& c = GetParam();
  const auto messages = run_scene("import os, sys\n" + c.scene);
  // A surplus message at the end pushes an expected one out of the tail, where it turns up among
  // the errors or with the "before the end" mark and fails the comparison.
  const Sorted sorted = sort_messages(messages, c.after_lines.size());
  EXPECT_EQ(sorted.outputs, c.outputs);
  EXPECT_EQ(sorted.errors, c.errors);
  EXPECT_EQ(sorted.after_lines, c.after_lines);
  EXPECT_EQ(server::service::get_animation(*slot_), nullptr)
      << "only a successful parse replaces the animation";
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the run's directory goes with its tree file";
}

// The JSON holds neither single quotes nor backslashes, so it can stand in a Python string literal
// without escaping.
const std::string kWriteAnimation = "write_tree('" + std::string(kAnimation) + "')\n";

// A tree file counts only after exit status 0, and a missing one is no error for the client. A
// malformed one gives an error and still Done with 0. Lines end at LF, with one CR before it
// dropped; a lone CR stays, an empty line is sent, and so is a last line without LF. Bytes that
// are not UTF-8 end their own stream, so "after" is lost, while stderr is still read to its end.
INSTANTIATE_TEST_SUITE_P(
    Scenes, Outcomes,
    ::testing::Values(
        OutcomeCase{"exit_0_without_tree_file",
                    "print('one')\nprint('two')\nprint('oops', file=sys.stderr)\n",
                    {"one", "two"},
                    {"oops"},
                    {done(0)}},
        OutcomeCase{
            "exit_1_with_tree_file", kWriteAnimation + "print('bye')\nsys.exit(1)\n", {"bye"}, {}, {done(1)}},
        OutcomeCase{"exit_3", "sys.exit(3)\n", {}, {}, {done(3)}},
        OutcomeCase{
            "ended_by_a_signal", kWriteAnimation + "os.kill(os.getpid(), 9)\n", {}, {}, {done(std::nullopt)}},
        OutcomeCase{"tree_file_not_json",
                    "write_tree('{bad')\n",
                    {},
                    {},
                    {error("failed to parse animation: " +
                           engine::animdef::AnimationDef::from_json("{bad").error().message),
                     done(0)}},
        OutcomeCase{"line_endings",
                    "sys.stdout.buffer.write(b'crlf\\r\\ninner\\rcr\\n\\nlast without lf')\n"
                    "sys.stderr.write('tail')\n",
                    {"crlf", "inner\rcr", "", "last without lf"},
                    {"tail"},
                    {done(0)}},
        OutcomeCase{"invalid_utf8_ends_one_stream",
                    "sys.stdout.buffer.write(b'before\\n\\xff\\xfe\\nafter\\n')\nsys.stdout.flush()\n"
                    "print('err1\\nerr2', file=sys.stderr)\n",
                    {"before"},
                    {"err1", "err2"},
                    {done(0)}}),
    [](const auto& info) { return info.param.name; });

// The tree file lies in a new directory of the run's own, which nobody else may enter and which goes with
// the run.
TEST_F(SceneRun, TreeFileLivesInAPrivateDirectoryOfTheRun) {
  const auto messages = run_scene(
      "import os, stat\n"
      "run_dir = os.path.dirname(OUT)\n"
      "print(oct(stat.S_IMODE(os.stat(run_dir).st_mode)), os.path.basename(OUT), "
      "os.path.dirname(run_dir))\n");
  const Sorted sorted = sort_messages(messages, 1);
  // 0o700 leaves access to the owner alone, and the parent printed last shows that the run's
  // directory was made directly under TMPDIR.
  EXPECT_EQ(sorted.outputs, std::vector<std::string>{"0o700 tarnivolk_0_tree.json " + tmp_.string()});
  EXPECT_EQ(sorted.after_lines, std::vector<std::string>{done(0)});
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(SceneRun, TreeFileIsReadOnlyWhenThisRunWroteIt) {
  // Run 0: a file planted under its name in the temporary directory is never read, nor removed.
  write_text(tmp_ / "tarnivolk_0_tree.json", kAnimation);
  // The planted file lies in tmp_ itself, while the run looks for its tree one level deeper, in
  // its own directory.
  EXPECT_EQ(run_scene("print('no tree')\n").back().to_json(), done(0));
  // Run 1: a symbolic link in its place is not followed.
  write_text(project_ / "elsewhere.json", kAnimation);
  // The link's target is a readable animation, so following the link would fill the slot and fail
  // the null check below.
  EXPECT_EQ(run_scene("import os\nos.symlink('" + (project_ / "elsewhere.json").string() + "', OUT)\n")
                .back()
                .to_json(),
            done(0));

  EXPECT_EQ(server::service::get_animation(*slot_), nullptr);
  const auto warnings = log_.with_message("failed to read tree file");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].field("error"), "No such file or directory (os error 2)");
  // ELOOP is what Linux reports when a file is opened with the order not to follow links and the
  // last part of the path is one.
  EXPECT_EQ(warnings[1].field("error"), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(server::testing::names_in(tmp_), std::set<std::string>{"tarnivolk_0_tree.json"})
      << "the runs' directories are gone, links and all";
  EXPECT_TRUE(fs::exists(project_ / "elsewhere.json")) << "the link's target is left alone";
}

TEST_F(SceneRun, ARunEndsWhileAnotherStillRuns) {
  // The long run starts while the short one's pipes are open: were they inherited, the short run would
  // never see the end of its output.
  write_text(project_ / "scenes/short.py", "import time\nprint('short up', flush=True)\ntime.sleep(0.5)\n");
  write_text(project_ / "scenes/long.py", "import time\nprint('long up', flush=True)\ntime.sleep(30)\n");
  Run short_run = start("scenes/short.py");
  // Seeing the line proves that the first child is up with its pipes open before the second is
  // spawned.
  short_run.inbox->wait_until([](const auto& messages) { return has_output(messages, "short up"); });
  Run long_run = start("scenes/long.py");
  long_run.inbox->wait_until([](const auto& messages) { return has_output(messages, "long up"); });

  // The long scene sleeps for 30 seconds, beyond the 20 that the inbox waits, so an inherited pipe
  // shows as a timeout and not as a late success.
  EXPECT_EQ(short_run.inbox->all().back().to_json(), done(0));
  long_run.handle->stop();
  EXPECT_EQ(long_run.inbox->all().back().to_json(), done(std::nullopt));
}

// The scene starts a grandchild that shares its output pipes, reports it, then `rest` runs.
std::string with_grandchild(std::string_view rest) {
  // Popen without redirection hands the scene's stdout and stderr on to the child. The relative
  // pid file lands in the project directory, where the run works, and CPython closes it at once,
  // so it is complete before `rest` begins.
  return "import subprocess, sys, time\n"
         "child = subprocess.Popen(['sleep', '30'])\n"
         "open('grandchild.pid', 'w').write(str(child.pid))\n" +
         std::string(rest);
}

enum class Kill { signal, session_closed };
// These words also become part of the test names, so they may hold only letters, digits and
// underscores.
void PrintTo(Kill kill, std::ostream* os) {
  *os << (kill == Kill::signal ? "signal" : "session_closed");
}

class KilledRun : public SceneRun, public ::testing::WithParamInterface<Kill> {
 protected:
  void kill(Run& run) {
    if (GetParam() == Kill::signal) {
      EXPECT_TRUE(run.handle->running());
      // The handle stays with the test here, so the run ends through the signal and not because
      // its handle was dropped.
      run.handle->stop();
    } else {
      run.handle.reset();  // the session's end lets go of its handle
    }
  }

  void expect_killed(const std::vector<BuildProcessMsg>& messages, std::string_view last_line) {
    ASSERT_FALSE(messages.empty());
    // The Done message carries no code even if the scene itself had already exited with 0 when the
    // kill came.
    EXPECT_EQ(messages.back().to_json(), done(std::nullopt));
    EXPECT_TRUE(has_output(messages, last_line));
    EXPECT_TRUE(process_gone(read_text(project_ / "grandchild.pid"))) << "orphan left running";
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the run's directory goes with its tree file";
    // The scene wrote its tree file before it was killed, so an empty slot shows that the file was
    // ignored.
    EXPECT_EQ(server::service::get_animation(*slot_), nullptr);
    const auto killed = log_.with_message("kill signal received, terminating process");
    // Exactly one event: letting go of the handle after a stop must not count as a second kill.
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_EQ(killed[0].field("kill_result"), GetParam() == Kill::signal ? "signal" : "closed");
  }
};

TEST_P(KilledRun, WhileTheSceneRuns) {
  write_text(project_ / "scenes/s.py",
             with_grandchild(kWriteAnimation + "print('sleeping', flush=True)\ntime.sleep(30)\n"));
  const auto started = std::chrono::steady_clock::now();
  Run run = start("scenes/s.py");
  // The line is printed after the pid file and the tree file were written, so both exist when the
  // kill comes. The flush is needed because Python buffers output to a pipe.
  run.inbox->wait_until([](const auto& messages) { return has_output(messages, "sleeping"); });
  kill(run);
  expect_killed(run.inbox->all(), "sleeping");
  // Well below the 30 seconds that both the scene and its grandchild sleep, so the run cannot have
  // ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_P(KilledRun, WhileAGrandchildHoldsTheOutputAfterTheExit) {
  // The scene exits right after this line, but the grandchild still holds the write ends of the
  // pipes, so the launcher sees no end of output and stays in its draining phase.
  write_text(project_ / "scenes/s.py", with_grandchild(kWriteAnimation + "print('leaving', flush=True)\n"));
  Run run = start("scenes/s.py");
  run.inbox->wait_until([](const auto& messages) { return has_output(messages, "leaving"); });
  (void)base::testing::eventually(
      10s, [&] { return !log_.with_message("python3 process exited, draining stdout/stderr").empty(); });
  // The kill has to land after the exit and during the draining; without this check the test could
  // pass by killing a scene that is still running.
  ASSERT_FALSE(log_.with_message("python3 process exited, draining stdout/stderr").empty());
  kill(run);
  expect_killed(run.inbox->all(), "leaving");
  // The kill broke the draining off, so the event for its regular end must be missing.
  EXPECT_TRUE(log_.with_message("stdout/stderr drained").empty());
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledRun, ::testing::Values(Kill::signal, Kill::session_closed),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

}  // namespace
