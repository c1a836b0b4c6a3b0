/*
 * Models the chip's peripherals and the vendor layer on the host, on a virtual clock that moves
 * only when something advances it. Board holds the clock, the queue of timed events and the
 * counters; the HAL functions at the end change handles and register memory and report to it.
 * Register look-ups reach the board through observe, which counts polls, applies flag clears and
 * lets time pass on TIM5. power_on must come first, because it links the handles and installs that
 * observer.
 */
#include "hal_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host_registers.h"

// The handles the board start-up defines on the chip.
UART_HandleTypeDef huart1;
UART_HandleTypeDef huart2;
DMA_HandleTypeDef hdma_usart2_rx;
TIM_HandleTypeDef htim5;

std::uint32_t SystemCoreClock = 480000000;
std::uint32_t SystemD2Clock = 240000000;

namespace host {
namespace {

Board the_board;
bool observer_muted = false;

// Register blocks for the stand-in's own use: no observer, so the stand-in's accesses
// take no virtual time and clear no flags.
template <typename Block>
Block* raw(std::uintptr_t bus_address) {
  // The look-up is what gets observed, not the reads and writes that follow, so muting this one
  // call is enough.
  observer_muted = true;
  auto* block = static_cast<Block*>(device_host_register_block(bus_address));
  observer_muted = false;
  return block;
}
USART_TypeDef* usart1() { return raw<USART_TypeDef>(USART1_BASE); }
USART_TypeDef* usart2() { return raw<USART_TypeDef>(USART2_BASE); }
DMA_TypeDef* dma2() { return raw<DMA_TypeDef>(DMA2_BASE); }
TIM_TypeDef* tim5() { return raw<TIM_TypeDef>(TIM5_BASE); }
GPIO_TypeDef* gpioc() { return raw<GPIO_TypeDef>(GPIOC_BASE); }

// The mute also stops recursion: on_register_lookup fetches register blocks itself, and those
// look-ups would otherwise come back here.
void observe(std::uintptr_t bus_address) {
  if (!observer_muted) the_board.on_register_lookup(bus_address);
}

bool in_block(std::uintptr_t address, std::uintptr_t base, std::uintptr_t size) {
  return address >= base && address < base + size;
}

constexpr std::uint16_t ONE_WIRE_PIN = GPIO_PIN_1;

// Gives the lowest set bit, so 0x0002 gives 1. A mask without a bit gives 16, which is no pin.
unsigned pin_index(std::uint16_t pin) {
  unsigned index = 0;
  while (index < 16 && (pin & (1u << index)) == 0) ++index;
  return index;
}

// What the vendor layer does when a DMA-driven reception ends.
void end_dma_reception(UART_HandleTypeDef* huart) {
  // Callers run this before the callback, so that the callback finds the handle ready and can arm
  // the next reception.
  huart->RxState = HAL_UART_STATE_READY;
  huart->Instance->CR3 = huart->Instance->CR3 & ~(USART_CR3_DMAR | USART_CR3_EIE);
  if (huart->hdmarx != nullptr) {
    huart->hdmarx->Instance->CR = huart->hdmarx->Instance->CR & ~DMA_SxCR_EN;
    huart->hdmarx->State = HAL_DMA_STATE_READY;
  }
}

// Ends the test program with a message, where the firmware's loop would otherwise hang it.
[[noreturn]] void stop_unbounded_wait(const char* what, std::uint64_t now_ns) {
  std::fprintf(stderr, "\nhost stand-in: %s (virtual time %.3f ms): a wait that would never end\n", what,
               static_cast<double>(now_ns) / static_cast<double>(NS_PER_MS));
  std::abort();
}

enum class DmaEvent { None, TransferComplete, TransferError };
// Takes the place of the stream's flags: it is set when the transfer ends or fails, and
// HAL_DMA_IRQHandler consumes it.
DmaEvent pending_sensor_dma_event = DmaEvent::None;

}  // namespace

Board& board() { return the_board; }

void Board::power_on() {
  // Off first, so that resetting the registers does not call into a board that is about to be
  // replaced.
  set_register_observer(nullptr);
  reset_registers();
  // Replaces the whole state, including queued events, hooks and the one-wire device, so a test
  // sets those up after power-on.
  the_board = Board{};
  pending_sensor_dma_event = DmaEvent::None;

  huart1 = UART_HandleTypeDef{};
  huart1.Instance = usart1();
  huart1.gState = HAL_UART_STATE_READY;
  huart1.RxState = HAL_UART_STATE_READY;
  huart2 = UART_HandleTypeDef{};
  huart2.Instance = usart2();
  huart2.gState = HAL_UART_STATE_READY;
  huart2.RxState = HAL_UART_STATE_READY;
  hdma_usart2_rx = DMA_HandleTypeDef{};
  hdma_usart2_rx.Instance = raw<DMA_Stream_TypeDef>(dma_stream_base(DMA1_BASE, 0));
  hdma_usart2_rx.State = HAL_DMA_STATE_READY;
  // The DMA handler reaches the UART through Parent, and the UART reaches its stream through
  // hdmarx. No transmit stream is linked here, and HAL_UART_Transmit_DMA returns an error until
  // one is.
  hdma_usart2_rx.Parent = &huart2;
  huart2.hdmarx = &hdma_usart2_rx;
  htim5 = TIM_HandleTypeDef{};
  htim5.Instance = tim5();
  htim5.State = HAL_TIM_STATE_READY;

  constexpr std::uint32_t enabled = USART_CR1_UE | USART_CR1_RE | USART_CR1_TE;
  usart1()->CR1 = enabled;
  usart2()->CR1 = enabled;
  // The line idles high through its pull-up.
  gpioc()->IDR = ONE_WIRE_PIN;

  set_register_observer(observe);
  // Events that came due under the mask run as soon as it is lifted, without waiting for time to
  // move.
  set_unmask_handler([] { the_board.fire_held_events(); });
}

// --- time -------------------------------------------------------------------

void Board::advance_to_ns(std::uint64_t t) {
  if (t > VIRTUAL_TIME_LIMIT_NS) stop_unbounded_wait("past an hour of virtual time since power-on", now_);
  // Only real progress resets the count; an advance to the present moment does not hide a loop
  // that is stuck.
  if (t > now_) polls_without_time_ = 0;
  while (now_ < t) {
    std::uint64_t next = t;
    // Events already due wait for the interrupt they stand for to be taken (the mask
    // lifted, or the running one returned); time goes on to the next one still to come.
    for (const auto& e : events_) {
      if (e.t > now_) next = std::min(next, e.t);
    }
    // Time stops at each event on the way, so an event sees the clock at its own due time. With
    // events at 3 and 7 and a target of 10, it goes to 3, 7 and then 10. The search is repeated
    // each round, so events added on the way are found too.
    now_ = next;
    // Flags come before events, so that a handler due at the moment a transfer ends already sees
    // it complete.
    update_flags();
    fire_due_events();
  }
  // Needed when the target is not ahead of the clock: the loop is skipped, but flags and events
  // may still be due.
  update_flags();
  fire_due_events();
}

void Board::advance_ns(std::uint64_t ns) { advance_to_ns(now_ + ns); }

void Board::fire_held_events() { fire_due_events(); }

void Board::at_ns(std::uint64_t t, std::function<void()> event) {
  // Only queues the event, even if its time has passed; it runs at the next advance or unmasking.
  // The running number keeps events with equal times in the order they were added.
  events_.push_back(Event{t, event_order_++, std::move(event)});
}

void Board::fire_due_events() {
  if (firing_) return;  // interrupts at one priority do not nest
  if (interrupts_masked()) return;  // held back until the mask is lifted
  firing_ = true;
  for (;;) {
    // Searched afresh each round, because the event just run may have queued an earlier one.
    auto due = std::min_element(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
      return a.t != b.t ? a.t < b.t : a.order < b.order;
    });
    if (due == events_.end() || due->t > now_) break;
    // Taken out of the queue before it runs: the event may add others, which can move the vector's
    // storage and would make the iterator invalid.
    auto run = std::move(due->run);
    events_.erase(due);
    run();
  }
  firing_ = false;
}

