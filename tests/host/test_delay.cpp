// The microsecond wait on a scripted TIM5 counter. The first look-up of each call is
// the write that zeroes the counter; every further one is a read.
#include "app_fixture.h"
#include "delay.h"

namespace apptest {
namespace {

using Delay = Board;

TEST_F(Delay, EndsAtTheFirstReadingOfTenCountsAMicrosecond) {
  struct Case {
    std::uint32_t us;
    std::deque<std::uint32_t> readings;
    std::uint64_t lookups;  // the zeroing write and the reads the wait made
  };
  constexpr std::uint32_t ZEROED = 0;
  const Case cases[] = {
      {0, {ZEROED, 50}, 1},
      {1, {ZEROED, 9, 10, 11}, 3},
      {3, {ZEROED, 29, 30, 31}, 3},
      {3, {ZEROED, 0, 12, 29, 1000}, 5},
      {429496729, {ZEROED, 4294967289u, 4294967290u, 7}, 3},
      // Beyond the counter's range: clamped, so the wait still ends.
      {0xFFFFFFFFu, {ZEROED, 4294967290u, 7}, 2},
  };
  for (const auto& c : cases) {
    hw().tim5_script = c.readings;
    hw().tim5_lookups = 0;
    Delay_us(c.us);
    EXPECT_EQ(hw().tim5_lookups, c.lookups) << c.us;
    EXPECT_EQ(hw().tim5_script.size(), c.readings.size() - c.lookups) << c.us;
  }
}

// A phase timed from a reading of the free-running counter lasts its counts across the
// counter's wrap too. Only a host test shows this: on the board every one-wire exchange
// begins with a reset whose Delay_us zeroes the counter, so no slot comes near the wrap.
TEST_F(Delay, UntilCountsFromItsStartAcrossTheWrap) {
  struct Case {
    std::uint32_t since, counts;
    std::deque<std::uint32_t> readings;
    std::uint64_t lookups;  // the reads the wait made
  };
  const Case cases[] = {
      {100, 20, {105, 119, 120, 121}, 3},
      {0xFFFFFFF0u, 0x20, {0xFFFFFFFFu, 0x0000000Eu, 0x0000000Fu, 0x00000010u, 0x00000011u}, 4},
  };
  for (const auto& c : cases) {
    hw().tim5_script = c.readings;
    hw().tim5_lookups = 0;
    Delay_Until(c.since, c.counts);
    EXPECT_EQ(hw().tim5_lookups, c.lookups) << std::hex << c.since;
  }
}

TEST_F(Delay, ZeroesTheCounterOnEveryCall) {
  htim5.Instance->CNT = 777;
  Delay_us(0);
  EXPECT_EQ(htim5.Instance->CNT, 0u);
  EXPECT_EQ(hw().tim5_lookups, 1u) << "zeroed, and not read";
}

TEST_F(Delay, TwoWaitsOfSixtyLastAtLeast120us) {
  Delay_Init();
  EXPECT_NE(TIM5->CR1 & TIM_CR1_CEN, 0u);
  const std::uint64_t t0 = hw().now_ns();
  Delay_us(60);
  Delay_us(60);
  const std::uint64_t took = hw().now_ns() - t0;
  EXPECT_GE(took, 120 * host::NS_PER_US);
  EXPECT_LT(took, 121 * host::NS_PER_US);
}

}  // namespace
}  // namespace apptest
