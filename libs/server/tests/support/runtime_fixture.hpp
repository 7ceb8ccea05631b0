#pragma once

#include "server/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace server::testing {

/// A test with the process's runtime built, as server::main builds it, for code that runs blocking jobs.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = server::runtime::Runtime::build().value();
    server::runtime::set_current(runtime_.get());
  }
  void TearDown() override {
    runtime_->shutdown();
    server::runtime::set_current(nullptr);
  }

  std::unique_ptr<server::runtime::Runtime> runtime_;
};

}  // namespace server::testing