// Copies the source bytes only when the stream would fetch them, so a buffer changed during a
// transfer shows up in the record. The source must stay valid until the last byte has been read.
void Board::read_due_host_bytes() {
  if (!host_tx_in_flight || host_transfers.empty()) return;
  HostTransfer& t = host_transfers.back();
  while (!t.complete()) {
    const std::size_t i = t.bytes.size();
    // The stream reads one byte ahead of the line: bytes 0 and 1 at the start, byte 2 one byte
    // time later, byte 3 after two.
    const std::uint64_t read_at = t.start_ns + (i == 0 ? 0 : i - 1) * BYTE_NS;
    if (read_at > now_) break;
    t.bytes.push_back(host_tx_source[i]);
  }
}

void Board::finish_host_transfer() {
  if (host_tx_in_flight) advance_to_ns(host_tx_end_ns);
}

void Board::update_flags() {
  // Must come before the transfer is marked as ended, since nothing is read once it is no longer
  // in flight and the last bytes would be missing.
  read_due_host_bytes();
  // A stalled stream stays in flight and does not raise its completion flag, however much time
  // passes.
  if (host_tx_in_flight && !host_dma_stalls && now_ >= host_tx_end_ns) {
    dma2()->HISR = dma2()->HISR | DMA_HISR_TCIF7;
    host_tx_in_flight = false;
  }
}

