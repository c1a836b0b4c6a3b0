#include "sensor_link.h"

#include <cstddef>

#include "board_handles.h"
#include "health_counters.h"
#include "sensor_gate.h"

std::array<SensorRxBuffer, 2> USART2_RX_Buffer;
static_assert(offsetof(SensorRxBuffer, values) == SENSOR_FRAME_SKIP, "values where the frame has them");
static_assert(sizeof(SensorRxBuffer) == SENSOR_FRAME_BYTES + (PIXEL_COUNT - SENSOR_FRAME_VALUES) * 2);
alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t Receive_Data_Count;
std::uint32_t Last_Receive_Data_Count;

namespace {

// Written by the frame-completion interrupt only (and at start-up, before the
// reception is armed).
struct SensorLinkState {
  std::atomic<std::uint8_t> filling;  // the buffer the DMA is armed for
  std::atomic<std::uint8_t> newest;   // the buffer the last completion handed over
};
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);
constinit SensorLinkState reception{};

// Always into the buffer that is not the newest frame: the loop may be reading that.
HAL_StatusTypeDef start_reception() {
  auto* buffer = reinterpret_cast<std::uint8_t*>(&USART2_RX_Buffer[shared_word::load_acquire(reception.filling)]);
  return HAL_UART_Receive_DMA(&huart2, buffer, SENSOR_FRAME_BYTES);
}

// From the interrupts: refused while the loop holds the handle's lock for an
// integration-time command; Sensor_Command_End and the next pass arm it then.
void restart_reception_from_interrupt() {
  if (start_reception() != HAL_OK) health::count(health::counters.sensor_rearms_refused);
}

}  // namespace

const std::array<std::uint16_t, PIXEL_COUNT>& Receive_Data_Buffer() {
  return USART2_RX_Buffer[shared_word::load_acquire(reception.newest)].values;
}

void Communication_Init() {
  sensor_gate::close();
  (void)start_reception();
  sensor_gate::arm();
}

void Sensor_Command_Begin() { sensor_gate::command_begin(); }

void Sensor_Command_End() {
  sensor_gate::command_end();
  sensor_link::keep_reception_armed();
}

namespace sensor_link {

void reset() {
  USART2_RX_Buffer = {};
  shared_word::store_release(reception.filling, 0);
  shared_word::store_release(reception.newest, 1);  // all zero, as the frame before the first one
  shared_word::store_release(std::atomic_ref(Receive_Data_Count), 0);
  Last_Receive_Data_Count = 0;
}

// A reception that is idle had its re-arm refused (the loop held the handle's lock
// for an integration-time command) or its re-arm after a DMA error refused.
void keep_reception_armed() {
  if (sensor_gate::armed() && huart2.RxState == HAL_UART_STATE_READY) {
    health::count(health::counters.sensor_link_restarts);
    (void)start_reception();
  }
}

// The filled buffer becomes the newest frame and the next frame goes into the other
// one; the frame is not copied here, so the interrupt stays short (it shares its
// priority with the host byte's). The count moves after the hand-over, and the
// buffer handed over before is filled again only after it has moved.
void on_frame_complete() {
  sensor_gate::frame_complete();
  const std::uint8_t filled = reception.filling.load(std::memory_order_relaxed);
  shared_word::store_release(reception.newest, filled);
  shared_word::store_release(reception.filling, filled ^ 1u);
  const std::atomic_ref count(Receive_Data_Count);
  shared_word::store_release(count, count.load(std::memory_order_relaxed) + 1);  // the one writer
  restart_reception_from_interrupt();
}

// Errors that leave the reception running (parity, framing, noise) find it busy and
// change nothing; one that ended it tore its frame.
void on_reception_error() {
  if (!sensor_gate::armed() || huart2.RxState != HAL_UART_STATE_READY) return;
  sensor_gate::reception_failed();
  health::count(health::counters.sensor_frames_torn);
  restart_reception_from_interrupt();
}

void on_gate_edge() {
  if (sensor_gate::edge() == sensor_gate::Edge::kRestartFrame) {
    health::count(health::counters.sensor_frames_torn);
    (void)HAL_UART_AbortReceive(&huart2);
    restart_reception_from_interrupt();
  }
}

}  // namespace sensor_link
