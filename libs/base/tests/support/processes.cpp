#include "support/processes.hpp"

#include "eventually.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace base::testing {

bool group_running(int pgid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // not a process, or gone meanwhile
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so read after the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    int parent = 0, group = 0;
    if (!(rest >> state >> parent >> group)) continue;
    if (group == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

bool group_ends_within(int pgid, std::chrono::milliseconds limit) {
  return eventually(limit, [&] { return !group_running(pgid); });
}

}  // namespace base::testing
