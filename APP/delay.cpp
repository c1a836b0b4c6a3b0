#include "delay.h"

#include "board_handles.h"

namespace {
constexpr std::uint32_t COUNTS_PER_US = DELAY_COUNTS_PER_US;  // 240 MHz timer clock / (prescaler 23 + 1)
}

void Delay_Init() { (void)HAL_TIM_Base_Start(&htim5); }

void Delay_us(std::uint32_t us) {
  if (us > DELAY_US_MAX) us = DELAY_US_MAX;  // beyond this the counter wraps before the wait could end
  // TIM5 is the instance behind htim5; reading it afresh on every pass is what the wait measures.
  TIM5->CNT = 0;
  std::uint32_t elapsed_us = 0;
  while (elapsed_us < us) {
    const std::uint32_t Time_Now = TIM5->CNT;
    elapsed_us = Time_Now / COUNTS_PER_US;
  }
}

std::uint32_t Delay_Counter() { return TIM5->CNT; }

void Delay_Until(std::uint32_t since, std::uint32_t counts) {
  while (TIM5->CNT - since < counts) {
  }  // unsigned difference: right across the counter's wrap
}
