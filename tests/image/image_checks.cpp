// Checks on the built firmware image: what the board needs before any code
// runs (vector table, memory map, heap and stack room) and what the build
// promises (no FPU instructions, every entry point linked).
#include <elf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "elf_image.h"

namespace {

using image::ElfImage;

constexpr std::uint32_t kFlashStart = 0x08000000;
constexpr std::uint32_t kFlashSize = 128 * 1024;
constexpr std::uint32_t kSramStart = 0x24000000;
constexpr std::uint32_t kSramEnd = 0x24080000;
constexpr std::uint32_t kVectorWords = 166;
constexpr std::uint32_t kSystemWords = 16;  // initial SP and exceptions 1-15

bool in_range(std::uint32_t start, std::uint32_t size, std::uint32_t lo, std::uint32_t hi) {
  return start >= lo && start <= hi && size <= hi - start;
}

class Image : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    auto loaded = ElfImage::load(FIRMWARE_ELF_PATH, error);
    if (loaded) elf_ = new ElfImage(std::move(*loaded));
    load_error_ = error;
  }
  static void TearDownTestSuite() {
    delete elf_;
    elf_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(elf_, nullptr) << load_error_; }

  static std::uint32_t address_of(const std::string& name) {
    const auto s = elf_->symbol(name);
    EXPECT_TRUE(s.has_value()) << name << " is not in the image";
    return s ? s->value : 0;
  }
  static std::uint32_t vector(std::uint32_t index) {
    const auto w = elf_->word_at(kFlashStart + 4 * index);
    EXPECT_TRUE(w.has_value()) << "no vector table word " << index;
    return w.value_or(0);
  }
  static std::string name_at(std::uint32_t address) {
    std::string names;
    const auto [from, to] = elf_->names_by_address().equal_range(address & ~1u);
    for (auto it = from; it != to; ++it) names += (names.empty() ? "" : "/") + it->second;
    return names.empty() ? "?" : names;
  }

  static ElfImage* elf_;
  static std::string load_error_;
};

ElfImage* Image::elf_ = nullptr;
std::string Image::load_error_;

TEST_F(Image, VectorTableIsFirstInFlashAndStartsTheStackAtTheTopOfAxiSram) {
  const auto table = elf_->symbol("g_pfnVectors");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->value, kFlashStart);
  EXPECT_EQ(table->size, kVectorWords * 4);
  EXPECT_EQ(vector(0), kSramEnd);
  EXPECT_EQ(vector(1), address_of("Reset_Handler") | 1u);
  EXPECT_EQ(elf_->entry() & ~1u, address_of("Reset_Handler") & ~1u);
}

TEST_F(Image, SystemExceptionsHaveTheirHandlersAndReservedSlotsAreZero) {
  const std::array<const char*, kSystemWords> names = {
      nullptr,      "Reset_Handler", "NMI_Handler",      "HardFault_Handler", "MemManage_Handler", "BusFault_Handler",
      "UsageFault_Handler", nullptr, nullptr,          nullptr,             nullptr,             "SVC_Handler",
      "DebugMon_Handler",   nullptr, "PendSV_Handler", "SysTick_Handler"};
  for (std::uint32_t i = 1; i < kSystemWords; ++i) {
    if (names[i] == nullptr) {
      EXPECT_EQ(vector(i), 0u) << "reserved system slot " << i;
    } else {
      EXPECT_EQ(vector(i), address_of(names[i]) | 1u) << names[i] << " in slot " << i << " holds " << name_at(vector(i));
    }
  }
}

TEST_F(Image, DeviceInterruptsGoToTheirHandlersOrToDefaultHandler) {
  const std::set<std::uint32_t> reserved = {42, 64, 65, 66, 67, 123, 126, 143, 147, 148};
  const std::map<std::uint32_t, std::string> own = {
      {6, "EXTI0_IRQHandler"}, {11, "DMA1_Stream0_IRQHandler"}, {37, "USART1_IRQHandler"}};
  const std::uint32_t fallback = address_of("Default_Handler") | 1u;
  for (std::uint32_t irq = 0; irq < kVectorWords - kSystemWords; ++irq) {
    const std::uint32_t entry = vector(kSystemWords + irq);
    if (reserved.count(irq) != 0) {
      EXPECT_EQ(entry, 0u) << "reserved device slot " << irq;
    } else if (const auto it = own.find(irq); it != own.end()) {
      EXPECT_EQ(entry, address_of(it->second) | 1u) << it->second << " holds " << name_at(entry);
    } else {
      EXPECT_EQ(entry, fallback) << "device interrupt " << irq << " goes to " << name_at(entry);
    }
  }
}

