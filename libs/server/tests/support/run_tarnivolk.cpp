/*
 * Runs the built program as a child process and collects its exit status and output. Starting it
 * sends stdout and stderr to two files in a temporary directory, and the returned object owns both
 * that directory and the process id. Waiting polls for the end and then reads the files. A pid_ of
 * -1 means there is nothing left to kill or reap.
 */
#include "support/run_tarnivolk.hpp"

#include "base/fs.hpp"
#include "eventually.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace server::testing {

std::optional<StartedTarnivolk> start_tarnivolk(const std::vector<std::string>& args,
                                                const std::filesystem::path& cwd,
                                                const std::string& log_filter, const Environment& env) {
  auto capture = base::fs::TempDirGuard::create("tarnivolk-run-");
  if (!capture) {
    ADD_FAILURE() << capture.error().message;
    return std::nullopt;
  }
  const std::string out_path = capture->path() / "out";
  const std::string err_path = capture->path() / "err";
  const std::string binary = test_paths::binary_dir() + "/libs/server/tarnivolk";

  std::vector<std::string> argv_storage{binary};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  // Pointers are taken only once argv_storage is complete, since a later reallocation would leave
  // them dangling.
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Environment settings = env;
  settings.emplace_back("TARNIVOLK_LOG", log_filter);
  std::vector<std::string> env_storage;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    // Inherited variables that settings replaces are left out, so the child does not get the old
    // value beside the new one.
    if (std::none_of(settings.begin(), settings.end(), [&](const auto& s) { return s.first == name; }))
      env_storage.emplace_back(text);
  }
  for (const auto& [name, value] : settings) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so strerror gets that rather than errno.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(spawned);
    return std::nullopt;
  }
  return StartedTarnivolk(pid, std::move(*capture));
}

StartedTarnivolk::~StartedTarnivolk() {
  // Moved-from and already reaped objects stop here; kill with -1 would signal every process the
  // test may signal.
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  // Reaps the killed child so no zombie remains, trying again when a signal interrupts the wait.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

RunResult StartedTarnivolk::wait(std::chrono::milliseconds limit) {
  RunResult result;
  int status = 0;
  int error = 0;
  const bool ended = base::testing::eventually(
      limit,
      [&] {
        // WNOHANG returns 0 while the child runs, which keeps the polling going, as does an
        // interrupted call.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done < 0 && errno != EINTR) error = errno;
        return done == pid_ || error != 0;
      },
      std::chrono::milliseconds(2));
  if (error != 0) {
    ADD_FAILURE() << "waitpid: " << std::strerror(error);
    pid_ = -1;
    return result;
  }
  if (!ended) {
    ADD_FAILURE() << "tarnivolk did not end within " << limit.count() << " ms";
    return result;  // the destructor kills it
  }
  // The child is reaped and its id may be reused, so the destructor must no longer signal it.
  pid_ = -1;
  // An exit with 3 gives 3; death by a signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = base::fs::read_regular_file(capture_.path() / "out").value_or("");
  result.err = base::fs::read_regular_file(capture_.path() / "err").value_or("");
  return result;
}

RunResult run_tarnivolk(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        const std::string& log_filter, const Environment& env) {
  auto started = start_tarnivolk(args, cwd, log_filter, env);
  if (!started) return {};
  return started->wait();
}

}  // namespace server::testing
