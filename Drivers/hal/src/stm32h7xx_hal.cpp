// Start-up of the vendor layer and the millisecond tick.
#include "stm32h7xx_hal.h"

#include "hal_internal.h"

namespace {

constexpr std::uint32_t kTickHz = 1000;
constexpr std::uint32_t kTickPriority = (1u << NVIC_PRIO_BITS) - 1;  // lowest: every device interrupt pre-empts it

// Written only by SysTick_Handler (through HAL_IncTick); read everywhere.
volatile std::uint32_t tick_count = 0;
std::uint32_t tick_irq_priority = kTickPriority;

}  // namespace

namespace hal {
std::uint32_t tick_priority() noexcept { return tick_irq_priority; }
}  // namespace hal

HAL_StatusTypeDef HAL_Init(void) {
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  hal::update_core_clocks();
  if (HAL_InitTick(kTickPriority) != HAL_OK) return HAL_ERROR;
  HAL_MspInit();
  return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit(void) {}

HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority) {
  if (TickPriority >= (1u << NVIC_PRIO_BITS)) return HAL_ERROR;
  const std::uint32_t reload = SystemCoreClock / kTickHz;
  if (reload == 0 || reload - 1 > SysTick_LOAD_RELOAD) return HAL_ERROR;

  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0);
  tick_irq_priority = TickPriority;
  SysTick->LOAD = reload - 1;
  SysTick->VAL = 0;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
  return HAL_OK;
}

void HAL_IncTick(void) { tick_count = tick_count + 1; }

std::uint32_t HAL_GetTick(void) { return tick_count; }

void HAL_Delay(std::uint32_t Delay) {
  const std::uint32_t start = HAL_GetTick();
  // One tick more than asked: the first tick may come at once, so the wait is
  // never shorter than Delay milliseconds.
  const std::uint32_t wait = Delay < HAL_MAX_DELAY ? Delay + 1 : Delay;
  // Only an interrupt (the tick, at the latest) can end the wait: sleep until one comes.
  while (HAL_GetTick() - start < wait) device::wait_for_interrupt();
}