TEST_F(Image, HandlersAndEntryPointsAreLinkedAsTheirOwnFunctions) {
  const std::uint32_t fallback = address_of("Default_Handler");
  for (const char* name : {"Reset_Handler", "NMI_Handler", "HardFault_Handler", "MemManage_Handler",
                           "BusFault_Handler", "UsageFault_Handler", "SVC_Handler", "DebugMon_Handler",
                           "PendSV_Handler", "SysTick_Handler", "EXTI0_IRQHandler", "DMA1_Stream0_IRQHandler",
                           "USART1_IRQHandler", "main", "SystemInit", "Error_Handler"}) {
    const auto s = elf_->symbol(name);
    ASSERT_TRUE(s.has_value()) << name;
    EXPECT_EQ(s->type, STT_FUNC) << name;
    EXPECT_EQ(s->binding, STB_GLOBAL) << name << " must be a strong definition, not the weak alias";
    EXPECT_NE(s->value, fallback) << name << " is still Default_Handler";
  }
  // The application entry, with C or C++ linkage.
  EXPECT_TRUE(elf_->symbol("mymain").has_value() || elf_->symbol("_Z6mymainv").has_value()) << "no mymain";
}

TEST_F(Image, SharedWordsAreLockFreeWithoutAnAtomicsLibrary) {
  // Every atomic the firmware uses is a word the core loads and stores itself; a type
  // that is not lock-free would pull in the library's locked fallbacks.
  for (const auto& [address, name] : elf_->names_by_address()) {
    EXPECT_FALSE(name.starts_with("__atomic_") || name.starts_with("__sync_")) << name << " at 0x" << std::hex << address;
  }
}

TEST_F(Image, CodeAndConstantsFitTheFlashAndAllDataLivesInAxiSram) {
  for (const auto& s : elf_->sections()) {
    if ((s.flags & SHF_ALLOC) == 0 || s.size == 0) continue;
    if ((s.flags & SHF_WRITE) != 0 || s.type == SHT_NOBITS) {
      EXPECT_TRUE(in_range(s.address, s.size, kSramStart, kSramEnd)) << s.name << " at 0x" << std::hex << s.address;
    } else {
      EXPECT_TRUE(in_range(s.address, s.size, kFlashStart, kFlashStart + kFlashSize))
          << s.name << " at 0x" << std::hex << s.address;
    }
  }
  // What is programmed into the chip, the initial image of .data included.
  for (const auto& seg : elf_->segments()) {
    if (seg.file_size == 0) continue;
    EXPECT_TRUE(in_range(seg.physical_address, seg.file_size, kFlashStart, kFlashStart + kFlashSize))
        << "segment loaded at 0x" << std::hex << seg.physical_address << ", " << std::dec << seg.file_size << " bytes";
  }
}

TEST_F(Image, InitialisedDataIsCopiedFromFlashIntoItsSramPlace) {
  const auto data = elf_->section(".data");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(address_of("_sdata"), (*data)->address);
  EXPECT_EQ(address_of("_edata"), (*data)->address + (*data)->size);
  bool found = false;
  for (const auto& seg : elf_->segments()) {
    if (seg.virtual_address == (*data)->address && seg.file_size != 0) {
      found = true;
      EXPECT_EQ(address_of("_sidata"), seg.physical_address);
      EXPECT_TRUE(in_range(seg.physical_address, seg.file_size, kFlashStart, kFlashStart + kFlashSize));
    }
  }
  EXPECT_TRUE(found || (*data)->size == 0) << "no load segment for .data";
  EXPECT_LE(address_of("_sbss"), address_of("_ebss"));
  EXPECT_LE(address_of("_edata"), address_of("_sbss"));
}

