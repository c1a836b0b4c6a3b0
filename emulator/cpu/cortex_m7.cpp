#include "cortex_m7.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace emu {

namespace {
constexpr std::uint32_t kThumbBit = 1u << 24;
constexpr std::uint32_t kStackAlignBit = 1u << 9;
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1u;
constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFFFFF9u;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFFFFFDu;
constexpr std::uint16_t kWfi = 0xBF30, kWfe = 0xBF20, kSev = 0xBF40, kBranchToSelf = 0xE7FE;
// CFSR / HFSR bits (ARMv7-M B3.2.15, B3.2.16)
constexpr std::uint32_t kCfsrIbusErr = 1u << 8, kCfsrPreciseErr = 1u << 9, kCfsrUndefInstr = 1u << 16,
                        kCfsrInvState = 1u << 17, kCfsrInvPc = 1u << 18;
constexpr std::uint32_t kHfsrForced = 1u << 30;
// Exception entry, return and tail-chain of the Cortex-M7 with zero-wait memory.
constexpr std::uint32_t kEntryCycles = 12, kReturnCycles = 10, kTailChainCycles = 6;
// Unused on the chip; mapped only for a moment while the memories are mapped.
constexpr std::uint64_t kOffsetSpacerBase = 0xA0000000u, kOffsetSpacerSize = 16u << 20;

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    fmt::print(stderr, "emulator: unicorn: {}: {}\n", what, uc_strerror(err));
    std::abort();
  }
}

unsigned thumb_length(std::uint16_t first_halfword) { return (first_halfword & 0xF800u) >= 0xE800u ? 4u : 2u; }
}  // namespace

CortexM7::CortexM7(EventQueue& queue, CoreClock& clock, SystemMemory& memory, Bus& bus, Nvic& nvic,
                   SystemControlSpace& scs, Diagnostics& diagnostics, Options options)
    : queue_(queue),
      clock_(clock),
      memory_(memory),
      bus_(bus),
      nvic_(nvic),
      scs_(scs),
      diagnostics_(diagnostics),
      cpi_fixed_(static_cast<std::uint64_t>(std::llround(options.cycles_per_instruction * 65536.0))),
      flash_blocks_(SystemMemory::kFlashSize / 2) {
  if (cpi_fixed_ == 0) cpi_fixed_ = 1;
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  // Must come before the first mapping (afterwards unicorn refuses it).
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M7), "cpu model");
  check(uc_mem_map_ptr(uc_, SystemMemory::kFlashBase, SystemMemory::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                       memory_.flash().data()),
        "map flash");
  // unicorn 2.0.1 sends every store to a page that shares a page-table leaf with
  // translated code through its slow path (several allocations per store). The leaf is
  // picked by the offset of the page in unicorn's RAM space, and mappings take their
  // offsets in the order they are made, so flash and SRAM were neighbours there: a
  // spacer mapped between them, and unmapped again, puts SRAM's pages in a leaf of
  // their own, without code.
  check(uc_mem_map(uc_, kOffsetSpacerBase, kOffsetSpacerSize, UC_PROT_NONE), "map spacer");
  check(uc_mem_map_ptr(uc_, SystemMemory::kRamBase, SystemMemory::kRamSize, UC_PROT_ALL, memory_.ram().data()),
        "map RAM");
  check(uc_mem_unmap(uc_, kOffsetSpacerBase, kOffsetSpacerSize), "unmap spacer");
  // Neighbouring register pages go in as one mapping: unicorn looks up the mapping
  // of every access that leaves the translated code by a search over its mappings.
  const auto page_list = bus_.pages();
  pages_.reserve(page_list.size());
  for (std::size_t first = 0; first < page_list.size();) {
    std::size_t end = first + 1;
    while (end < page_list.size() && page_list[end] == page_list[end - 1] + 0x1000u) ++end;
    pages_.push_back(MmioPage{this, page_list[first]});
    check(uc_mmio_map(uc_, page_list[first], 0x1000u * (end - first), on_mmio_read, &pages_.back(), on_mmio_write,
                      &pages_.back()),
          "map MMIO");
    first = end;
  }
  uc_hook hook;
  check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0), "block hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0), "intr hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid_memory), this, 1, 0),
        "memory hook");

  // Whatever may wake the core also ends the lazy work run while it sleeps (sleep_until).
  nvic_.on_attention = [this] {
    reschedule();
    queue_.interrupt();
  };
  nvic_.on_pended = [this] {
    if (scs_.sev_on_pend()) event_register_ = true;
  };
  scs_.current_exception = [this] { return ipsr_; };
  scs_.on_reset_request = [this] { halt("the firmware requested a system reset (AIRCR.SYSRESETREQ)"); };
  const auto previous_fatal = diagnostics_.on_fatal;
  diagnostics_.on_fatal = [this, previous_fatal] {
    if (previous_fatal) previous_fatal();
    halt("stopped on the first violation (strict mode)");
  };
}

