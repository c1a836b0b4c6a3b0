#include "mymain.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>

#include "DS18B20.h"
#include "Shutter.h"
#include "VORN_Method.h"
#include "acquisition_state.h"
#include "big_endian.h"
#include "board_handles.h"
#include "communication.h"
#include "data_analyse.h"
#include "firmware_version.h"
#include "frame_service.h"
#include "health_counters.h"
#include "host_frame_sync.h"
#include "host_rx_queue.h"
#include "host_transmitter.h"
#include "reply_sizes.h"
#include "exposure_adjust.h"
#include "frame_averages.h"
#include "sensor_gate.h"
#include "sensor_link.h"
#include "usart1_tx_dma.h"

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------
std::uint32_t mode;
std::uint32_t shutter_time;
std::uint8_t Send_Data_Type;
std::uint8_t Target_Average_Times;
float Temperature;

std::array<std::uint8_t, 1> g_rx_buffer;
std::array<std::uint8_t, HOST_RX_BUFFER_BYTES> g_usart_rx_buf;
// Not a count the loop resets: the USART1 interrupt's write position in g_usart_rx_buf,
// which only the interrupt advances (see HostRxQueue).
std::atomic<std::uint16_t> g_usart_rx_sta;

std::array<std::uint8_t, SEND_BUFFER_BYTES> send_buff;
std::uint32_t send_lenth;

