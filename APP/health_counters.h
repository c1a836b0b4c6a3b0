// What the firmware counts since start-up, for the host's health request: the
// failures the silent protocol never reports (frames torn, requests that failed,
// bytes dropped, retries), and a few counts of ordinary work to set them against.
//
// Every counter is unsigned 32-bit and wraps. Each has one writer context:
// - interrupt context: the frame gate (EXTI0), the sensor frame's DMA (DMA1
//   Stream 0) and the host byte (USART1) share one pre-emption priority, so none
//   interrupts another's increment; the loop only reads these. They are atomic
//   words, stored with release and read with acquire; an increment is a load, add
//   and store, not a read-modify-write loop: those interrupts share the host byte's
//   time budget.
// - loop context: written by the loop alone (the interpreter, the drivers, the
//   adjustment), read by it when it answers the request.
// Three counts the report carries are kept where they arise and not copied here:
// the uptime (the 1 ms tick), the frames received (Receive_Data_Count) and the host
// bytes the reception queue dropped (HostRxQueue::dropped, USART1 interrupt).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "health_report.h"
#include "shared_word.h"

// Everything here is in namespace health; the counters themselves are health::counters.
namespace health {

struct Counters {
  // --- interrupt context ---
  // EXTI0: a gate edge found part of a frame in and restarted the reception;
  // DMA1 Stream 0: a transfer error ended a reception. The partial frame is dropped.
  std::atomic<std::uint32_t> sensor_frames_torn;
  // DMA1 Stream 0, EXTI0: the vendor layer refused to arm the next reception (an
  // integration-time command held the handle); the loop arms it afterwards.
  std::atomic<std::uint32_t> sensor_rearms_refused;

  // --- loop context ---
  std::uint32_t sensor_link_restarts;        // the loop found the sensor reception idle and armed it
  std::uint32_t host_frames_failed_length;   // declared more than the window holds, or incomplete in a full one
  std::uint32_t host_frames_failed_crc;      // complete, with a CRC that is neither right nor the bypass
  std::uint32_t host_bytes_given_up_quiet;   // unfinished bytes given up after the line's quiet period
  std::uint32_t thermometer_retries;         // a scratchpad read failed (CRC, no answer, all zero) and was repeated
  std::uint32_t thermometer_failures;        // ... and failed again: the reading is NaN
  std::uint32_t exposure_steps;              // adjustment steps that sent a time (each waits 1 s)
  std::uint32_t host_transmissions_aborted;  // transfers stuck for twice the longest frame's line time
};
extern Counters counters;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// The interrupt's count: it is the one writer, so a load and a store suffice.
inline void count(std::atomic<std::uint32_t>& counter) {
  shared_word::store_release(counter, counter.load(std::memory_order_relaxed) + 1);
}
inline void count(std::uint32_t& counter, std::uint32_t n = 1) { counter += n; }

// All counters to 0 (power-up). Loop context, before the interrupts are armed.
void reset();

// The counts kept outside Counters, read by the caller at the moment of the reply.
struct Elsewhere {
  std::uint32_t uptime_ms;
  std::uint32_t sensor_frames_received;
  std::uint32_t host_bytes_dropped;
};

// The health report: the layout header, then every count, most significant byte first.
void encode_report(const Elsewhere& elsewhere, std::span<std::uint8_t, HEALTH_REPORT_BYTES> out);

}  // namespace health