void Board::count_poll_without_time() {
  if (++polls_without_time_ > POLLS_WITHOUT_TIME_LIMIT)
    stop_unbounded_wait("registers or the tick polled 10^7 times while virtual time stood still", now_);
}

void Board::on_tick_read() { count_poll_without_time(); }

void Board::on_register_lookup(std::uintptr_t bus_address) {
  // A TIM5 look-up moves time itself, so it does not count here; a stopped timer has its own limit
  // below.
  if (!in_block(bus_address, TIM5_BASE, 0x400)) count_poll_without_time();
  if (in_block(bus_address, DMA2_BASE, 0x400)) {
    // HIFCR is write-1-to-clear: apply what the firmware wrote since the last look-up.
    DMA_TypeDef* dma = dma2();
    dma->HISR = dma->HISR & ~dma->HIFCR;
    // Emptied after use, or the same clear would also wipe a flag raised later.
    dma->HIFCR = 0;
  } else if (in_block(bus_address, TIM5_BASE, 0x400)) {
    ++tim5_lookups;
    TIM_TypeDef* timer = tim5();
    // Scripted values come first, one for each look-up, whether or not the counter is enabled.
    if (!tim5_script.empty()) {
      timer->CNT = tim5_script.front();
      tim5_script.pop_front();
    } else if ((timer->CR1 & TIM_CR1_CEN) != 0) {
      // Each look-up is one count and then one count's worth of time, so a loop waiting on the
      // counter always gets on.
      timer->CNT = timer->CNT + 1;
      stopped_timer_polls_ = 0;
    } else if (++stopped_timer_polls_ > STOPPED_TIMER_POLL_LIMIT) {
      stop_unbounded_wait("TIM5 polled for 10 ms while its counter is stopped", now_);
    }
    advance_ns(TIM5_COUNT_NS);
  }
}

// --- host link ---------------------------------------------------------------

void Board::host_send(std::span<const std::uint8_t> bytes) {
  // The handler is called directly, past the interrupt mask and the event queue, and no time
  // passes between bytes. A callback that re-arms a one-byte reception gets the next byte; if it
  // does not, the rest count as lost.
  for (const std::uint8_t byte : bytes) {
    if (huart1.RxState != HAL_UART_STATE_BUSY_RX) {
      ++host_bytes_lost;  // the receive interrupt is off: nothing takes the byte
      continue;
    }
    usart1()->RDR = byte;
    usart1()->ISR = usart1()->ISR | USART_ISR_RXNE;
    HAL_UART_IRQHandler(&huart1);
  }
}

