// The host-link fuzz target, shared by the libFuzzer build and the corpus replay.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzOutcome {
  bool ran = false;                      // false for an empty input
  std::size_t replies_during_input = 0;  // transfers to the host while the input came
  int identity_attempts = 0;             // requests until the identity reply came; 0: none came
};

// One input: fresh start-up, the bytes on the host link, then identity requests.
FuzzOutcome run_host_link_input(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