namespace {

constexpr std::uint32_t POWER_UP_SHUTTER_TIME_MS = 20;
constexpr std::uint32_t PRIORITY_GROUPING_ALL_PREEMPTION = 2;  // 4 implemented bits: all pre-emption
constexpr std::uint16_t FRAME_GATE_PIN = GPIO_PIN_0;           // PA0, EXTI line 0
constexpr std::uint16_t SEND_PAYLOAD_MAX = SEND_BUFFER_BYTES - VORN_FRAME_OVERHEAD;  // 2041

// A transfer still running after twice the longest frame's line time (the frame with
// its state, 1061 bytes of 10 bit times each: 11.50 ms) is stuck and aborted. With the
// 1 ms tick the abort comes after more than 23 ms.
static_assert(reply_sizes::kLongestFrameBytes == FRAME_WITH_STATE_BYTES + VORN_FRAME_OVERHEAD);
static_assert(reply_sizes::kLongestFrameBytes <= SEND_BUFFER_BYTES);
constexpr std::uint64_t LONGEST_FRAME_LINE_US =
    (std::uint64_t{reply_sizes::kLongestFrameBytes} * 10u * 1000000u + HOST_LINK_BAUD - 1) / HOST_LINK_BAUD;
constexpr auto TX_STUCK_AFTER_MS = static_cast<std::uint32_t>((2 * LONGEST_FRAME_LINE_US + 999) / 1000);
static_assert(TX_STUCK_AFTER_MS == 23);

// Host link. The queue is shared with the USART1 interrupt, which alone advances its
// write side (HostRxQueue says who writes what); everything else here is the loop's.
static_assert(HOST_RX_BUFFER_BYTES <= HostRxQueue::kMaxCapacity);
constinit HostRxQueue host_rx_queue{g_usart_rx_buf, g_usart_rx_sta};
std::array<std::uint8_t, HOST_RX_BUFFER_BYTES> host_frame_window;  // the interpreter's linear copy
constinit HostFrameSync host_frame_sync{host_frame_window};
bool host_step_pending;  // the interpreter's last step changed its window: run it again at once
std::array<std::uint8_t, HOST_RX_BUFFER_BYTES> command_data;  // payload of the frame acted on
constinit HostTransmitter host_transmitter{huart1, TX_STUCK_AFTER_MS};
// After each start: a byte's re-arm is refused while the start holds the handle's lock.
void keep_host_reception_armed();
constinit HostFrameWriter host_frame_writer{host_transmitter, send_buff, keep_host_reception_armed};

// WFE keeps an event that came after the caller's last test (an interrupt taken sets
// the event register), so the sleep cannot start after the wake-up it waits for; WFI
// would sleep through it until the next interrupt.
void sleep_until_event() { HAL_PWR_EnterSLEEPMode(PWR_MAINREGULATOR_ON, PWR_SLEEPENTRY_WFE_NO_EVT_CLEAR); }

void reset_application_state() {
  mode = MODE_MEASURE;
  shutter_time = POWER_UP_SHUTTER_TIME_MS;
  Send_Data_Type = DATA_TYPE_RAW;
  Target_Average_Times = 1;
  Temperature = 0.0f;
  sensor_link::reset();
  g_rx_buffer.fill(0);
  g_usart_rx_buf.fill(0);
  host_rx_queue.reset();
  host_frame_window.fill(0);
  host_frame_sync.clear();
  host_step_pending = false;
  command_data.fill(0);
  send_buff.fill(0);
  send_lenth = 0;
  frame_averages::reset();
  frame_service::reset();
  sensor_gate::reset();
  exposure_adjust::start(0, 0);  // no time tried; gate edges count from 0 again
  health::reset();
  acquisition_state::reset();
}

// ---------------------------------------------------------------------------
// Host link reception
// ---------------------------------------------------------------------------
// A reception that is idle was ended by an overrun, or its re-arm was refused while
// the loop held the handle's lock to start a transmission: arm it again. Only the
// interrupt of an armed reception re-arms it, so an idle one stays idle until here.
void keep_host_reception_armed() {
  if (huart1.RxState == HAL_UART_STATE_READY) (void)HAL_UART_Receive_IT(&huart1, g_rx_buffer.data(), 1);
}

void on_host_byte() {
  // A byte that finds the queue full is dropped; the loop drains the queue every pass.
  (void)host_rx_queue.push(g_rx_buffer[0], HAL_GetTick());
  (void)HAL_UART_Receive_IT(&huart1, g_rx_buffer.data(), 1);
}

void count_dropped(const HostFrameSync::Result& dropped) {
  switch (dropped.drop) {
    case HostFrameSync::Drop::kLength:
      health::count(health::counters.host_frames_failed_length);
      break;
    case HostFrameSync::Drop::kCrc:
      health::count(health::counters.host_frames_failed_crc);
      break;
    case HostFrameSync::Drop::kQuiet:
      health::count(health::counters.host_bytes_given_up_quiet, dropped.dropped_bytes);
      break;
    default:
      break;  // line noise and empty frames are not counted
  }
}

// Everything received so far is stale; bytes that come from now on are kept.
void clear_host_reception() {
  host_rx_queue.discard_all();
  host_frame_sync.clear();
}

// ---------------------------------------------------------------------------
// Command interpreter
// ---------------------------------------------------------------------------
void reply_identity() {
  std::array<std::uint8_t, reply_sizes::kIdentityBytes> reply = {'Q', 'Z', '7', '-'};
  reply[4] = static_cast<std::uint8_t>('0' + (sn / 1000) % 10);
  reply[5] = static_cast<std::uint8_t>('0' + (sn / 100) % 10);
  reply[6] = static_cast<std::uint8_t>('0' + (sn / 10) % 10);
  reply[7] = static_cast<std::uint8_t>('0' + sn % 10);
  Send_Data(CMD_GET_IDENTITY, reply.data(), reply.size());
}

void reply_be32(std::uint8_t command, std::uint32_t value) {
  std::array<std::uint8_t, reply_sizes::kWordBytes> reply{};
  put_be32(reply.data(), value);
  Send_Data(command, reply.data(), reply.size());
}

void reply_health_counters() {
  std::array<std::uint8_t, HEALTH_REPORT_BYTES> reply{};
  static_assert(reply_sizes::within_longest(HEALTH_REPORT_BYTES));
  health::encode_report({.uptime_ms = HAL_GetTick(),
                        .sensor_frames_received = sensor_link::frames_received(),
                        .host_bytes_dropped = host_rx_queue.dropped()},
                       reply);
  Send_Data(CMD_GET_HEALTH_COUNTERS, reply.data(), reply.size());
}

void execute_command(std::uint8_t code, const std::array<std::uint8_t, HOST_RX_BUFFER_BYTES>& payload) {
  switch (code) {
    case CMD_GET_IDENTITY:
      reply_identity();
      break;
    case CMD_SET_INTEGRATION_TIME: {
      const std::uint32_t time = get_be32(payload.data());
      shutter_time = time;
      Send_Shutter_Time(time);
      Send_Data(code, payload.data(), reply_sizes::kWordBytes);
      break;
    }
    case CMD_START_EXPOSURE_ADJUST:
      // Also when it comes among the requests acted on after the wait of an
      // adjustment's last step: a new adjustment starts afresh.
      if (mode == MODE_MEASURE) exposure_adjust::start(sensor_gate::edges(), HAL_GetTick());
      mode = MODE_EXPOSURE_ADJUST;
      Send_Data(code, payload.data(), reply_sizes::kEchoedByteBytes);
      break;
    case CMD_GET_INTEGRATION_TIME:
      reply_be32(code, shutter_time);
      break;
    case CMD_GET_TEMPERATURE:
      Temperature = DS18B20_GetTemperature();
      reply_be32(code, std::bit_cast<std::uint32_t>(Temperature));
      break;
    case CMD_SHUTTER_OPEN:
      Shutter_Open(payload[0]);
      Send_Data(code, payload.data(), reply_sizes::kEchoedByteBytes);
      break;
    case CMD_SHUTTER_CLOSE:
      Shutter_Close(payload[0]);
      Send_Data(code, payload.data(), reply_sizes::kEchoedByteBytes);
      break;
    case CMD_SET_DATA_TYPE:
      Send_Data_Type = payload[0];
      Target_Average_Times = payload[4];
      if ((Send_Data_Type & SEND_REQUEST_BIT) != 0) frame_service::plain_request_decoded();
      Send_Data(code, payload.data(), reply_sizes::kSetDataTypeBytes);
      break;
    case CMD_REQUEST_FRAME:
      Send_Data_Type = static_cast<std::uint8_t>(Send_Data_Type | SEND_REQUEST_BIT);
      frame_service::plain_request_decoded();
      break;
    case CMD_GET_DATA_TYPE: {
      const std::uint8_t type = Send_Data_Type & DATA_TYPE_MASK;
      Send_Data(code, &type, reply_sizes::kEchoedByteBytes);
      break;
    }
    case CMD_REQUEST_FRAME_WITH_STATE:
      frame_service::request_frame_with_state();  // served by the loop, like a frame request
      break;
    case CMD_GET_FIRMWARE_VERSION: {
      static_assert(reply_sizes::within_longest(FIRMWARE_VERSION_MAX_BYTES));
      const auto text = firmware_version::text();
      Send_Data(code, text.data(), static_cast<std::uint16_t>(text.size()));
      break;
    }
    case CMD_GET_HEALTH_COUNTERS:
      reply_health_counters();
      break;
    default:
      break;  // not a command of this instrument: no reply
  }
}

// ---------------------------------------------------------------------------
// Loop
// ---------------------------------------------------------------------------
// What came complete during a step's one-second wait is acted on before the next
// step, as the passes would have done meanwhile; a frame still unfinished when they
// are done was cut by the wait (the queue drops what it has no room for) and is
// given up, so a later byte cannot complete it. Bytes that come from then on are
// kept. Every interpreter step consumes at least one byte, so the bound ends a host
// that floods the link without a pause.
void act_on_requests_received_during_the_wait() {
  constexpr std::uint32_t kMostSteps = 2u * HOST_RX_BUFFER_BYTES;  // the queue's bytes, then the window's
  for (std::uint32_t i = 0; i < kMostSteps; ++i) {
    commander_run();
    if (!host_step_pending) break;
  }
  clear_host_reception();
}

// A sensor that stops sending ends the adjustment, keeping the time it has.
bool exposure_adjust_pass() {
  if (!frame_service::take_newest_frame()) {
    if (exposure_adjust::sensor_silent(HAL_GetTick())) mode = MODE_MEASURE;
    return false;
  }
  exposure_adjust::sensor_heard(HAL_GetTick());
  if (!exposure_adjust::counts_frame(frame_service::frame_edge())) return true;  // integrated before the start command
  const auto step = exposure_adjust::step(frame_service::frame().data(), PIXEL_COUNT, shutter_time);
  shutter_time = step.time;
  if (step.finished) mode = MODE_MEASURE;
  if (step.waited) {
    exposure_adjust::sensor_heard(HAL_GetTick());
    act_on_requests_received_during_the_wait();
  }
  return true;
}

// A request decoded before the newest frame completed is served first, without it
// (after the frame in flight, if there is one). Then the newest frame is taken and its
// averaging begun: a waiting request is served at once, its own average brought up to
// the frame as the reply is written, and the rest of the averaging runs a step at a
// time. Between the steps, while no frame is in flight, the host's bytes are decoded
// and a request that came is served; with a frame in flight that would only wait for
// the transmitter, so it is served after the steps. A start-adjustment command among
// them takes effect from the next pass: the rest of this one still averages the frame
// and serves the request waiting, as a measurement pass. One data frame per pass: a
// frame-with-state request beside a plain one is served in the next.
bool measurement_pass() {
  using frame_service::Serve;
  bool served = frame_service::serve_ready_request(Serve::kBeforeNewerFrame);
  const bool taken = frame_service::take_newest_frame();
  if (taken) frame_service::begin_averaging();
  if (!served) served = frame_service::serve_ready_request(Serve::kIfFree);
  while (frame_service::average_step()) {
    if (served || !host_transmitter.is_free()) continue;
    if (mode == MODE_MEASURE) commander_run();
    served = frame_service::serve_ready_request(Serve::kIfFree);
  }
  if (!served) (void)frame_service::serve_ready_request(Serve::kWaiting);
  return taken;
}

bool work_waiting() {
  return host_step_pending || !host_rx_queue.empty() || sensor_link::frame_waiting() ||
         (mode == MODE_MEASURE && frame_service::request_waiting());
}

}  // namespace

