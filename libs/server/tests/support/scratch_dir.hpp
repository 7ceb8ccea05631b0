#pragma once

// A test fixture whose scratch directory is the current directory while the test runs, with its "tmp"
// folder as TMPDIR, so that what a test leaves in the temporary directory can be checked. The working
// directory and every variable set through set_env are put back when the test ends.

#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::testing {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::TempDirGuard::create("tarnivolk-server-test-");
    ASSERT_TRUE(dir);
    scratch_ = std::move(*dir);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(scratch_.path());
    std::filesystem::create_directory("tmp");
    set_env("TMPDIR", (scratch_.path() / "tmp").string());
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    // The next test makes its folder under TMPDIR, which must not be this test's removed one.
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    saved_env_.clear();
  }

  /// Sets an environment variable until the test ends.
  void set_env(const std::string& name, const std::string& value) {
    const char* before = std::getenv(name.c_str());
    saved_env_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  [[nodiscard]] const std::filesystem::path& scratch_path() const { return scratch_.path(); }

 private:
  base::fs::TempDirGuard scratch_{std::filesystem::path()};
  std::filesystem::path previous_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace server::testing
