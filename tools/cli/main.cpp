#include <unistd.h>

#include <iostream>

#include "instrumentctl.h"
#include "interruption.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  instrument::install_interruption_handlers();
  return instrument::cli::run(argc, argv, {std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1});
}