// ---------------------------------------------------------------------------
// Vendor-layer callbacks (interrupt context)
// ---------------------------------------------------------------------------
void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart) {
  if (huart->Instance == USART2) {
    sensor_link::on_frame_complete();
  } else if (huart->Instance == USART1) {
    on_host_byte();
  }
}

// A receive overrun (host link) or a DMA transfer error (sensor link) ended the
// reception: resume it at once. Errors that leave the reception running (parity,
// framing, noise) find it busy and change nothing.
void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart) {
  if (huart->Instance == USART1) {
    keep_host_reception_armed();
  } else if (huart->Instance == USART2) {
    sensor_link::on_reception_error();
  }
}

// Frame gate.
void HAL_GPIO_EXTI_Callback(std::uint16_t GPIO_Pin) {
  if (GPIO_Pin == FRAME_GATE_PIN) sensor_link::on_gate_edge();
}

// ---------------------------------------------------------------------------
// Host link: interpreter and transmitter
// ---------------------------------------------------------------------------
void commander_run() {
  const HostFrameSync::Result found = host_frame_sync.next(host_rx_queue, HAL_GetTick(), command_data);
  host_step_pending = found.step != HostFrameSync::Step::kWaiting;
  if (found.step == HostFrameSync::Step::kDropped) count_dropped(found);
  if (found.step != HostFrameSync::Step::kFrame) return;
  // Payload bytes that a short frame does not carry read as 0 (a one-byte set-time is 01 00 00 00).
  std::fill(command_data.begin() + found.payload_length, command_data.end(), std::uint8_t{0});
  execute_command(found.command, command_data);
}

