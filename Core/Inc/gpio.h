// Pins that no peripheral owns: the frame gate PA0 (EXTI0), PB9 and PB14.
#pragma once

extern "C" void MX_GPIO_Init(void);
