#pragma once

// A test fixture whose scratch directory is the current directory while the test runs, with its "tmp"
// folder as TMPDIR, so that what a test leaves in the temporary directory can be checked.

#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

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
    ::setenv("TMPDIR", (scratch_.path() / "tmp").c_str(), 1);
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

 private:
  base::fs::TempDirGuard scratch_{std::filesystem::path()};
  std::filesystem::path previous_;
};

}  // namespace server::testing
