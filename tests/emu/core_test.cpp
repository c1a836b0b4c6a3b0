// The Cortex-M7 model against small test images: exact instruction counts,
// exception nesting, tail-chaining and masking, SysTick with idle skipping,
// and faults; the event queue with its lazy work.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "stm32h7/stm32h750.h"

namespace emu {
namespace {

std::string fixture(const char* name) { return std::string(EMU_FIXTURE_DIR) + "/" + name; }

struct Board {
  EventQueue queue;
  Diagnostics diagnostics;
  Stm32h750 chip{queue, diagnostics};

  explicit Board(const char* image, std::uint32_t scenario = 0) {
    diagnostics.set_report_stream(nullptr);
    std::string error;
    if (!chip.load(fixture(image), error)) ADD_FAILURE() << error;
    if (scenario != 0) *reinterpret_cast<std::uint32_t*>(chip.memory().host(*chip.symbol_address("scenario"), 4)) = scenario;
  }
  std::string log() {
    const auto length = chip.read_u32("log_length").value_or(0);
    const auto* text = chip.memory().host(*chip.symbol_address("log_text"), length);
    return std::string(reinterpret_cast<const char*>(text), length);
  }
};

// Items every 10 ps; what each one does is up to the test.
struct Ticker final : LazyWork {
  EventQueue& queue;
  std::vector<Picoseconds> ran;
  std::function<void(Picoseconds)> on_item;
  Picoseconds next = 10, last = 60;
  explicit Ticker(EventQueue& q) : queue(q) { queue.add_lazy(this); }
  ~Ticker() override { queue.remove_lazy(this); }
  Picoseconds next_due() const override { return next <= last ? next : kNever; }
  void run_next() override {
    ran.push_back(queue.now());
    next += 10;
    if (on_item) on_item(queue.now());
  }
};

// Lazy items run in time order with the actions (an item first at a tie), each at its
// own time. While the core sleeps only they run, up to the first that interrupts or
// schedules an action, so an action scheduled by one is never skipped over.
TEST(EventQueue, LazyItemsRunInTimeOrderWithActionsAndStopTheIdleRunWhereTheyMatter) {
  {
    EventQueue queue;
    Ticker ticker(queue);
    std::vector<std::pair<char, Picoseconds>> order;
    ticker.on_item = [&](Picoseconds t) { order.emplace_back('L', t); };
    for (const Picoseconds t : {Picoseconds{5}, Picoseconds{20}, Picoseconds{25}})
      queue.at(t, [&, t] { order.emplace_back('A', t); });
    EXPECT_EQ(queue.next_time(), Picoseconds{5});
    queue.run_until(30);
    const std::vector<std::pair<char, Picoseconds>> expected = {{'A', 5},  {'L', 10}, {'L', 20},
                                                                {'A', 20}, {'A', 25}, {'L', 30}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(queue.next_time(), Picoseconds{40});
    EXPECT_EQ(queue.next_event_time(), std::nullopt);
  }
  {
    EventQueue queue;
    Ticker ticker(queue);
    ticker.on_item = [&](Picoseconds t) {
      if (t == 30) queue.interrupt();
    };
    EXPECT_TRUE(queue.run_lazy_until(100));
    EXPECT_EQ(queue.now(), Picoseconds{30});
    EXPECT_FALSE(queue.run_lazy_until(45));
    EXPECT_EQ(ticker.ran, (std::vector<Picoseconds>{10, 20, 30, 40}));
  }
  {
    EventQueue queue;
    Ticker ticker(queue);
    bool action_ran = false;
    ticker.on_item = [&](Picoseconds t) {
      if (t == 20) queue.at(35, [&] { action_ran = true; });
    };
    EXPECT_TRUE(queue.run_lazy_until(100));  // stops before the item at 40: the action at 35 comes first
    EXPECT_EQ(ticker.ran, (std::vector<Picoseconds>{10, 20, 30}));
    EXPECT_FALSE(action_ran);
    EXPECT_EQ(queue.next_event_time(), Picoseconds{35});
  }
}

TEST(CortexM7, CountsEveryRetiredInstructionIncludingSkippedItSlots) {
  Board board("count.elf");
  // At 64 MHz and one cycle per instruction 50 us are 3200 instructions; a
  // run slice ends at the first block boundary after its deadline.
  EXPECT_TRUE(board.chip.run_until(50 * kMicrosecond));
  EXPECT_GE(board.chip.cpu().instructions(), 3200u);
  EXPECT_LT(board.chip.cpu().instructions(), 3200u + 9);
  EXPECT_FALSE(board.chip.run_until(kSecond));
  EXPECT_NE(board.chip.cpu().halt_reason().find("breakpoint"), std::string::npos);
  // 3 set-up instructions, 1000 passes of 6 (the IT block retires both
  // slots), the breakpoint.
  EXPECT_EQ(board.chip.cpu().instructions(), 6004u);
  EXPECT_EQ(board.chip.now(), kSecond);  // the peripherals ran on to the end
}

TEST(CortexM7, NestsTailChainsAndMasksExceptionsByPriority) {
  Board board("core_fixture.elf", 1);
  EXPECT_FALSE(board.chip.run_until(10 * kMillisecond));
  // IRQ0 is pre-empted by the higher-priority IRQ1 it pends; IRQ2 (same
  // priority) tail-chains after it; IRQ3 waits for PRIMASK to clear.
  EXPECT_EQ(board.log(), "ABaCDEFG");
  EXPECT_EQ(board.chip.nvic().active_count(), 0u);
  EXPECT_TRUE(board.diagnostics.violations().empty());
}

// Exception entry (12 cycles), return (10) and tail-chaining (6) take time on top of
// the instructions: the same run as above, cycles less instructions at every block.
TEST(CortexM7, ChargesExceptionEntryReturnAndTailChainCycles) {
  Board board("core_fixture.elf", 1);
  std::uint64_t charged = 0;
  board.chip.cpu().block_observer = [&](std::uint32_t, std::uint32_t) {
    charged = board.chip.clock().cycles() - board.chip.cpu().instructions();
  };
  EXPECT_FALSE(board.chip.run_until(10 * kMillisecond));
  ASSERT_EQ(board.log(), "ABaCDEFG");
  // IRQ0 entry, IRQ1 entry and return, IRQ0 tail-chained into IRQ2, IRQ2 return, IRQ3 entry and return.
  EXPECT_EQ(charged, 12u + 12u + 10u + 6u + 10u + 12u + 10u);
}

// A higher-priority exception that arrives while a lower one is being entered pre-empts
// before the handler's first instruction; its frame must carry the Thumb state, or the
// return faults. SysTick's phase is swept across IRQ0's entry.
TEST(CortexM7, PreemptionBeforeTheHandlersFirstInstructionReturnsCleanly) {
  for (std::uint32_t reload = 1; reload <= 60; ++reload) {
    Board board("core_fixture.elf", 4);
    *reinterpret_cast<std::uint32_t*>(board.chip.memory().host(*board.chip.symbol_address("systick_reload"), 4)) =
        reload;
    EXPECT_FALSE(board.chip.run_until(10 * kMillisecond));
    EXPECT_EQ(board.log(), "AaZ") << "reload " << reload;
    EXPECT_TRUE(board.diagnostics.violations().empty()) << "reload " << reload;
  }
}

TEST(CortexM7, SleepsThroughIdleTimeUntilTheNextSysTick) {
  Board board("core_fixture.elf", 2);
  EXPECT_FALSE(board.chip.run_until(kSecond));
  EXPECT_EQ(board.chip.read_u32("ticks"), 10u);
  // Ten 1 ms ticks at 64 MHz, nearly all of them asleep.
  EXPECT_GE(board.chip.cpu().idle_time(), 9 * kMillisecond);
  EXPECT_LT(board.chip.cpu().instructions(), 1000u);
  EXPECT_EQ(board.chip.systick().load(), 63999u);
}

TEST(CortexM7, WfeGoesOnAfterAnExceptionAndWakesWhenADisabledInterruptPends) {
  Board board("core_fixture.elf", 5);
  EXPECT_FALSE(board.chip.run_until(10 * kMillisecond));
  EXPECT_NE(board.chip.cpu().halt_reason().find("breakpoint"), std::string::npos) << board.chip.cpu().halt_reason();
  EXPECT_EQ(board.log(), "12");
  EXPECT_EQ(board.chip.read_u32("ticks"), 1u);
  // The second WFE slept until TIM5's first update, 1 ms after it started.
  EXPECT_GE(board.chip.cpu().idle_time(), 900 * kMicrosecond);
  EXPECT_LE(board.chip.now(), 10 * kMillisecond);
  EXPECT_TRUE(board.chip.nvic().pending(exception::irq(50))) << "pending, never taken";
  for (const auto& v : board.diagnostics.violations()) ADD_FAILURE() << v;
}

TEST(CortexM7, StrayAccessFaultsIntoHardFaultAndIsReported) {
  Board board("core_fixture.elf", 3);
  EXPECT_FALSE(board.chip.run_until(kMillisecond));
  EXPECT_EQ(board.chip.read_u32("fault_hfsr"), 1u << 30);             // FORCED
  EXPECT_EQ(board.chip.read_u32("fault_cfsr").value_or(0) & 0x8200u, 0x8200u);  // PRECISERR, BFARVALID
  EXPECT_EQ(board.chip.read_u32("fault_bfar"), 0x30000000u);
  ASSERT_EQ(board.diagnostics.violations().size(), 1u);
  EXPECT_NE(board.diagnostics.violations()[0].find("0x30000000"), std::string::npos);
}

TEST(CortexM7, StrictModeStopsAtTheFirstViolation) {
  Board board("core_fixture.elf", 3);
  board.diagnostics.set_strict(true);
  EXPECT_FALSE(board.chip.run_until(kMillisecond));
  EXPECT_TRUE(board.diagnostics.fatal());
  EXPECT_EQ(board.chip.read_u32("fault_hfsr"), 0u);  // stopped before the handler ran
}

// A debugger's stops must neither change what the program computes (IT blocks
// included) nor lose or add a retired instruction.
TEST(CortexM7, BreakpointsAndStepsStopExactlyAndKeepTheCount) {
  Board board("count.elf");
  auto& cpu = board.chip.cpu();
  const std::uint32_t loop = *board.chip.symbol_address("reset_handler") + 8;
  const std::uint32_t ite = loop + 2, subs = loop + 8;  // inside the loop's block
  EXPECT_FALSE(cpu.set_breakpoint(ite + 4, true)) << "the core cannot stop inside an IT block";
  EXPECT_TRUE(cpu.set_breakpoint(subs, true));

  EXPECT_TRUE(board.chip.run_until(kSecond));
  EXPECT_EQ(cpu.debug_stop(), CortexM7::DebugStop::Breakpoint);
  EXPECT_EQ(cpu.pc(), subs);
  EXPECT_EQ(cpu.instructions(), 3u + 4u);
  const Picoseconds stopped_at = board.chip.now();

  cpu.step_instruction();  // over the breakpoint, as gdb does
  EXPECT_EQ(cpu.debug_stop(), CortexM7::DebugStop::Step);
  EXPECT_EQ(cpu.pc(), subs + 2);
  EXPECT_EQ(cpu.instructions(), 8u);
  EXPECT_GT(board.chip.now(), stopped_at);

  cpu.resume_from_debug_stop();
  EXPECT_TRUE(board.chip.run_until(kSecond));
  EXPECT_EQ(cpu.pc(), subs);
  EXPECT_EQ(cpu.instructions(), 8u + 5u);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_R2), 4u);  // two passes through the IT block's else slot

  cpu.set_breakpoint(subs, false);
  cpu.step_instruction();  // subs
  cpu.step_instruction();  // bne
  cpu.step_instruction();  // cmp
  EXPECT_EQ(cpu.pc(), ite);
  cpu.step_instruction();  // ite with its two slots
  EXPECT_EQ(cpu.pc(), subs);
  EXPECT_EQ(cpu.instructions(), 13u + 3u + 3u);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_R2), 6u);

  cpu.resume_from_debug_stop();
  EXPECT_FALSE(board.chip.run_until(kSecond));
  EXPECT_EQ(cpu.instructions(), 6004u);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_R2), 2000u);
}

}  // namespace
}  // namespace emu
