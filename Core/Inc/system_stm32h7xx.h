// The reset-time clock set-up and the clock globals (SystemCoreClock,
// SystemD2Clock and D1CorePrescTable are declared with the vendor layer).
#pragma once

extern "C" {

// Back to the reset clock tree (HSI, every divider 1), called by the reset
// handler before the C runtime exists: uses no initialised or zeroed data.
void SystemInit(void);

// Recomputes SystemCoreClock and SystemD2Clock from the clock registers.
void SystemCoreClockUpdate(void);

}  // extern "C"
