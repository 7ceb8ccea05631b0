#include "support/run_tarnivolk.hpp"

#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <algorithm>
#include <cstring>
#include <string_view>

extern char** environ;

namespace server::testing {

RunResult run_tarnivolk(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        const std::string& log_filter, const Environment& env) {
  RunResult result;
  auto capture = base::fs::TempDirGuard::create("tarnivolk-run-");
  if (!capture) {
    ADD_FAILURE() << capture.error().message;
    return result;
  }
  const std::string out_path = capture->path() / "out";
  const std::string err_path = capture->path() / "err";
  const std::string binary = TARNIVOLK_BINARY_DIR "/libs/server/tarnivolk";

  std::vector<std::string> argv_storage{binary};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Environment settings = env;
  settings.emplace_back("TARNIVOLK_LOG", log_filter);
  std::vector<std::string> env_storage;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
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
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(spawned);
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = base::fs::read_regular_file(out_path).value_or("");
  result.err = base::fs::read_regular_file(err_path).value_or("");
  return result;
}

}  // namespace server::testing