void Board::host_overrun() {
  usart1()->ISR = usart1()->ISR | USART_ISR_ORE;
  HAL_UART_IRQHandler(&huart1);
}

void Board::on_host_tx_start(const std::uint8_t* data, std::uint16_t size) {
  host_transfers.push_back(HostTransfer{{}, now_, size});
  host_tx_source = data;
  host_tx_end_ns = now_ + size * BYTE_NS;
  // Set before the first read below, which does nothing unless a transfer is in flight.
  host_tx_in_flight = true;
  // A completion flag left from the previous transfer would make this one look finished at once.
  dma2()->HISR = dma2()->HISR & ~DMA_HISR_TCIF7;
  read_due_host_bytes();  // the first two, at once
}

// --- sensor link ---------------------------------------------------------------

bool Board::sensor_ue() const { return (usart2()->CR1 & USART_CR1_UE) != 0; }

void Board::gate_edge() { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_0); }

void Board::sensor_send(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    DMA_Stream_TypeDef* stream = hdma_usart2_rx.Instance;
    // NDTR above zero also matters: with a held completion the state is still busy, but the buffer
    // is full and further bytes are lost.
    const bool receiving = sensor_ue() && huart2.RxState == HAL_UART_STATE_BUSY_RX && stream->NDTR > 0;
    if (!receiving) {
      ++sensor_bytes_lost;
      continue;
    }
    // The offset is what has already arrived: with a size of 1032 and 1030 still to come, the byte
    // goes to offset 2.
    huart2.pRxBuffPtr[huart2.RxXferSize - stream->NDTR] = byte;
    stream->NDTR = stream->NDTR - 1;
    if (stream->NDTR == 0) {
      pending_sensor_dma_event = DmaEvent::TransferComplete;
      // When held, the event stays pending until sensor_completion delivers it, which lets a test
      // put other work in between.
      if (!hold_sensor_completion) HAL_DMA_IRQHandler(&hdma_usart2_rx);
    }
  }
}

void Board::sensor_completion() { HAL_DMA_IRQHandler(&hdma_usart2_rx); }

void Board::sensor_dma_error() {
  pending_sensor_dma_event = DmaEvent::TransferError;
  HAL_DMA_IRQHandler(&hdma_usart2_rx);
}

// --- pins ------------------------------------------------------------------------

bool Board::output_latch(GPIO_TypeDef* port, std::uint16_t pin) const { return (port->ODR & pin) != 0; }

bool Board::is_output(GPIO_TypeDef* port, std::uint16_t pin) const {
  // MODER has two bits for each pin, so pin 1 is at shift 2. The mask must name a pin, because a
  // shift of 32 is undefined.
  const unsigned shift = 2 * pin_index(pin);
  return ((port->MODER >> shift) & 3u) == GPIO_MODE_OUTPUT_PP;
}

void Board::on_line_change() {
  GPIO_TypeDef* port = gpioc();
  // The master pulls the line low only as an output with its latch low; as an input, or with the
  // latch high, it lets go.
  const bool released = !(is_output(port, ONE_WIRE_PIN) && !output_latch(port, ONE_WIRE_PIN));
  // Only changes are passed on. Writing the same level twice would otherwise restart the pulse the
  // device is timing.
  if (released == master_released_) return;
  master_released_ = released;
  if (one_wire != nullptr) one_wire->master_drive(released, now_);
}

// The line is high only when both sides let go of it. The device is asked at the present time, so
// the answer can change without any edge from the master.
bool Board::one_wire_level() {
  if (!master_released_) return false;
  return one_wire == nullptr || !one_wire->pulls_low(now_);
}

}  // namespace host

