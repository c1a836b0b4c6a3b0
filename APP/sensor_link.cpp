#include "sensor_link.h"

#include <cstddef>

#include "board_handles.h"
#include "health_counters.h"
#include "sensor_gate.h"

std::array<SensorRxBuffer, 2> USART2_RX_Buffer;
static_assert(offsetof(SensorRxBuffer, values) == SENSOR_FRAME_SKIP, "values where the frame has them");
static_assert(sizeof(SensorRxBuffer) == SENSOR_FRAME_BYTES + (PIXEL_COUNT - SENSOR_FRAME_VALUES) * 2);
volatile std::uint32_t Receive_Data_Count;
std::uint32_t Last_Receive_Data_Count;

namespace {

// Written by the frame-completion interrupt only (and at start-up).
struct SensorLinkState {
  volatile std::uint8_t filling;  // the buffer the DMA is armed for
  volatile std::uint8_t newest;   // the buffer the last completion handed over
};
SensorLinkState reception;

// Always into the buffer that is not the newest frame: the loop may be reading that.
HAL_StatusTypeDef start_reception() {
  auto* buffer = reinterpret_cast<std::uint8_t*>(&USART2_RX_Buffer[reception.filling]);
  return HAL_UART_Receive_DMA(&huart2, buffer, SENSOR_FRAME_BYTES);
}

// From the interrupts: refused while the loop holds the handle's lock for an
// integration-time command; Sensor_Command_End and the next pass arm it then.
void restart_reception_from_interrupt() {
  if (start_reception() != HAL_OK) Health_Count(health_counters.sensor_rearms_refused);
}

}  // namespace

const std::array<std::uint16_t, PIXEL_COUNT>& Receive_Data_Buffer() { return USART2_RX_Buffer[reception.newest].values; }

void Communication_Init() {
  sensor_gate_close();
  (void)start_reception();
  sensor_gate_arm();
}

void Sensor_Command_Begin() { sensor_gate_command_begin(); }

void Sensor_Command_End() {
  sensor_gate_command_end();
  sensor_link::keep_reception_armed();
}

namespace sensor_link {

void reset() {
  USART2_RX_Buffer = {};
  reception.filling = 0;
  reception.newest = 1;  // all zero, as the frame before the first one
  Receive_Data_Count = 0;
  Last_Receive_Data_Count = 0;
}

// A reception that is idle had its re-arm refused (the loop held the handle's lock
// for an integration-time command) or its re-arm after a DMA error refused.
void keep_reception_armed() {
  if (sensor_gate_armed() && huart2.RxState == HAL_UART_STATE_READY) {
    Health_Count(health_counters.sensor_link_restarts);
    (void)start_reception();
  }
}

// The filled buffer becomes the newest frame and the next frame goes into the other
// one; the frame is not copied here, so the interrupt stays short (it shares its
// priority with the host byte's). The count moves after the hand-over, and the
// buffer handed over before is filled again only after it has moved.
void on_frame_complete() {
  sensor_gate_frame_complete();
  const std::uint8_t filled = reception.filling;
  reception.newest = filled;
  reception.filling = filled ^ 1u;
  std::atomic_signal_fence(std::memory_order_release);
  Receive_Data_Count = Receive_Data_Count + 1;
  restart_reception_from_interrupt();
}

// Errors that leave the reception running (parity, framing, noise) find it busy and
// change nothing; one that ended it tore its frame.
void on_reception_error() {
  if (!sensor_gate_armed() || huart2.RxState != HAL_UART_STATE_READY) return;
  sensor_gate_reception_failed();
  Health_Count(health_counters.sensor_frames_torn);
  restart_reception_from_interrupt();
}

void on_gate_edge() {
  if (sensor_gate_edge() == SensorGateEdge::RestartFrame) {
    Health_Count(health_counters.sensor_frames_torn);
    (void)HAL_UART_AbortReceive(&huart2);
    restart_reception_from_interrupt();
  }
}

}  // namespace sensor_link
