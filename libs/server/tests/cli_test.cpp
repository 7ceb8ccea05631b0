// The built command: streams and exit statuses of the parser's outcomes.

#include "support/run_tarnivolk.hpp"

#include <gtest/gtest.h>

namespace {

using server::testing::run_tarnivolk;

TEST(Command, WithoutArgumentsPrintsHelpAsAnError) {
  const auto run = run_tarnivolk({});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Run the HTTP server for a project directory"), std::string::npos) << run.err;
}

TEST(Command, HelpGoesToStandardOutput) {
  const auto run = run_tarnivolk({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Initialize a new project directory"), std::string::npos) << run.out;
}

TEST(Command, RefusedValueGoesToStandardErrorAndStartsNothing) {
  const auto run = run_tarnivolk({"render-png", "anim.json", "never-created", "--frames", "1,,2"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("invalid value '1,,2' for '--frames <FRAMES>'"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists("never-created"));
}

TEST(Command, InvalidLogFilterFallsBackAndRuns) {
  const auto run = run_tarnivolk({"--help"}, {}, "info,=trace=");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Usage: tarnivolk"), std::string::npos) << run.out;
}

}  // namespace
