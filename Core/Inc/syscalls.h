// The C library's system-call hooks: standard output goes to USART1, there is
// no input, no file and no process.
#pragma once

#include <sys/stat.h>

extern "C" {
int _write(int fd, char* pBuffer, int size);  // in usart.cpp, beside the UART it writes to
int _read(int file, char* ptr, int len);
int _close(int file);
int _fstat(int file, struct stat* st);
int _lseek(int file, int ptr, int dir);
int _isatty(int file);
}
