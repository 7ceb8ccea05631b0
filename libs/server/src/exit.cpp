#include "server/exit.hpp"

#include "base/interrupt.hpp"

#include <unistd.h>
#include <cstdio>
#include <iostream>

namespace server {

void exit_process(int status) {
  base::interrupt::finish();  // the status is decided; an interrupt meanwhile has already ended the process
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace server
