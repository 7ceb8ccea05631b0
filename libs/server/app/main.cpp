#include "server/main.hpp"

int main(int argc, char** argv) {
  return server::main(argc, argv);
}
