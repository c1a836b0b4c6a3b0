// Power controller: the core supply choice, and sleep.
#include "hal_internal.h"

namespace {
constexpr std::uint32_t kActiveVoltageReadyMs = 1000;
}  // namespace

HAL_StatusTypeDef HAL_PWREx_ConfigSupply(std::uint32_t SupplySource) {
  if ((SupplySource & ~(PWR_CR3_BYPASS | PWR_CR3_LDOEN)) != 0) return HAL_ERROR;

  const std::uint32_t cr3 = PWR->CR3;
  if ((cr3 & PWR_CR3_SCUEN) == 0) {
    // The supply can be chosen once after power-up; it already was.
    return (cr3 & (PWR_CR3_BYPASS | PWR_CR3_LDOEN)) == SupplySource ? HAL_OK : HAL_ERROR;
  }
  // Writing the choice with SCUEN clear fixes it until the next power-up.
  PWR->CR3 = (cr3 & ~PWR_CR3_SUPPLY_CONFIG) | SupplySource;
  return hal::wait_until([] { return (PWR->CSR1 & PWR_CSR1_ACTVOSRDY) != 0; }, kActiveVoltageReadyMs);
}

void HAL_PWR_EnterSLEEPMode(std::uint32_t /*Regulator*/, std::uint8_t SLEEPEntry) {
  // Sleep, not deep sleep: nothing in this firmware ever sets SCB SLEEPDEEP,
  // so the wait-for instructions stop only the core clock.
  if (SLEEPEntry == PWR_SLEEPENTRY_WFE) {
    device::send_event();  // clears a stale event: the first WFE returns at once
    device::wait_for_event();
    device::wait_for_event();
  } else if (SLEEPEntry == PWR_SLEEPENTRY_WFE_NO_EVT_CLEAR) {
    device::wait_for_event();
  } else {
    device::wait_for_interrupt();
  }
}

void HAL_PWR_EnableSEVOnPend(void) { SCB->SCR = SCB->SCR | SCB_SCR_SEVONPEND; }
