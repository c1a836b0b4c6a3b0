// The DMA1 controller and the interrupt of the sensor link's receive stream.
#pragma once

extern "C" void MX_DMA_Init(void);
