// System-call hooks of the C library. There are no files and no input; standard
// output is _write in usart.cpp.
#include "syscalls.h"

int _read(int /*file*/, char* /*ptr*/, int /*len*/) {
  // No input source exists on this board: every read is at end of file.
  return 0;
}

int _close(int /*file*/) { return -1; }

int _fstat(int /*file*/, struct stat* st) {
  st->st_mode = S_IFCHR;  // every descriptor is the serial line
  return 0;
}

int _lseek(int /*file*/, int /*ptr*/, int /*dir*/) { return 0; }

int _isatty(int /*file*/) { return 1; }
