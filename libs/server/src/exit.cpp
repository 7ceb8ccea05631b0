#include "server/exit.hpp"

#include <unistd.h>
#include <cstdio>
#include <iostream>

namespace server {

void exit_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace server
