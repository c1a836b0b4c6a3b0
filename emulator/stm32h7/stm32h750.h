// The STM32H750VBTx as the board sees it: the Cortex-M7 core, its memories and
// the peripheral models on their bus addresses, wired as the reference manual
// wires them (interrupt lines, DMA requests, kernel clocks, EXTI sources).
// The devices of the board connect through the USARTs' serial ports and the
// GPIO pins (board_ports.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "axi_fmc.h"
#include "bus.h"
#include "core_clock.h"
#include "cortex_m7.h"
#include "dbgmcu.h"
#include "diagnostics.h"
#include "dma.h"
#include "elf_image.h"
#include "event_queue.h"
#include "exti.h"
#include "flash_interface.h"
#include "gpio.h"
#include "nvic.h"
#include "pwr.h"
#include "rcc.h"
#include "syscfg.h"
#include "system_control.h"
#include "system_memory.h"
#include "systick.h"
#include "timer.h"
#include "usart.h"

namespace emu {

struct ChipOptions {
  std::uint16_t rev_id = 0x2003;  // DBGMCU_IDCODE.REV_ID: 0x1003 revision Y, 0x2003 revision V
  double cycles_per_instruction = 1.0;
  // The serial links' characters kept as lazy work and moved by the DMA at once
  // where nothing else follows (usart.h); false: the per-byte model.
  bool serial_per_transfer = true;
  Rcc::Options rcc;
};

class Stm32h750 {
 public:
  enum Port : unsigned { kPortA = 0, kPortB = 1, kPortC = 2, kPortD = 3, kPortH = 7 };
  static constexpr unsigned kUsart1Irq = 37, kUsart2Irq = 38, kTim5Irq = 50;
  static constexpr std::uint32_t kUsart1Base = 0x40011000u, kUsart2Base = 0x40004400u;
  // The alternate function of USART1 on PA9/PA10 and USART2 on PA2/PA3
  // (the datasheet's alternate-function table for port A).
  static constexpr unsigned kAfUsart12 = 7;

  Stm32h750(EventQueue& queue, Diagnostics& diagnostics, ChipOptions options = {});
  Stm32h750(const Stm32h750&) = delete;
  Stm32h750& operator=(const Stm32h750&) = delete;

  // Loads the image into flash/RAM and resets the core from its vector table.
  bool load(const std::string& elf_path, std::string& error);

  // Runs the firmware and the board's events up to `until`; false once the
  // core has stopped for good (see CortexM7::run_until).
  bool run_until(Picoseconds until) { return cpu_->run_until(until); }
  Picoseconds now() const { return clock_.now(); }

  // What the board connects to.
  Usart& usart1() { return usart1_; }
  Usart& usart2() { return usart2_; }
  GpioPort& gpio(Port port);
  // Whether a pin is in alternate mode with `function` (how a USART reaches its pins).
  std::function<bool()> alternate(Port port, unsigned pin, unsigned function);

  // For tests, traces and the status line.
  CortexM7& cpu() { return *cpu_; }
  SystemMemory& memory() { return memory_; }
  CoreClock& clock() { return clock_; }
  Nvic& nvic() { return nvic_; }
  SysTick& systick() { return systick_; }
  Rcc& rcc() { return rcc_; }
  Pwr& pwr() { return pwr_; }
  FlashInterface& flash() { return flash_; }
  Exti& exti() { return exti_; }
  DmaController& dma(unsigned controller) { return controller == 1 ? dma1_ : dma2_; }
  GeneralTimer& tim5() { return tim5_; }
  AxiInterconnect& axi() { return axi_; }
  Fmc& fmc() { return fmc_; }
  Bus& bus() { return bus_; }
  const ElfImage* image() const { return image_ ? &*image_ : nullptr; }

  // A firmware variable by its symbol (plain memory read, no side effects).
  std::optional<std::uint32_t> symbol_address(const std::string& name) const;
  std::optional<std::uint32_t> read_u32(const std::string& symbol);
  std::optional<std::uint8_t> read_u8(const std::string& symbol);

 private:
  EventQueue& queue_;
  Diagnostics& diagnostics_;
  CoreClock clock_;
  Bus bus_;
  SystemMemory memory_;
  Nvic nvic_;
  SysTick systick_;
  SystemControlSpace scs_;
  Pwr pwr_;
  FlashInterface flash_;
  Rcc rcc_;
  Syscfg syscfg_;
  Exti exti_;
  std::array<GpioPort, 8> gpio_;
  DmaMux dmamux_;
  DmaRequestLines dma_lines_;
  DmaController dma1_;
  DmaController dma2_;
  Usart usart1_;
  Usart usart2_;
  GeneralTimer tim5_;
  Dbgmcu dbgmcu_;
  AxiInterconnect axi_;
  Fmc fmc_;
  std::unique_ptr<CortexM7> cpu_;
  std::optional<ElfImage> image_;
};

}  // namespace emu
