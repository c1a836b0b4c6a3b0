// General-purpose timer as a free-running time base.
#include "hal_internal.h"

namespace {

constexpr std::uint32_t kCounterModeBits = TIM_CR1_DIR | TIM_CR1_CMS;
constexpr std::uint32_t kExternalClockBits = TIM_SMCR_SMS | TIM_SMCR_TS | TIM_SMCR_ECE | TIM_SMCR_ETF |
                                             TIM_SMCR_ETPS | TIM_SMCR_ETP;

// Runs a configuration step on a ready handle under its lock.
template <typename Step>
HAL_StatusTypeDef configure(TIM_HandleTypeDef* htim, Step step) {
  if (htim == nullptr || htim->Instance == nullptr) return HAL_ERROR;
  if (!hal::try_lock(*htim)) return HAL_BUSY;
  htim->State = HAL_TIM_STATE_BUSY;
  const HAL_StatusTypeDef status = step(htim->Instance);
  htim->State = HAL_TIM_STATE_READY;
  hal::unlock(*htim);
  return status;
}

}  // namespace

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
  if (htim == nullptr || htim->Instance == nullptr) return HAL_ERROR;
  const TIM_Base_InitTypeDef& in = htim->Init;
  if ((in.CounterMode & ~kCounterModeBits) != 0 || (in.ClockDivision & ~TIM_CR1_CKD) != 0 ||
      (in.AutoReloadPreload & ~TIM_CR1_ARPE) != 0 || in.Prescaler > 0xFFFFu) {
    return HAL_ERROR;
  }
  if (htim->State == HAL_TIM_STATE_RESET) {
    htim->Lock = HAL_UNLOCKED;
    HAL_TIM_Base_MspInit(htim);  // the timer's clock, on the first initialisation only
  }
  htim->State = HAL_TIM_STATE_BUSY;

  TIM_TypeDef* tim = htim->Instance;
  device::modify_bits(tim->CR1, kCounterModeBits | TIM_CR1_CKD | TIM_CR1_ARPE,
                      in.CounterMode | in.ClockDivision | in.AutoReloadPreload);
  tim->ARR = in.Period;
  tim->PSC = in.Prescaler;
  // PSC is buffered: an update event loads it now and clears the counter.
  tim->EGR = TIM_EGR_UG;
  tim->SR = ~TIM_SR_UIF;  // the forced update is no event for anyone (rc_w0: only UIF is cleared)

  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* /*htim*/) {}

HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef* htim) {
  if (htim == nullptr || htim->Instance == nullptr || htim->State != HAL_TIM_STATE_READY) return HAL_ERROR;
  htim->State = HAL_TIM_STATE_BUSY;  // running, until HAL_TIM_Base_Stop
  device::set_bits(htim->Instance->CR1, TIM_CR1_CEN);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef* htim) {
  if (htim == nullptr || htim->Instance == nullptr) return HAL_ERROR;
  device::clear_bits(htim->Instance->CR1, TIM_CR1_CEN);
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* sClockSourceConfig) {
  if (sClockSourceConfig == nullptr) return HAL_ERROR;
  // The internal clock (the APB timer clock) is the only source this board uses.
  if (sClockSourceConfig->ClockSource != TIM_CLOCKSOURCE_INTERNAL) return HAL_ERROR;
  return configure(htim, [](TIM_TypeDef* tim) {
    device::clear_bits(tim->SMCR, kExternalClockBits);  // slave mode off: counts the internal clock
    return HAL_OK;
  });
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig) {
  if (sMasterConfig == nullptr) return HAL_ERROR;
  const TIM_MasterConfigTypeDef cfg = *sMasterConfig;
  // TRGO2 exists on the advanced timers only; a general-purpose timer takes its reset value alone.
  if ((cfg.MasterOutputTrigger & ~TIM_CR2_MMS) != 0 || cfg.MasterOutputTrigger2 != TIM_TRGO2_RESET ||
      (cfg.MasterSlaveMode & ~TIM_SMCR_MSM) != 0) {
    return HAL_ERROR;
  }
  return configure(htim, [cfg](TIM_TypeDef* tim) {
    device::modify_bits(tim->CR2, TIM_CR2_MMS, cfg.MasterOutputTrigger);
    device::modify_bits(tim->SMCR, TIM_SMCR_MSM, cfg.MasterSlaveMode);
    return HAL_OK;
  });
}
