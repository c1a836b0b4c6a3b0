#include <unistd.h>

#include <iostream>

#include "instrumentctl.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return instrument::cli::run(argc, argv, {std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1});
}
