// Shutter outputs: PD1 is shutter 1, PD0 shutter 2, high is open.
#include "Shutter.h"
#include "app_fixture.h"

namespace apptest {
namespace {

using Shutters = Board;

TEST_F(Shutters, StartClosedAsOutputs) {
  Shutter_Init();
  EXPECT_NE(RCC->AHB4ENR & RCC_AHB4ENR_GPIODEN, 0u);
  for (const std::uint16_t pin : {GPIO_PIN_0, GPIO_PIN_1}) {
    EXPECT_TRUE(hw().is_output(GPIOD, pin));
    EXPECT_FALSE(hw().output_latch(GPIOD, pin));
  }
  EXPECT_TRUE(hw().pin_writes.empty()) << "no level is written";
}

TEST_F(Shutters, NumbersMapToPins) {
  Shutter_Init();
  struct Step {
    bool open;
    std::uint8_t shutter;
    bool pd1, pd0;
  };
  const Step steps[] = {
      {true, 1, true, false},   {true, 1, true, false},   {true, 2, true, true},    {false, 2, true, false},
      {false, 2, true, false},  {true, 0, true, false},   {true, 3, true, false},   {true, 255, true, false},
      {false, 0, true, false},  {false, 255, true, false}, {false, 1, false, false},
  };
  for (const auto& s : steps) {
    if (s.open) {
      Shutter_Open(s.shutter);
    } else {
      Shutter_Close(s.shutter);
    }
    EXPECT_EQ(hw().output_latch(GPIOD, GPIO_PIN_1), s.pd1) << (s.open ? "open " : "close ") << int(s.shutter);
    EXPECT_EQ(hw().output_latch(GPIOD, GPIO_PIN_0), s.pd0) << (s.open ? "open " : "close ") << int(s.shutter);
  }
  for (const auto& w : hw().pin_writes) EXPECT_TRUE(w.pins == GPIO_PIN_0 || w.pins == GPIO_PIN_1);
}

}  // namespace
}  // namespace apptest