CortexM7::~CortexM7() { uc_close(uc_); }

std::uint32_t CortexM7::reg(uc_arm_reg r) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, r, &v);
  return v;
}

void CortexM7::write_reg(uc_arm_reg r, std::uint32_t value) {
  masks_cached_ = false;
  uc_reg_write(uc_, r, &value);
}

CortexM7::Masks CortexM7::masks() const {
  if (masks_cached_ && !in_run_) return cached_masks_;
  const Masks live{(reg(UC_ARM_REG_PRIMASK) & 1u) != 0, static_cast<std::uint8_t>(reg(UC_ARM_REG_BASEPRI)),
                   (reg(UC_ARM_REG_FAULTMASK) & 1u) != 0};
  if (!in_run_) {
    cached_masks_ = live;
    masks_cached_ = true;
  }
  return live;
}

void CortexM7::charge(std::uint32_t cycles) {
  subcycles_ += cycles * cpi_fixed_;
  clock_.add_cycles(subcycles_ >> 16);
  subcycles_ &= 0xFFFFu;
}

void CortexM7::set_ipsr(unsigned exception) {
  ipsr_ = exception;
  write_reg(UC_ARM_REG_IPSR, exception);
}

std::string CortexM7::describe(std::uint32_t address) const {
  const std::string name = symbols_ != nullptr ? symbols_->describe(address & ~1u) : std::string{};
  return name.empty() ? fmt::format("0x{:08X}", address) : fmt::format("0x{:08X} ({})", address, name);
}

void CortexM7::reset() {
  const std::uint32_t vtor = scs_.vtor();
  const auto sp = memory_.peek32(vtor);
  const auto entry = memory_.peek32(vtor + 4);
  if (!sp || !entry) {
    halt(fmt::format("no vector table at VTOR 0x{:08X}", vtor));
    return;
  }
  if ((*entry & 1u) == 0) {
    halt(fmt::format("the reset vector 0x{:08X} has no Thumb bit", *entry));
    return;
  }
  write_reg(UC_ARM_REG_MSP, *sp);
  write_reg(UC_ARM_REG_SP, *sp);
  write_reg(UC_ARM_REG_XPSR, kThumbBit);
  write_reg(UC_ARM_REG_PC, *entry & ~1u);
  set_ipsr(0);
  sleeping_ = spinning_ = false;
  event_register_ = false;
}

void CortexM7::halt(std::string reason) {
  if (halted_) return;
  halted_ = true;
  halt_reason_ = std::move(reason);
  stop_requested_ = true;
  queue_.interrupt();
  if (in_run_) uc_emu_stop(uc_);
}

// --- hooks -----------------------------------------------------------------

