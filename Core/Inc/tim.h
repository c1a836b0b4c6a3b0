// TIM5: the free-running 10 MHz counter of the microsecond delay.
#pragma once

#include "stm32h7xx_hal.h"

extern TIM_HandleTypeDef htim5;

extern "C" void MX_TIM5_Init(void);
