// The core's interrupt controller (NVIC) and system handler priorities.
#include "stm32h7xx_hal.h"

namespace {

constexpr std::uint32_t kPriorityShift = 8 - NVIC_PRIO_BITS;  // priorities sit in the top bits of a byte
constexpr std::uint32_t kMaxGroup = 7;

std::uint32_t current_group() { return (SCB->AIRCR & SCB_AIRCR_PRIGROUP) >> SCB_AIRCR_PRIGROUP_Pos; }

// ARMv7-M priority grouping: PRIGROUP g splits the byte at bit g, so of the
// implemented bits 7 - g (at most all of them) are pre-emption priority.
std::uint32_t encode_priority(std::uint32_t group, std::uint32_t preempt, std::uint32_t sub) {
  const std::uint32_t preempt_bits = (kMaxGroup - group) < NVIC_PRIO_BITS ? kMaxGroup - group : NVIC_PRIO_BITS;
  const std::uint32_t sub_bits = group + NVIC_PRIO_BITS > kMaxGroup ? group + NVIC_PRIO_BITS - kMaxGroup : 0;
  return ((preempt & ((1u << preempt_bits) - 1)) << sub_bits) | (sub & ((1u << sub_bits) - 1));
}

std::uint32_t irq_word(IRQn_Type irq) { return static_cast<std::uint32_t>(irq) >> 5; }
std::uint32_t irq_bit(IRQn_Type irq) { return 1u << (static_cast<std::uint32_t>(irq) & 31u); }

}  // namespace

void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup) {
  const std::uint32_t kept = SCB->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP);
  SCB->AIRCR = kept | SCB_AIRCR_VECTKEY | ((PriorityGroup & kMaxGroup) << SCB_AIRCR_PRIGROUP_Pos);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t PreemptPriority, std::uint32_t SubPriority) {
  const auto value =
      static_cast<std::uint8_t>(encode_priority(current_group(), PreemptPriority, SubPriority) << kPriorityShift);
  if (IRQn >= 0) {
    NVIC->IP[static_cast<std::uint32_t>(IRQn)] = value;
  } else {
    // System exceptions: exception number = IRQn + 16; SHPR starts at number 4.
    const std::uint32_t exception = static_cast<std::uint32_t>(IRQn + 16);
    SCB->SHPR[exception - SCB_SHPR_INDEX_OFFSET] = value;
  }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  if (IRQn < 0) return;  // system exceptions are always enabled
  NVIC->ISER[irq_word(IRQn)] = irq_bit(IRQn);
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  if (IRQn < 0) return;
  NVIC->ICER[irq_word(IRQn)] = irq_bit(IRQn);
  // The interrupt must not be taken once this call has returned.
  device::data_synchronization_barrier();
  device::instruction_synchronization_barrier();
}

void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
  if (IRQn < 0) return;
  NVIC->ICPR[irq_word(IRQn)] = irq_bit(IRQn);
}
