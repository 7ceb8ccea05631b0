/*
 * Creates a starter project on disk and reports each file in coloured text. run_init makes the
 * root, then the directories of PROJECT_DIRS, then the files of PROJECT_TEMPLATES, awaiting each
 * blocking step before the next. The first failure is printed to stderr and ends the run with 1,
 * leaving in place what was already made. An existing file brings only a warning, so a repeated
 * run fills in what is missing and still returns 0.
 */
#include "server/init.hpp"

#include "base/fs.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "server/runtime.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace server {
namespace {

namespace fs = std::filesystem;

// Written whether or not the stream is a terminal.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kMagenta = "\x1b[95m";
constexpr std::string_view kBlue = "\x1b[94m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kYellow = "\x1b[93m";
constexpr std::string_view kRed = "\x1b[91m";

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Only these two categories carry errno values; a number from another category would be read as an
// unrelated system error, so its own message is used.
std::string error_text(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category())
    return base::text::os_error_text(error.value());
  return error.message();
}

// An existing directory is no error to create_directories, which lets init run inside a project
// that is already there.
base::Status make_directories(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return base::fail(error_text(error));
  return {};
}

// Creates the file exclusively: an entry of any kind at `path` (a dangling symbolic link too) is left
// alone and reported as taken (false), so nothing is overwritten or written outside the project.
base::Result<bool> create_exclusive(const fs::path& path, std::string_view contents) {
  // O_CREAT with O_EXCL makes the check and the creation one step, so nothing can slip in between.
  // The umask narrows 0666: with 022 the file gets 0644.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return base::fail(base::text::os_error_text(errno));
  }
  auto written = base::fs::write_all(fd, contents);
  // close() can report a delayed write error, so it counts as a failure too. It stands first in
  // the condition to run in every case, and an earlier write error is kept over its own.
  if (::close(fd) != 0 && written) written = base::fail(base::text::os_error_text(errno));
  // Only a file made by this call can be removed here, since a taken path has already returned
  // false.
  if (!written) {
    ::unlink(path.c_str());  // no half-written starter file stays behind
    return tl::make_unexpected(std::move(written).error());
  }
  return true;
}

void report_directory(const fs::path& path, const base::Error& error) {
  write(stderr, fmt::format("  {}{}error:{} failed to create directory {}: {}\n", kRed, kBold, kReset,
                            base::fs::display(path), error.message));
}

}  // namespace

boost::asio::awaitable<int> run_init(fs::path directory) {
  write(stdout,
        fmt::format("\n  {}{}Tarni{}\n  {}{}   volk{}\n\n", kBold, kMagenta, kReset, kBold, kBlue, kReset));

  if (auto made = co_await runtime::run_blocking([&] { return make_directories(directory); }); !made) {
    report_directory(directory, made.error());
    co_return 1;
  }
  for (std::string_view name : PROJECT_DIRS) {
    const fs::path path = directory / name;
    if (auto made = co_await runtime::run_blocking([&] { return make_directories(path); }); !made) {
      report_directory(path, made.error());
      co_return 1;
    }
  }

  // Comes after the directories because create_exclusive makes no parent folders.
  for (const ProjectTemplate& entry : PROJECT_TEMPLATES) {
    const fs::path path = directory / entry.path;
    auto created = co_await runtime::run_blocking([&] { return create_exclusive(path, entry.contents); });
    if (!created) {
      write(stderr, fmt::format("  {}{}error:{} failed to create {}: {}\n", kRed, kBold, kReset,
                                base::fs::display(path), created.error().message));
      co_return 1;
    }
    if (*created)
      write(stdout, fmt::format("  {}created{} {}\n", kGreen, kReset, base::fs::display(path)));
    else
      write(stderr, fmt::format("  {}{}warning:{} {} already exists, skipping\n", kYellow, kBold, kReset,
                                base::fs::display(path)));
  }

  // Numbered fields let the bold and reset codes be passed once and used twice.
  write(stdout, fmt::format("\n  {0}{1}initialized{2} project in {0}{3}{2}\n", kBold, kGreen, kReset,
                            base::fs::display(directory)));
  write(stdout, fmt::format("\n  open your project with:\n\n     {}tarnivolk open {}{}\n", kBold,
                            base::fs::display(directory), kReset));
  write(stdout, "\n");
  co_return 0;
}

}  // namespace server
