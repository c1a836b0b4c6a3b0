#include "firmware_version.h"

#include <array>
#include <string_view>

#include "project_version.h"

namespace {

struct VersionText {
  std::array<std::uint8_t, FIRMWARE_VERSION_MAX_BYTES> bytes{};
  std::uint16_t length = 0;
};

// Built at compile time. A byte outside printable ASCII becomes '?', and a text
// longer than the reply allows is cut, so the reply keeps its documented shape
// whatever the build description holds.
constexpr VersionText make_version_text() {
  VersionText text;
  for (const std::string_view part : {std::string_view("version="), std::string_view(PROJECT_VERSION_TEXT),
                                      std::string_view(";build="), std::string_view(PROJECT_BUILD_TEXT)}) {
    for (const char c : part) {
      if (text.length == text.bytes.size()) return text;
      const bool printable = c >= 0x20 && c < 0x7F;
      text.bytes[text.length++] = static_cast<std::uint8_t>(printable ? c : '?');
    }
  }
  return text;
}

constexpr VersionText kVersionText = make_version_text();

}  // namespace

std::span<const std::uint8_t> firmware_version::text() {
  return std::span(kVersionText.bytes).first(kVersionText.length);
}