const CortexM7::BlockInfo& CortexM7::block_info(std::uint32_t address, std::uint32_t size) {
  BlockInfo* info = nullptr;
  if (address - SystemMemory::kFlashBase < SystemMemory::kFlashSize) {
    info = &flash_blocks_[(address - SystemMemory::kFlashBase) / 2];
  } else {
    info = &other_blocks_[(std::uint64_t{address} << 32) | size];
  }
  if (info->size == size && info->key == (address | 1u)) return *info;
  info->key = address | 1u;
  info->size = size;
  info->count = 0;
  info->spin = false;
  info->sends_event = false;
  info->ends_in_wfe = false;
  const std::uint8_t* code = memory_.host(address, size);
  if (code == nullptr) {
    info->count = size / 2;
    return *info;
  }
  for (std::uint32_t at = 0; at + 1 < size;) {
    std::uint16_t hw;
    std::memcpy(&hw, code + at, 2);
    at += thumb_length(hw);
    ++info->count;
    if (hw == kSev) info->sends_event = true;
    info->ends_in_wfe = hw == kWfe;
  }
  std::uint16_t first;
  std::memcpy(&first, code, 2);
  info->spin = size == 2 && first == kBranchToSelf;
  return *info;
}

void CortexM7::on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user) {
  auto* self = static_cast<CortexM7*>(user);
  if (self->watch_pending_) {
    self->watch_hit_ = *self->watch_pending_;
    self->watch_pending_.reset();
    self->debug_stop_ = DebugStop::Watchpoint;
    self->stop_requested_ = true;
    uc_emu_stop(uc);
    return;
  }
  if (self->clock_.cycles() >= self->stop_cycle_ || self->stop_requested_) {
    self->stop_requested_ = true;
    uc_emu_stop(uc);
    return;
  }
  // An exception waits for PRIMASK/BASEPRI to change (cpsie, msr end a block).
  if (self->watch_masks_ && self->mask_state() != self->watched_masks_) {
    self->stop_requested_ = true;
    uc_emu_stop(uc);
    return;
  }
  const BlockInfo& info = self->block_info(static_cast<std::uint32_t>(address), size);
  if (info.spin) {
    self->spinning_ = true;
    self->stop_requested_ = true;
    uc_emu_stop(uc);
    return;
  }
  if (info.sends_event) self->event_register_ = true;  // before any `wfe`, which ends a block
  self->after_wfe_ = info.ends_in_wfe ? static_cast<std::uint32_t>(address) + size : 0;
  self->instructions_ += info.count;
  self->charge(info.count);
  if (self->block_observer) self->block_observer(static_cast<std::uint32_t>(address), info.count);
}

void CortexM7::on_interrupt(uc_engine* uc, std::uint32_t intno, void* user) {
  auto* self = static_cast<CortexM7*>(user);
  const std::uint32_t pc = self->reg(UC_ARM_REG_PC);
  if ((intno == 3 || intno == 8) && pc >= 0xFFFFFFE0u) {
    self->exception_return(pc | 1u);  // the branch cleared the Thumb bit
    return;
  }
  self->stop_requested_ = true;
  uc_emu_stop(uc);
  switch (intno) {
    case 2:  // svc: PC is past the instruction, the return address
      self->nvic_.set_pending(exception::kSvCall);
      break;
    case 7:  // bkpt
      self->halt(fmt::format("breakpoint at {}", self->describe(pc)));
      break;
    case 3:
      self->raise_fault(exception::kBusFault, kCfsrIbusErr, std::nullopt,
                        fmt::format("instruction fetch fault at {}", self->describe(pc)));
      break;
    default:
      self->raise_fault(exception::kUsageFault, kCfsrUndefInstr, std::nullopt,
                        fmt::format("CPU exception {} at {}", intno, self->describe(pc)));
      break;
  }
}

bool CortexM7::on_invalid_memory(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t,
                                 void* user) {
  auto* self = static_cast<CortexM7*>(user);
  self->fault_address_ = static_cast<std::uint32_t>(address);
  self->fault_type_ = type;
  return false;
}

std::uint64_t CortexM7::on_mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto* page = static_cast<MmioPage*>(user);
  CortexM7& self = *page->cpu;
  const std::uint32_t address = page->base + static_cast<std::uint32_t>(offset);
  self.sync_events();
  auto value = self.bus_.read(address, size);
  if (!value) {
    self.diagnostics_.violation(self.clock_.now(),
                                fmt::format("{}-byte read of 0x{:08X}: no register block there", size, address));
    value = 0;
  }
  if (self.register_read_observer) self.register_read_observer(address, *value, self.clock_.now());
  self.after_mmio();
  return *value;
}

