// Register state and callback recording shared by the board-support tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "stm32h7xx_hal.h"

namespace board_test {

// The clock registers as SystemClock_Config leaves them: PLL1 from HSE at
// 480 MHz, AHB 240 MHz, every APB 120 MHz.
void set_working_clock_tree();

// Both USARTs report their transmitter and receiver enabled (TEACK, REACK),
// idle and empty (TXE, TC).
void set_usarts_idle();

enum class Event { RxComplete, RxHalf, Error, ExtiLine };

struct Record {
  Event event;
  UART_HandleTypeDef* huart;
  HAL_UART_StateTypeDef rx_state;  // at the time of the callback
  std::uint32_t error_code;
};

// What the vendor layer called back, in order; and what a callback does.
struct Callbacks {
  std::vector<Record> records;
  std::function<void(UART_HandleTypeDef*)> on_rx_complete;
  std::function<void(UART_HandleTypeDef*)> on_error;
};
extern Callbacks callbacks;

// Every register 0, every handle zero-initialised, no callbacks recorded.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

std::uint32_t bus_address(const volatile void* p);

}  // namespace board_test