TEST_F(Image, HeapAndStackReservationFitsAboveBss) {
  EXPECT_EQ(address_of("_Min_Heap_Size"), 0x200u);
  EXPECT_EQ(address_of("_Min_Stack_Size"), 0x400u);
  EXPECT_EQ(address_of("_estack"), kSramEnd);
  EXPECT_EQ(address_of("_end"), address_of("_ebss"));
  EXPECT_LE(address_of("_end") + 0x200u + 0x400u, kSramEnd);
  const auto reservation = elf_->section("._user_heap_stack");
  ASSERT_TRUE(reservation.has_value());
  EXPECT_GE((*reservation)->size, 0x600u);
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One instruction of objdump's disassembly: "<address>:\t<mnemonic>\t<operands>".
struct Instruction {
  std::uint32_t address = 0;
  std::string mnemonic;
  std::string operands;
  std::string text;
};

// The image's instructions, by function ("<address> <name>:" heads each one).
std::map<std::string, std::vector<Instruction>> disassemble(std::string& error) {
  std::map<std::string, std::vector<Instruction>> functions;
  const std::string command = std::string(OBJDUMP_PATH) + " -d --no-show-raw-insn '" + FIRMWARE_ELF_PATH + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (pipe == nullptr) {
    error = "cannot run " + command;
    return functions;
  }
  std::array<char, 512> line{};
  std::vector<Instruction>* current = nullptr;
  while (std::fgets(line.data(), line.size(), pipe.get()) != nullptr) {
    const std::string text(line.data());
    const auto open = text.find(" <");
    if (open != std::string::npos && ends_with(text, ">:\n")) {
      current = &functions[text.substr(open + 2, text.size() - 3 - open - 2)];
      continue;
    }
    const auto colon = text.find(":\t");
    if (current == nullptr || colon == std::string::npos || text.find_first_not_of(" 0123456789abcdef") != colon)
      continue;
    Instruction i;
    i.address = static_cast<std::uint32_t>(std::stoul(text.substr(0, colon), nullptr, 16));
    const auto tab = text.find_first_of("\t\n", colon + 2);
    i.mnemonic = text.substr(colon + 2, tab - colon - 2);
    if (tab != std::string::npos && text[tab] == '\t') i.operands = text.substr(tab + 1, text.find('\n', tab) - tab - 1);
    i.text = text;
    current->push_back(std::move(i));
  }
  if (functions.empty()) error = "the disassembly is empty: " + command;
  return functions;
}


bool is_branch(const Instruction& i) {
  const std::string& m = i.mnemonic;
  if (starts_with(m, "cb") || starts_with(m, "tb") || i.operands.find("pc") != std::string::npos) return true;
  if (m.empty() || m[0] != 'b') return false;
  return !(starts_with(m, "bic") || starts_with(m, "bfc") || starts_with(m, "bfi") || starts_with(m, "bkpt"));
}

bool is_store(const Instruction& i) {
  return starts_with(i.mnemonic, "str") || starts_with(i.mnemonic, "stm") || starts_with(i.mnemonic, "push");
}

TEST_F(Image, UsesNoFloatingPointInstructions) {
  // Every VFP and Advanced SIMD mnemonic starts with 'v'; the FPU stays off.
  std::string error;
  const auto functions = disassemble(error);
  ASSERT_TRUE(error.empty()) << error;
  std::size_t instructions = 0;
  std::string offenders;
  for (const auto& [name, code] : functions) {
    for (const Instruction& i : code) {
      ++instructions;
      if (!i.mnemonic.empty() && i.mnemonic[0] == 'v' && offenders.size() < 400) offenders += i.text;
    }
  }
  EXPECT_GT(instructions, 1000u) << "the disassembly looks empty";
  EXPECT_TRUE(offenders.empty()) << offenders;
}

TEST_F(Image, EveryStreamStartFollowsADataMemoryBarrier) {
  // A stream started right after the CPU filled its buffer could read bytes still on
  // their way to SRAM: ARMv7-M does not order a Normal-memory store before a later
  // Device-memory store (the stream's EN) without a DMB. The vendor layer starts every
  // stream in HAL_DMA_Start_IT (the UART's DMA transfers call it); there, the store
  // that sets EN (a value ORed with 1) must follow a DMB on its one path: no branch,
  // no branch target and no other store between them.
  std::string error;
  const auto functions = disassemble(error);
  ASSERT_TRUE(error.empty()) << error;
  const auto found = functions.find("HAL_DMA_Start_IT");
  ASSERT_NE(found, functions.end()) << "HAL_DMA_Start_IT is not in the image";
  const std::vector<Instruction>& code = found->second;

  std::set<std::uint32_t> targets;  // addresses that some branch of the function jumps to
  for (const Instruction& i : code) {
    if (!is_branch(i)) continue;
    const auto hex = i.operands.find_first_of("0123456789abcdef");
    if (hex != std::string::npos) targets.insert(static_cast<std::uint32_t>(std::stoul(i.operands.substr(hex), nullptr, 16)));
  }
  int enables = 0;
  std::string with_bit0;  // the register that holds a value ORed with 1, until it is overwritten
  for (std::size_t n = 0; n < code.size(); ++n) {
    const Instruction& i = code[n];
    const std::string first_operand = i.operands.substr(0, i.operands.find(','));
    if (starts_with(i.mnemonic, "orr") && ends_with(i.operands, ", #1")) {
      with_bit0 = first_operand;
      continue;
    }
    if (with_bit0.empty()) continue;
    if (!is_store(i)) {
      if (is_branch(i) || first_operand == with_bit0) with_bit0.clear();
      continue;
    }
    if (first_operand != with_bit0) continue;
    ++enables;
    with_bit0.clear();
    bool barrier = false;
    for (std::size_t k = n; k-- > 0 && !barrier;) {
      const Instruction& before = code[k];
      ASSERT_EQ(targets.count(code[k + 1].address), 0u)
          << "a branch enters between the DMB and " << i.text << "at " << code[k + 1].text;
      barrier = before.mnemonic == "dmb";
      ASSERT_TRUE(barrier || !(is_branch(before) || is_store(before)))
          << "EN is set at " << i.text << "without a DMB on every path before it; first in the way: " << before.text;
    }
    EXPECT_TRUE(barrier) << "no DMB before " << i.text;
  }
  EXPECT_GE(enables, 1) << "found no store that sets EN in HAL_DMA_Start_IT";
}

}  // namespace