void CortexM7::on_mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto* page = static_cast<MmioPage*>(user);
  CortexM7& self = *page->cpu;
  const std::uint32_t address = page->base + static_cast<std::uint32_t>(offset);
  self.sync_events();
  if (!self.bus_.write(address, size, static_cast<std::uint32_t>(value)))
    self.diagnostics_.violation(self.clock_.now(), fmt::format("{}-byte write of 0x{:X} to 0x{:08X}: no register "
                                                               "block there",
                                                               size, value, address));
  self.after_mmio();
}

// Brings the board's clock (the queue) up to the instruction that accesses a
// register, so that devices see the access at its own time.
void CortexM7::sync_events() { run_events(clock_.now()); }

// A register access may have scheduled an earlier event.
void CortexM7::after_mmio() {
  if (const auto next = queue_.next_time()) {
    const std::uint64_t cycle = clock_.cycle_at_time(*next);
    if (cycle < stop_cycle_) stop_cycle_ = cycle;
  }
}

// --- exceptions ----------------------------------------------------------

int CortexM7::execution_priority() const {
  const Masks m = masks();
  return nvic_.execution_priority(m.primask, m.basepri, m.faultmask);
}

bool CortexM7::can_take_exception() const { return nvic_.to_take(execution_priority()).has_value(); }

// WFI wakes on an exception that would pre-empt if PRIMASK were clear.
bool CortexM7::can_wake() const {
  const Masks m = masks();
  const int priority = nvic_.execution_priority(false, m.basepri, m.faultmask);
  return nvic_.to_take(priority).has_value();
}

std::uint32_t CortexM7::mask_state() const {
  const Masks m = masks();
  return (m.primask ? 1u : 0u) | (std::uint32_t{m.basepri} << 1) | (m.faultmask ? 1u << 9 : 0u);
}

bool CortexM7::take_pending_exception() {
  const auto e = nvic_.to_take(execution_priority());
  // Something pending that only the masks hold back: watch for them to change. One held
  // back by the active exceptions' priority waits for an exception return instead, which
  // chooses again itself; the masks cannot lower the priority below theirs.
  watch_masks_ = !e && nvic_.to_take(nvic_.execution_priority(false, 0, false)).has_value();
  if (watch_masks_) watched_masks_ = mask_state();
  if (!e) return false;
  return enter_exception(*e, reg(UC_ARM_REG_PC));
}

bool CortexM7::enter_exception(unsigned e, std::uint32_t return_address) {
  if (reg(UC_ARM_REG_CONTROL) & 2u) {
    halt("the process stack (CONTROL.SPSEL) is not modelled");
    return false;
  }
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  const bool pad = (sp & 4u) != 0;
  const std::uint32_t frame = (sp - 0x20u) & ~7u;
  const std::uint32_t xpsr = (reg(UC_ARM_REG_XPSR) & ~0x1FFu & ~kStackAlignBit) | ipsr_ | (pad ? kStackAlignBit : 0u);
  const std::array<std::uint32_t, 8> words = {reg(UC_ARM_REG_R0),  reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2),
                                              reg(UC_ARM_REG_R3),  reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR),
                                              return_address & ~1u, xpsr};
  std::uint8_t* stack = memory_.host(frame, 0x20);
  if (stack == nullptr) {
    halt(fmt::format("stack overflow: exception {} would stack its frame at 0x{:08X}", e, frame));
    return false;
  }
  std::memcpy(stack, words.data(), sizeof words);

  const auto vector = memory_.peek32(scs_.vtor() + 4u * e);
  if (!vector || (*vector & 1u) == 0) {
    halt(fmt::format("exception {}: vector 0x{:08X} is missing or has no Thumb bit", e, vector.value_or(0)));
    return false;
  }
  if (diagnostics_.tracing())
    diagnostics_.trace(clock_.now(), fmt::format("exception {} entry -> {} (return to {})", e, describe(*vector),
                                                 describe(return_address)));
  write_reg(UC_ARM_REG_SP, frame);
  write_reg(UC_ARM_REG_LR, ipsr_ != 0 ? kExcReturnHandler : kExcReturnThreadMsp);
  write_reg(UC_ARM_REG_XPSR, (xpsr & 0xF8000000u) | kThumbBit | e);
  set_ipsr(e);
  // With bit 0 set: unicorn takes bit 0 of a PC write as the Thumb state, and an
  // exception that pre-empts before the handler's first instruction stacks that state.
  write_reg(UC_ARM_REG_PC, *vector | 1u);
  nvic_.activate(e);
  if (exception_observer) exception_observer(e, clock_.now());
  sleeping_ = spinning_ = false;
  event_register_ = true;
  charge(kEntryCycles);
  return true;
}

