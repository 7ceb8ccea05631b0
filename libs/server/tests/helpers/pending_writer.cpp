// A process that holds a base::fs::PendingFile, for the tests of what a killed save leaves: makes one for
// the target named by its argument, writes a megabyte, prints the temporary file's path and waits. A line
// "commit" on standard input commits; the end of the input abandons the file.

#include "base/fs.hpp"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pending_writer TARGET\n");
    return 2;
  }
  auto pending = base::fs::PendingFile::create(argv[1]);
  if (!pending) {
    std::fprintf(stderr, "%s\n", pending.error().message.c_str());
    return 1;
  }
  if (!pending->write(std::string(std::size_t{1} << 20, 'x'))) return 1;
  std::printf("%s\n", pending->temp().c_str());
  std::fflush(stdout);
  std::string line;
  if (std::getline(std::cin, line) && line == "commit") return pending->commit() ? 0 : 1;
  return 0;
}
