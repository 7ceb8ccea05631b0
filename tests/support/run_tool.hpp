// Runs a program the tests read their files with (pngcheck, qpdf, pdfinfo, ImageMagick...) and returns what
// it printed; a program that cannot start or ends unsuccessfully fails the test.

#pragma once

#include "base/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace test_support {

inline std::string run_tool(const std::vector<std::string>& argv) {
  base::process::Command command;
  command.argv = argv;
  command.stdin_mode = base::process::Stdio::null;
  auto ran = base::process::run_capture(std::move(command));
  if (!ran) {
    ADD_FAILURE() << argv[0] << ": " << ran.error().message;
    return {};
  }
  EXPECT_TRUE(ran->status.success()) << argv[0] << " " << ran->status.to_string() << ": " << ran->out
                                     << ran->err;
  return ran->out;
}

}  // namespace test_support