void CortexM7::exception_return(std::uint32_t exc_return) {
  const unsigned returning = ipsr_;
  if (returning == 0 || (exc_return != kExcReturnHandler && exc_return != kExcReturnThreadMsp)) {
    stop_requested_ = true;
    uc_emu_stop(uc_);
    raise_fault(exception::kUsageFault, kCfsrInvPc, std::nullopt,
                fmt::format("invalid exception return 0x{:08X} in exception {}{}", exc_return, returning,
                            exc_return == kExcReturnThreadPsp ? " (process stack not modelled)" : ""));
    return;
  }
  nvic_.deactivate(returning);
  event_register_ = true;
  if (diagnostics_.tracing()) diagnostics_.trace(clock_.now(), fmt::format("exception {} return", returning));

  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  std::array<std::uint32_t, 8> words{};
  const std::uint8_t* stack = memory_.host(sp, 0x20);
  if (stack == nullptr) {
    halt(fmt::format("exception return: frame at 0x{:08X} is not in RAM", sp));
    return;
  }
  std::memcpy(words.data(), stack, sizeof words);
  const unsigned back_to = words[7] & 0x1FFu;
  if ((exc_return == kExcReturnThreadMsp) != (back_to == 0)) {
    halt(fmt::format("exception return 0x{:08X} does not match the stacked IPSR {}", exc_return, back_to));
    return;
  }

  // Tail-chaining: a pending exception that pre-empts the context being
  // returned to is entered straight away on the same frame.
  const int priority_after = execution_priority();
  if (const auto next = nvic_.to_take(priority_after)) {
    const auto vector = memory_.peek32(scs_.vtor() + 4u * *next);
    if (vector && (*vector & 1u)) {
      if (diagnostics_.tracing())
        diagnostics_.trace(clock_.now(), fmt::format("exception {} tail-chained -> {}", *next, describe(*vector)));
      write_reg(UC_ARM_REG_LR, exc_return);
      write_reg(UC_ARM_REG_XPSR, (reg(UC_ARM_REG_XPSR) & 0xF8000000u) | kThumbBit | *next);
      set_ipsr(*next);
      write_reg(UC_ARM_REG_PC, *vector | 1u);
      nvic_.activate(*next);
      if (exception_observer) exception_observer(*next, clock_.now());
      charge(kTailChainCycles);
      return;
    }
  }

  write_reg(UC_ARM_REG_R0, words[0]);
  write_reg(UC_ARM_REG_R1, words[1]);
  write_reg(UC_ARM_REG_R2, words[2]);
  write_reg(UC_ARM_REG_R3, words[3]);
  write_reg(UC_ARM_REG_R12, words[4]);
  write_reg(UC_ARM_REG_LR, words[5]);
  write_reg(UC_ARM_REG_SP, sp + 0x20u + ((words[7] & kStackAlignBit) ? 4u : 0u));
  if ((words[7] & kThumbBit) == 0) {
    stop_requested_ = true;
    uc_emu_stop(uc_);
    raise_fault(exception::kUsageFault, kCfsrInvState, std::nullopt, "exception return to a frame without the Thumb bit");
    return;
  }
  write_reg(UC_ARM_REG_XPSR, words[7] & ~kStackAlignBit);
  set_ipsr(back_to);
  charge(kReturnCycles);
  write_reg(UC_ARM_REG_PC, words[6] | 1u);
}

