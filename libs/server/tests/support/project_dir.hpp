#pragma once

// A scratch directory laid out as a project for the export jobs: a "scenes" folder, the Python stand-in on
// PYTHONPATH logging every run to "runs.log", and the process's runtime built for the blocking jobs.

#include "support/scratch_dir.hpp"

#include "server/runtime.hpp"
#include "test_paths.hpp"

#include <filesystem>
#include <memory>

namespace server::testing {

class ProjectDirTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories("scenes");
    set_env("PYTHONPATH", test_paths::fixtures() + "/pystub");
    set_env("TARNIVOLK_STUB_LOG", (scratch_path() / "runs.log").string());
    runtime_ = server::runtime::Runtime::build().value();
    server::runtime::set_current(runtime_.get());
  }
  void TearDown() override {
    runtime_->shutdown();
    server::runtime::set_current(nullptr);
    ScratchDirTest::TearDown();
  }

  std::unique_ptr<server::runtime::Runtime> runtime_;
};

}  // namespace server::testing
