// The two shutter outputs on port D (high is open). Shutter 1 is PD1, shutter 2 is PD0.
// Loop context only; each change is one write to the port's set/reset register.
#pragma once

#include <cstdint>

// Clocks port D and makes PD0/PD1 push-pull outputs; writes no level (both start closed).
void Shutter_Init();
// Any shutter number other than 1 or 2 is ignored.
void Shutter_Open(std::uint8_t shutter);
void Shutter_Close(std::uint8_t shutter);
// Whether the shutter's output is driven high (open); false for a number that names no shutter.
bool Shutter_IsOpen(std::uint8_t shutter);