void CortexM7::raise_fault(unsigned kind, std::uint32_t cfsr, std::optional<std::uint32_t> address,
                           const std::string& what) {
  diagnostics_.violation(clock_.now(), fmt::format("fault: {}", what));
  if (halted_) return;
  const int current = execution_priority();
  const bool own_handler = nvic_.enabled(kind) && nvic_.group_priority(kind) < current;
  const unsigned target = own_handler ? kind : exception::kHardFault;
  if (nvic_.group_priority(target) >= current || nvic_.active(target)) {
    halt(fmt::format("lockup: {} while the core runs at priority {}", what, current));
    return;
  }
  scs_.record_fault(cfsr, own_handler ? 0u : kHfsrForced, address);
  enter_exception(target, reg(UC_ARM_REG_PC));
}

// --- the run loop ----------------------------------------------------------

void CortexM7::execute(Picoseconds deadline) {
  stop_cycle_ = clock_.cycle_at_time(deadline);
  if (stop_cycle_ <= clock_.cycles()) stop_cycle_ = clock_.cycles() + 1;
  stop_requested_ = false;
  fault_address_.reset();
  in_run_ = true;
  masks_cached_ = false;  // the firmware may change them
  const std::uint32_t start = reg(UC_ARM_REG_PC) | 1u;
  const uc_err err = uc_emu_start(uc_, start, 0, 0, 0);
  in_run_ = false;
  masks_cached_ = false;
  clock_.catch_up(clock_.now());
  if (halted_) return;

  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  switch (err) {
    case UC_ERR_OK:
      if (!stop_requested_) {
        std::uint16_t previous = 0;
        if (const std::uint8_t* p = memory_.host(pc - 2, 2)) std::memcpy(&previous, p, 2);
        if (stepping_ || breakpoints_.contains(pc & ~1u)) {
          debug_stop_ = stepping_ ? DebugStop::Step : DebugStop::Breakpoint;  // reached an exit
        } else if (previous == kWfe) {
          wait_for_event_instruction();
        } else if (previous == kWfi) {
          sleeping_ = true;
          sleep_on_event_ = false;
          if (scs_.deep_sleep())
            diagnostics_.violation(clock_.now(), "wfi with SCR.SLEEPDEEP: Stop mode is not modelled (sleeps as WFI)");
        } else {
          halt(fmt::format("the core stopped unexpectedly at {}", describe(pc)));
        }
      }
      return;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT: {
      const bool write = err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT;
      raise_fault(exception::kBusFault, kCfsrPreciseErr, fault_address_,
                  fmt::format("{} of {} in the block at {}", write ? "write" : "read",
                              fault_address_ ? bus_.describe(*fault_address_) : std::string("an invalid address"),
                              describe(pc)));
      return;
    }
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
      raise_fault(exception::kBusFault, kCfsrIbusErr, std::nullopt,
                  fmt::format("instruction fetch from {}", describe(fault_address_.value_or(pc))));
      return;
    case UC_ERR_INSN_INVALID:
      if (after_wfe_ != 0 && pc == after_wfe_) {
        wait_for_event_instruction();
        return;
      }
      raise_fault(exception::kUsageFault, kCfsrUndefInstr, std::nullopt,
                  fmt::format("undefined instruction in the block at {}", describe(pc)));
      return;
    default:
      halt(fmt::format("unicorn stopped with \"{}\" at {}", uc_strerror(err), describe(pc)));
      return;
  }
}

// `wfe` has just retired (the PC is after it).
void CortexM7::wait_for_event_instruction() {
  after_wfe_ = 0;
  if (event_register_) {
    event_register_ = false;  // an event came since the last one was consumed: go on
    return;
  }
  sleeping_ = true;
  sleep_on_event_ = true;
}