using host::the_board;

// =============================================================================
// The vendor-layer operations
// =============================================================================
extern "C" {

// Weak defaults let the program link without these callbacks; a strong definition elsewhere
// replaces them.
__attribute__((weak)) void HAL_UART_RxCpltCallback(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_RxHalfCpltCallback(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_TxCpltCallback(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_TxHalfCpltCallback(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_GPIO_EXTI_Callback(std::uint16_t) {}

std::uint32_t HAL_GetTick(void) {
  // Reading the tick takes no virtual time, so a loop that only waits for it must be caught by the
  // poll count.
  the_board.on_tick_read();
  return static_cast<std::uint32_t>(the_board.now_ns() / host::NS_PER_MS);
}

// Empty because the tick is worked out from the virtual clock.
void HAL_IncTick(void) {}

void HAL_Delay(std::uint32_t Delay) {
  const std::uint32_t start = HAL_GetTick();
  // The extra tick makes up for the started one: a delay of 1 from 5.9 ms ends at 7 ms, where one
  // tick alone would end it at 6 ms after 0.1 ms. The sum is 64 bits wide so that it cannot wrap
  // to zero.
  const std::uint64_t wait = static_cast<std::uint64_t>(Delay) + 1;
  while (HAL_GetTick() - start < wait) {
    // Goes to the next whole millisecond, the first moment at which the tick can change.
    the_board.advance_to_ns((the_board.now_ns() / host::NS_PER_MS + 1) * host::NS_PER_MS);
  }
}

void HAL_PWR_EnterSLEEPMode(std::uint32_t, std::uint8_t SLEEPEntry) {
  ++the_board.sleeps;
  // Wakes at the next tick, or at an earlier event (an interrupt). With SEVONPEND a
  // WFE also wakes when the host transmit stream's interrupt pends (its transfer
  // ends), although that interrupt is never enabled at the NVIC.
  std::uint64_t wake = (the_board.now_ns() / host::NS_PER_MS + 1) * host::NS_PER_MS;
  const bool sev_on_pend = (host::raw<SCB_Type>(SCB_BASE)->SCR & SCB_SCR_SEVONPEND) != 0;
  // A stalled transfer gives no interrupt, so its planned end must not shorten the sleep, and an
  // end already reached would leave the clock where it is.
  if (SLEEPEntry != PWR_SLEEPENTRY_WFI && sev_on_pend && the_board.host_tx_in_flight && !the_board.host_dma_stalls &&
      the_board.host_tx_end_ns > the_board.now_ns())
    wake = std::min(wake, the_board.host_tx_end_ns);
  the_board.advance_to_ns(wake);
}

void HAL_PWR_EnableSEVOnPend(void) {
  SCB_Type* scb = host::raw<SCB_Type>(SCB_BASE);
  scb->SCR = scb->SCR | SCB_SCR_SEVONPEND;
}

void HAL_NVIC_ClearPendingIRQ(IRQn_Type) {}  // nothing pends a line on the host

void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup) {
  SCB_Type* scb = host::raw<SCB_Type>(SCB_BASE);
  // The chip accepts a write to AIRCR only with the key in its upper half, so the old key field is
  // masked out and the right one put in.
  scb->AIRCR = SCB_AIRCR_VECTKEY | (scb->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP)) |
               ((PriorityGroup & 7u) << SCB_AIRCR_PRIGROUP_Pos);
}

// --- GPIO ---------------------------------------------------------------------

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  for (unsigned pin = 0; pin < 16; ++pin) {
    if ((GPIO_Init->Pin & (1u << pin)) == 0) continue;
    // Two bits for each pin are replaced and the other pins keep theirs. Only the low two bits of
    // Mode go into MODER; the rest of the value has no effect here.
    GPIOx->MODER = (GPIOx->MODER & ~(3u << (2 * pin))) | ((GPIO_Init->Mode & 3u) << (2 * pin));
    GPIOx->PUPDR = (GPIOx->PUPDR & ~(3u << (2 * pin))) | ((GPIO_Init->Pull & 3u) << (2 * pin));
    GPIOx->OSPEEDR = (GPIOx->OSPEEDR & ~(3u << (2 * pin))) | ((GPIO_Init->Speed & 3u) << (2 * pin));
  }
  // A change of mode alone can pull the line low or release it, with no write to the latch.
  if (GPIOx == host::gpioc()) the_board.on_line_change();
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin, GPIO_PinState PinState) {
  // The pin is widened before the complement, so that the upper half of ODR is kept.
  GPIOx->ODR = PinState == GPIO_PIN_SET ? (GPIOx->ODR | GPIO_Pin) : (GPIOx->ODR & ~std::uint32_t{GPIO_Pin});
  the_board.pin_writes.push_back(host::PinWrite{GPIOx, GPIO_Pin, PinState});
  if (GPIOx == host::gpioc()) the_board.on_line_change();
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin) {
  // The one-wire level depends on the device and the time, so it is worked out here instead of
  // being read from IDR.
  if (GPIOx == host::gpioc() && GPIO_Pin == host::ONE_WIRE_PIN) {
    return the_board.one_wire_level() ? GPIO_PIN_SET : GPIO_PIN_RESET;
  }
  return (GPIOx->IDR & GPIO_Pin) != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_EXTI_IRQHandler(std::uint16_t GPIO_Pin) {
  EXTI_TypeDef* exti = host::raw<EXTI_TypeDef>(EXTI_BASE);
  // On the chip writing a one clears the pending bit; in host memory the bit has to be removed by
  // hand.
  exti->C1PR1 = exti->C1PR1 & ~std::uint32_t{GPIO_Pin};
  HAL_GPIO_EXTI_Callback(GPIO_Pin);
}

// --- TIM ----------------------------------------------------------------------

HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef* htim) {
  // A second start is refused, because the first leaves the state busy. CEN is what lets look-ups
  // of TIM5 count.
  if (htim->State != HAL_TIM_STATE_READY) return HAL_ERROR;
  htim->State = HAL_TIM_STATE_BUSY;
  htim->Instance->CR1 = htim->Instance->CR1 | TIM_CR1_CEN;
  return HAL_OK;
}

// --- DMA ----------------------------------------------------------------------

HAL_StatusTypeDef HAL_DMA_DeInit(DMA_HandleTypeDef* hdma) {
  if (hdma == nullptr || hdma->Instance == nullptr) return HAL_ERROR;
  hdma->Instance->CR = 0;
  hdma->State = HAL_DMA_STATE_RESET;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
  if (hdma == nullptr || hdma->Instance == nullptr) return HAL_ERROR;
  const DMA_InitTypeDef& init = hdma->Init;
  // CR is written whole, so an enable bit from earlier use is gone and the stream starts out
  // stopped.
  hdma->Instance->CR = init.Direction | init.PeriphInc | init.MemInc | init.PeriphDataAlignment |
                       init.MemDataAlignment | init.Mode | init.Priority | init.MemBurst | init.PeriphBurst;
  hdma->Instance->FCR = init.FIFOMode | init.FIFOThreshold;
  hdma->State = HAL_DMA_STATE_READY;
  return HAL_OK;
}

void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
  // Only the sensor's receive stream is served here. The end of a host transmission shows as a
  // flag in DMA2's HISR instead.
  if (hdma != &hdma_usart2_rx) return;
  auto* huart = static_cast<UART_HandleTypeDef*>(hdma->Parent);
  const host::DmaEvent event = host::pending_sensor_dma_event;
  // Consumed before the callback, so a repeated call does nothing and an event raised from within
  // the callback is not lost.
  host::pending_sensor_dma_event = host::DmaEvent::None;
  if (event == host::DmaEvent::TransferComplete) {
    host::end_dma_reception(huart);
    HAL_UART_RxCpltCallback(huart);
  } else if (event == host::DmaEvent::TransferError) {
    host::end_dma_reception(huart);
    // Set before the callback, which can read it there; arming a new reception resets it.
    huart->ErrorCode = huart->ErrorCode | HAL_UART_ERROR_DMA;
    HAL_UART_ErrorCallback(huart);
  }
}

// --- UART ---------------------------------------------------------------------

HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, std::uint8_t* pData, std::uint16_t Size) {
  // Lets a test make the next calls fail: with a count of 2, two calls return busy with the handle
  // unchanged and the third goes on as usual.
  if (huart == &huart1 && the_board.refuse_host_rearms > 0) {
    --the_board.refuse_host_rearms;
    return HAL_BUSY;
  }
  if (huart->RxState != HAL_UART_STATE_READY || huart->Lock == HAL_LOCKED) return HAL_BUSY;
  if (pData == nullptr || Size == 0) return HAL_ERROR;
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->RxXferCount = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  huart->Instance->CR1 = huart->Instance->CR1 | USART_CR1_RXNEIE;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, std::uint8_t* pData, std::uint16_t Size) {
  if (huart == &huart2 && the_board.refuse_sensor_rearms > 0) {
    --the_board.refuse_sensor_rearms;
    return HAL_BUSY;
  }
  if (huart->RxState != HAL_UART_STATE_READY || huart->Lock == HAL_LOCKED) return HAL_BUSY;
  if (pData == nullptr || Size == 0 || huart->hdmarx == nullptr) return HAL_ERROR;
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  // NDTR and RxXferSize must start equal, because sensor_send takes the write position from their
  // difference.
  huart->hdmarx->Instance->NDTR = Size;
  huart->hdmarx->Instance->CR = huart->hdmarx->Instance->CR | DMA_SxCR_EN;
  huart->hdmarx->State = HAL_DMA_STATE_BUSY;
  huart->Instance->CR3 = huart->Instance->CR3 | USART_CR3_DMAR | USART_CR3_EIE;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef* huart) {
  // Counts each call for the sensor link, whether or not a reception was running.
  if (huart == &huart2) ++the_board.sensor_restarts;
  huart->Instance->CR1 = huart->Instance->CR1 & ~USART_CR1_RXNEIE;
  if (huart->hdmarx != nullptr) {
    host::end_dma_reception(huart);
  } else {
    huart->RxState = HAL_UART_STATE_READY;
  }
  return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
  USART_TypeDef* usart = huart->Instance;
  // The overrun goes first and leaves RXNE alone, so a waiting byte can still go to a reception
  // that the error callback arms.
  if ((usart->ISR & USART_ISR_ORE) != 0) {
    usart->ISR = usart->ISR & ~USART_ISR_ORE;
    if (huart->RxState == HAL_UART_STATE_BUSY_RX) {
      // An overrun is a blocking error: the reception ends.
      usart->CR1 = usart->CR1 & ~USART_CR1_RXNEIE;
      huart->RxState = HAL_UART_STATE_READY;
      huart->ErrorCode = huart->ErrorCode | HAL_UART_ERROR_ORE;
      HAL_UART_ErrorCallback(huart);
    }
  }
  if ((usart->ISR & USART_ISR_RXNE) != 0) {
    usart->ISR = usart->ISR & ~USART_ISR_RXNE;
    const auto byte = static_cast<std::uint8_t>(usart->RDR);
    // With no reception armed the byte is dropped, and its flag is already cleared.
    if (huart->RxState != HAL_UART_STATE_BUSY_RX) return;
    *huart->pRxBuffPtr++ = byte;
    huart->RxXferCount = static_cast<std::uint16_t>(huart->RxXferCount - 1);
    if (huart->RxXferCount == 0) {
      usart->CR1 = usart->CR1 & ~USART_CR1_RXNEIE;
      // Ready before the callback, or arming the next reception from there would be refused as
      // busy.
      huart->RxState = HAL_UART_STATE_READY;
      HAL_UART_RxCpltCallback(huart);
    }
  }
}

