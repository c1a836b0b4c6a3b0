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

TEST_F(Image, UsesNoFloatingPointInstructions) {
  // Every VFP and Advanced SIMD mnemonic starts with 'v'; the FPU stays off.
  const std::string command = std::string(OBJDUMP_PATH) + " -d --no-show-raw-insn '" + FIRMWARE_ELF_PATH + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr) << command;
  std::array<char, 512> line{};
  std::size_t instructions = 0;
  std::string offenders;
  while (std::fgets(line.data(), line.size(), pipe.get()) != nullptr) {
    // "<address>:\t<mnemonic>\t<operands>"
    const std::string text(line.data());
    const auto colon = text.find(":\t");
    if (colon == std::string::npos || text.find_first_not_of(" 0123456789abcdef") != colon) continue;
    const std::string mnemonic = text.substr(colon + 2, text.find_first_of("\t\n", colon + 2) - colon - 2);
    ++instructions;
    if (!mnemonic.empty() && mnemonic[0] == 'v' && offenders.size() < 400) offenders += text;
  }
  EXPECT_GT(instructions, 1000u) << "the disassembly looks empty: " << command;
  EXPECT_TRUE(offenders.empty()) << offenders;
}

}  // namespace