void CortexM7::run_events(Picoseconds until) {
  clock_.set_event_time(queue_.now_address());
  queue_.run_until(until);
  clock_.set_event_time(nullptr);
  clock_.catch_up(queue_.now());
}

// Idle until `until`, the next action's time (or the end of the run): the lazy
// items before it run now, unless one of them may wake the core (the NVIC's
// attention) or schedules an action; the core then wakes at that item's time.
// Actions run only once the core's clock has reached them (SysTick counts core
// cycles). Returns the time to move the core to.
Picoseconds CortexM7::sleep_until(Picoseconds until) {
  if (until == 0) return until;
  clock_.set_event_time(queue_.now_address());
  const bool early = queue_.run_lazy_until(until - 1);
  clock_.set_event_time(nullptr);
  return early ? std::max(queue_.now(), clock_.now()) : until;
}

bool CortexM7::run_until(Picoseconds until) {
  while (true) {
    const Picoseconds now = clock_.now();
    run_events(now);
    if (debug_stop_ != DebugStop::None) return true;
    if (halted_) {
      // The chip's peripherals keep running while the core is stopped.
      if (now < until) {
        const Picoseconds next = std::min(queue_.next_event_time().value_or(until), until);
        clock_.skip_to(next);
        run_events(clock_.now());
        continue;
      }
      return false;
    }
    if (take_pending_exception()) continue;
    if (now >= until) return true;
    if (sleeping_ || spinning_) {
      if (sleeping_ && (sleep_on_event_ ? event_register_ || can_take_exception() : can_wake())) {
        // An exception that wakes a `wfe` is taken next; its entry sets the event
        // register again, as on the core.
        if (sleep_on_event_) event_register_ = false;
        sleeping_ = false;
        continue;
      }
      const Picoseconds woke = sleep_until(std::min(queue_.next_event_time().value_or(until), until));
      idle_time_ += woke - now;
      clock_.skip_to(woke);
      if (spinning_) spinning_ = false;  // look again after the events: a handler may leave the loop
      else continue;
    }
    execute(std::min(queue_.next_time().value_or(until), until));
  }
}

// --- debug access ------------------------------------------------------------

void CortexM7::invalidate_code(std::uint32_t address, std::uint32_t length) {
  if (length == 0) return;
  uc_ctl_remove_cache(uc_, address, std::uint64_t{address} + length);
}

void CortexM7::invalidate_all_code() {
  invalidate_code(SystemMemory::kFlashBase, SystemMemory::kFlashSize);
  invalidate_code(SystemMemory::kRamBase, SystemMemory::kRamSize);
}

// Breakpoints and steps are unicorn exits (the translator ends a block in
// front of them), not code hooks: a code hook, even one bounded to a single
// address, upsets conditional execution in Thumb IT blocks elsewhere.
void CortexM7::apply_exits(const std::vector<std::uint64_t>& extra, std::optional<std::uint32_t> except) {
  if (!exits_enabled_) {
    check(uc_ctl_exits_enable(uc_), "exits");
    exits_enabled_ = true;
  }
  std::vector<std::uint64_t> exits;
  for (const std::uint32_t b : breakpoints_)
    if (b != except) exits.push_back(b);
  exits.insert(exits.end(), extra.begin(), extra.end());
  check(uc_ctl_set_exits(uc_, exits.data(), exits.size()), "set exits");
}

// The instructions that an IT instruction at `address` makes conditional
// (none if it is not one).
std::vector<std::uint32_t> CortexM7::it_block(std::uint32_t address) const {
  std::vector<std::uint32_t> inside;
  const std::uint8_t* code = memory_.host(address, 2);
  if (code == nullptr) return inside;
  std::uint16_t it;
  std::memcpy(&it, code, 2);
  const unsigned mask = it & 0xFu;
  if ((it & 0xFF00u) != 0xBF00u || mask == 0) return inside;  // mask 0: nop, wfi and other hints
  const unsigned count = 4 - static_cast<unsigned>(__builtin_ctz(mask));
  std::uint32_t at = address + 2;
  for (unsigned i = 0; i < count; ++i) {
    inside.push_back(at);
    const std::uint8_t* p = memory_.host(at, 2);
    if (p == nullptr) break;
    std::uint16_t hw;
    std::memcpy(&hw, p, 2);
    at += thumb_length(hw);
  }
  return inside;
}

