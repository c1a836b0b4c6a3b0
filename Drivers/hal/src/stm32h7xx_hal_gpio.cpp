// GPIO pins and the external interrupt lines behind them.
#include "hal_internal.h"

namespace {

// Fields of the Mode value (see GPIO_MODE_* in the interface).
constexpr std::uint32_t kModeModer = 0x3u;
constexpr std::uint32_t kModeOpenDrain = 1u << 4;
constexpr std::uint32_t kModeExtiInterrupt = 1u << 16;
constexpr std::uint32_t kModeExtiEvent = 1u << 17;
constexpr std::uint32_t kModeRisingEdge = 1u << 20;
constexpr std::uint32_t kModeFallingEdge = 1u << 21;

std::uint32_t port_index(const GPIO_TypeDef* port) {
  return static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(port) - reinterpret_cast<std::uintptr_t>(GPIOA)) /
                                    GPIO_PORT_SPACING);
}

void set_field(volatile std::uint32_t& reg, std::uint32_t pin, std::uint32_t width, std::uint32_t value) {
  const std::uint32_t shift = pin * width;
  const std::uint32_t mask = (1u << width) - 1u;
  device::modify_bits(reg, mask << shift, (value & mask) << shift);
}

void set_flag(volatile std::uint32_t& reg, std::uint32_t bit, bool on) {
  if (on) {
    device::set_bits(reg, bit);
  } else {
    device::clear_bits(reg, bit);
  }
}

void configure_exti_line(std::uint32_t line, std::uint32_t port, std::uint32_t mode) {
  volatile std::uint32_t& exticr = SYSCFG->EXTICR[line / 4];
  set_field(exticr, line % 4, SYSCFG_EXTICR_LINE_BITS, port);
  const std::uint32_t bit = 1u << line;
  // Edges first, then the masks: the line fires only once it is fully set up.
  set_flag(EXTI->RTSR1, bit, (mode & kModeRisingEdge) != 0);
  set_flag(EXTI->FTSR1, bit, (mode & kModeFallingEdge) != 0);
  set_flag(EXTI->C1EMR1, bit, (mode & kModeExtiEvent) != 0);
  set_flag(EXTI->C1IMR1, bit, (mode & kModeExtiInterrupt) != 0);
}

void configure_pin(GPIO_TypeDef* port, std::uint32_t pin, const GPIO_InitTypeDef& init) {
  const std::uint32_t moder = init.Mode & kModeModer;
  if (moder == GPIO_MODER_OUTPUT || moder == GPIO_MODER_ALTERNATE) {
    set_field(port->OSPEEDR, pin, 2, init.Speed);
    set_flag(port->OTYPER, 1u << pin, (init.Mode & kModeOpenDrain) != 0);
  }
  if (moder != GPIO_MODER_ANALOG) set_field(port->PUPDR, pin, 2, init.Pull);
  // The function is chosen before the pin is switched over to it.
  if (moder == GPIO_MODER_ALTERNATE) set_field(port->AFR[pin / 8], pin % 8, 4, init.Alternate);
  set_field(port->MODER, pin, 2, moder);

  if ((init.Mode & (kModeExtiInterrupt | kModeExtiEvent)) != 0) configure_exti_line(pin, port_index(port), init.Mode);
}

}  // namespace

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  if (GPIOx == nullptr || GPIO_Init == nullptr) return;
  for (std::uint32_t pin = 0; pin < GPIO_PIN_COUNT; ++pin) {
    if ((GPIO_Init->Pin & (1u << pin)) != 0) configure_pin(GPIOx, pin, *GPIO_Init);
  }
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin, GPIO_PinState PinState) {
  // BSRR sets (low half) or clears (high half) in one write: no read-modify-write race.
  GPIOx->BSRR = PinState != GPIO_PIN_RESET ? std::uint32_t{GPIO_Pin} : std::uint32_t{GPIO_Pin} << GPIO_BSRR_RESET_SHIFT;
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_EXTI_IRQHandler(std::uint16_t GPIO_Pin) {
  if ((EXTI->C1PR1 & GPIO_Pin) == 0) return;
  EXTI->C1PR1 = GPIO_Pin;  // write 1 to clear, before the callback: an edge during it pends again
  HAL_GPIO_EXTI_Callback(GPIO_Pin);
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(std::uint16_t /*GPIO_Pin*/) {}