HAL_StatusTypeDef HAL_UART_Transmit_DMA(UART_HandleTypeDef* huart, const std::uint8_t* pData, std::uint16_t Size) {
  if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0 || huart->hdmatx == nullptr) return HAL_ERROR;
  if (huart->Lock == HAL_LOCKED) return HAL_BUSY;
  huart->Lock = HAL_LOCKED;
  if (huart == &huart1 && the_board.while_host_tx_locked) {
    // The hook is moved out and cleared first, so it runs once and may install another. It runs
    // with the handle locked, so arming a reception on this handle from there returns busy.
    auto hook = std::move(the_board.while_host_tx_locked);
    the_board.while_host_tx_locked = nullptr;
    hook();
  }
  // Stays busy after the last byte has gone, until HAL_UART_DMAStop or HAL_UART_AbortTransmit
  // makes the handle ready again.
  huart->gState = HAL_UART_STATE_BUSY_TX;
  huart->pTxBuffPtr = pData;
  huart->TxXferSize = Size;
  huart->hdmatx->Instance->NDTR = Size;
  huart->hdmatx->Instance->CR = huart->hdmatx->Instance->CR | DMA_SxCR_EN;
  huart->Instance->CR3 = huart->Instance->CR3 | USART_CR3_DMAT;
  if (huart == &huart1) the_board.on_host_tx_start(pData, Size);
  huart->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_DMAStop(UART_HandleTypeDef* huart) {
  if (huart->hdmatx != nullptr) huart->hdmatx->Instance->CR = huart->hdmatx->Instance->CR & ~DMA_SxCR_EN;
  huart->Instance->CR3 = huart->Instance->CR3 & ~USART_CR3_DMAT;
  if (huart->gState == HAL_UART_STATE_BUSY_TX) huart->gState = HAL_UART_STATE_READY;
  // Only a DMA reception ends with the transmission; one driven by interrupts has no receive
  // stream and keeps running.
  if (huart->RxState == HAL_UART_STATE_BUSY_RX && huart->hdmarx != nullptr) host::end_dma_reception(huart);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_AbortTransmit(UART_HandleTypeDef* huart) {
  if (huart == &huart1) {
    ++the_board.host_aborts;
    // Bytes not yet read by now stay out of the record, and no completion flag follows.
    the_board.host_tx_in_flight = false;
  }
  if (huart->hdmatx != nullptr) huart->hdmatx->Instance->CR = huart->hdmatx->Instance->CR & ~DMA_SxCR_EN;
  huart->Instance->CR3 = huart->Instance->CR3 & ~USART_CR3_DMAT;
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData, std::uint16_t Size,
                                    std::uint32_t) {
  if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0) return HAL_ERROR;
  if (huart->Lock == HAL_LOCKED) return HAL_BUSY;
  huart->Lock = HAL_LOCKED;  // held for the start only, as the chip's layer does
  if (huart == &huart2 && the_board.while_sensor_tx_locked) {
    auto hook = std::move(the_board.while_sensor_tx_locked);
    the_board.while_sensor_tx_locked = nullptr;
    hook();
  }
  huart->gState = HAL_UART_STATE_BUSY_TX;
  huart->Lock = HAL_UNLOCKED;

  const bool on_sensor_link = huart == &huart2;
  // A command is whole only if the USART is enabled at the start and after each byte time. Events
  // run as time advances, so one of them can switch it off halfway; the command is still recorded,
  // marked as not whole.
  bool whole = !on_sensor_link || the_board.sensor_ue();
  for (std::uint16_t i = 0; i < Size; ++i) {
    the_board.advance_ns(host::BYTE_NS);
    if (on_sensor_link && !the_board.sensor_ue()) whole = false;
  }
  if (on_sensor_link) the_board.sensor_commands.push_back(host::SensorCommand{{pData, pData + Size}, whole});
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

}  // extern "C"