bool CortexM7::inside_it_block(std::uint32_t address) const {
  for (std::uint32_t back = 2; back <= 16 && back <= address; back += 2) {
    const auto inside = it_block(address - back);
    if (std::find(inside.begin(), inside.end(), address) != inside.end()) return true;
  }
  return false;
}

bool CortexM7::set_breakpoint(std::uint32_t address, bool on) {
  address &= ~1u;
  if (on == breakpoints_.contains(address)) return true;
  // The core cannot stop between an IT instruction and the instructions it conditions.
  if (on && inside_it_block(address)) return false;
  if (on) breakpoints_.insert(address);
  else breakpoints_.erase(address);
  apply_exits();
  invalidate_code(address, 2);  // the blocks that run across it
  return true;
}

void CortexM7::set_write_watchpoint(std::uint32_t address, std::uint32_t length, bool on) {
  const auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(),
                               [&](const Watchpoint& w) { return w.address == address && w.length == length; });
  if (on == (it != watchpoints_.end()) || length == 0) return;
  if (on) {
    // A wider store that begins below the range still touches it.
    const std::uint64_t first = address >= 7 ? address - 7 : 0;
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_watched_write), this, first,
                      std::uint64_t{address} + length - 1),
          "watchpoint");
    watchpoints_.push_back(Watchpoint{address, length, hook});
  } else {
    uc_hook_del(uc_, it->hook);
    watchpoints_.erase(it);
  }
  invalidate_all_code();
}

void CortexM7::on_watched_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t,
                                void* user) {
  auto* self = static_cast<CortexM7*>(user);
  for (const Watchpoint& w : self->watchpoints_) {
    if (address < std::uint64_t{w.address} + w.length && address + static_cast<std::uint64_t>(size) > w.address) {
      // Reported at the next block boundary, where the core can stop cleanly.
      if (!self->watch_pending_) self->watch_pending_ = w.address;
      return;
    }
  }
}

void CortexM7::resume_from_debug_stop() {
  // A breakpoint at the PC would stop the core at once: step over it first.
  if (breakpoints_.contains(reg(UC_ARM_REG_PC) & ~1u)) step_instruction();
  debug_stop_ = DebugStop::None;
}

void CortexM7::step_instruction() {
  debug_stop_ = DebugStop::None;
  run_events(clock_.now());
  if (halted_) return;
  sleeping_ = spinning_ = false;
  // Every other instruction of the image is an exit: whatever the instruction
  // does (branch, return, fault, exception return), the next one stops it.
  // An IT instruction and the instructions it conditions are one step.
  const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
  const auto conditioned = it_block(pc);
  std::vector<std::uint64_t> everywhere;
  if (symbols_ != nullptr) {
    for (const auto& segment : symbols_->segments()) {
      if (segment.address - SystemMemory::kFlashBase >= SystemMemory::kFlashSize) continue;
      for (std::uint32_t a = segment.address & ~1u; a < segment.address + segment.bytes.size(); a += 2)
        if (a != pc && std::find(conditioned.begin(), conditioned.end(), a) == conditioned.end())
          everywhere.push_back(a);
    }
  }
  apply_exits(everywhere, pc);  // a breakpoint here does not hold the step
  invalidate_all_code();
  stepping_ = true;
  execute(clock_.now() + kSecond);
  stepping_ = false;
  apply_exits();
  invalidate_all_code();
  run_events(clock_.now());
  if (debug_stop_ != DebugStop::Watchpoint) debug_stop_ = DebugStop::Step;
}

}  // namespace emu
