// The C library's hooks: heap growth, standard output on USART1, no input, no files.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "board_fixture.h"
#include "syscalls.h"
#include "sysmem.h"

// The linker script's symbols, as absolute values, for _sbrk to link against.
asm(".globl _estack\n .set _estack, 0x24080000\n .globl _Min_Stack_Size\n .set _Min_Stack_Size, 0x400\n");

namespace {

using board_test::BoardTest;
using sysmem::HeapRegion;

constexpr std::uintptr_t kHeapStart = 0x24005000;  // _end of some image
constexpr std::uintptr_t kLimit = 0x2407FC00;      // _estack - _Min_Stack_Size
constexpr HeapRegion kHeap{kHeapStart, kLimit};

TEST(HeapBreak, FirstRequestReturnsTheStartAndLaterOnesFollowOn) {
  std::uintptr_t brk = 0;
  EXPECT_EQ(sysmem::move_break(brk, kHeap, 0x100), reinterpret_cast<void*>(kHeapStart));
  EXPECT_EQ(sysmem::move_break(brk, kHeap, 0x20), reinterpret_cast<void*>(kHeapStart + 0x100));
  EXPECT_EQ(brk, kHeapStart + 0x120);
}

struct Request {
  const char* name;
  std::uintptr_t brk;
  std::ptrdiff_t incr;
  bool granted;
};

// Requests against a heap whose break stands at brk: the limit is exact, and
// nothing wraps round the address space or shrinks the heap below its start.
const Request kRequests[] = {
    {"EndingExactlyAtTheLimit", kHeapStart, static_cast<std::ptrdiff_t>(kLimit - kHeapStart), true},
    {"OneBytePastTheLimit", kHeapStart, static_cast<std::ptrdiff_t>(kLimit - kHeapStart + 1), false},
    {"AtTheLimitAlready", kLimit, 1, false},
    {"ZeroAtTheLimit", kLimit, 0, true},
    {"ShrinkingBackToTheStart", kHeapStart + 0x40, -0x40, true},
    {"ShrinkingBelowTheStart", kHeapStart + 0x40, -0x41, false},
    {"MostNegative", kHeapStart + 0x40, PTRDIFF_MIN, false},
};

class HeapRequest : public ::testing::TestWithParam<Request> {};

TEST_P(HeapRequest, IsGrantedOnlyWithinTheHeapAndALimitLeavesTheBreak) {
  const Request& r = GetParam();
  std::uintptr_t brk = r.brk;
  void* const old = sysmem::move_break(brk, kHeap, r.incr);
  if (r.granted) {
    EXPECT_EQ(old, reinterpret_cast<void*>(r.brk));
    EXPECT_EQ(brk, r.brk + static_cast<std::uintptr_t>(r.incr));
  } else {
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(brk, r.brk);
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, HeapRequest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeapBreak, AnIncrementThatWouldWrapRoundTheAddressSpaceIsRefused) {
  // A heap at the top of the address space, so that the host's pointer width wraps too.
  constexpr HeapRegion top{UINTPTR_MAX - 0x1000, UINTPTR_MAX - 0x10};
  std::uintptr_t brk = top.start + 0x100;
  EXPECT_EQ(sysmem::move_break(brk, top, PTRDIFF_MAX), nullptr);
  EXPECT_EQ(brk, top.start + 0x100);
}

TEST(Sbrk, ARefusedRequestReturnsMinusOneWithEnomem) {
  errno = 0;
  EXPECT_EQ(_sbrk(PTRDIFF_MAX), reinterpret_cast<void*>(-1));
  EXPECT_EQ(errno, ENOMEM);
}

TEST_F(BoardTest, WriteSendsEveryByteOnUsart1WhateverTheDescriptor) {
  USART1->ISR = USART_ISR_TC;  // host memory keeps TC set: every byte "completes" at once
  char text[] = "abc";
  for (const int fd : {1, 2, 7}) {
    USART1->TDR = 0;
    EXPECT_EQ(_write(fd, text, 3), 3);
    EXPECT_EQ(USART1->TDR, static_cast<std::uint32_t>('c'));  // the last of the three
  }
}

TEST_F(BoardTest, WriteOfNothingLeavesTheUartAlone) {
  USART1->TDR = 0x1234;
  char unused = 'x';
  EXPECT_EQ(_write(1, &unused, 0), 0);
  EXPECT_EQ(USART1->TDR, 0x1234u);
}

TEST_F(BoardTest, WriteToAUartThatNeverCompletesGivesUpAndReportsWhatWentOut) {
  USART1->ISR = 0;  // TC never comes: the USART is not transmitting
  char text[] = "abc";
  EXPECT_EQ(_write(1, text, 3), 0);
}

TEST(Syscalls, EveryDescriptorIsACharacterDeviceWithoutInput) {
  for (const int fd : {0, 1, 2, 5}) {
    struct stat st {};
    EXPECT_EQ(_fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(0x2000)) << "fd " << fd;
  }
  char buffer[4] = {'k', 'e', 'e', 'p'};
  EXPECT_EQ(_read(0, buffer, 4), 0) << "no input source: end of file";
  EXPECT_EQ(std::string(buffer, 4), "keep");
  EXPECT_EQ(_close(1), -1);
  EXPECT_EQ(_lseek(1, 10, 0), 0);
}

}  // namespace