void Send_Data(std::uint8_t command, const std::uint8_t* pData, std::uint16_t Size) {
  if (Size > SEND_PAYLOAD_MAX || (Size != 0 && pData == nullptr)) return;  // cannot be framed in send_buff
  if (!host_link::begin_frame(command, Size)) return;
  host_link::append(std::span(pData, Size));
  host_link::end_frame();
}

bool host_link::begin_frame(std::uint8_t command, std::uint16_t length) {
  const auto waited = host_frame_writer.begin(command, length);
  if (!waited) return false;
  if (*waited == HostTransmitter::Wait::kAborted) health::count(health::counters.host_transmissions_aborted);
  send_lenth = host_frame_writer.frame_bytes();
  return true;
}

void host_link::append(std::span<const std::uint8_t> bytes) { host_frame_writer.append(bytes); }

void host_link::end_frame() { host_frame_writer.end(); }

bool host_link::transmitter_free() { return host_transmitter.is_free(); }

// ---------------------------------------------------------------------------
// Entry and loop
// ---------------------------------------------------------------------------
void mymain_startup() {
  reset_application_state();  // as the C runtime leaves it after reset; makes a restart start clean
  HAL_NVIC_SetPriorityGrouping(PRIORITY_GROUPING_ALL_PREEMPTION);
  (void)HAL_UART_Receive_IT(&huart1, g_rx_buffer.data(), 1);
  (void)std::setvbuf(stdout, nullptr, _IONBF, 0);
  dma_init(DMA2_Stream7, HOST_TX_DMA_REQUEST);
  HAL_PWR_EnableSEVOnPend();  // the transmit stream's end wakes the sleeps, untaken
  (void)DS18B20_Init();
  Shutter_Init();
  sgi_prepare();
  Communication_Init();
  // The module is told the time that shutter_time and the get-time reply report.
  Send_Shutter_Time(shutter_time);
}

void mymain_loop_pass() {
  keep_host_reception_armed();
  sensor_link::keep_reception_armed();

  const std::uint32_t pass_mode = mode;  // a start-adjustment command takes effect from the next pass
  commander_run();
  const bool frame_taken = pass_mode == MODE_EXPOSURE_ADJUST ? exposure_adjust_pass() : measurement_pass();

  // Nothing to do until an interrupt brings something: sleep. An interrupt taken after
  // these tests leaves the event that ends the sleep at once.
  if (!frame_taken && !work_waiting()) sleep_until_event();
}

void mymain() {
  mymain_startup();
  for (;;) mymain_loop_pass();
}
