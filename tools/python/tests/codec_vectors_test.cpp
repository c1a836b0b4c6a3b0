// The shared frame vectors against the firmware's own codec: the Python
// package checks the same file, so host and firmware cannot drift apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "VORN_Method.h"

namespace {

std::vector<std::uint8_t> from_hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  if (text == "-") return bytes;
  EXPECT_EQ(text.size() % 2, 0u) << text;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

struct Vector {
  int line = 0;
  std::string kind;
  std::vector<std::string> fields;
};

std::vector<Vector> load_vectors() {
  std::ifstream in(CODEC_VECTORS_PATH);
  EXPECT_TRUE(in) << "cannot read " << CODEC_VECTORS_PATH;
  std::vector<Vector> vectors;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream words(text);
    Vector vector{line, {}, {}};
    words >> vector.kind;
    for (std::string word; words >> word;) vector.fields.push_back(word);
    vectors.push_back(vector);
  }
  return vectors;
}

TEST(SharedCodecVectors, FirmwareCodecProducesEveryVector) {
  const auto vectors = load_vectors();
  int crcs = 0, packs = 0;
  for (const auto& v : vectors) {
    SCOPED_TRACE("line " + std::to_string(v.line));
    if (v.kind == "crc") {
      ASSERT_EQ(v.fields.size(), 2u);
      const auto payload = from_hex(v.fields[0]);
      const auto expected = static_cast<std::uint16_t>(std::stoul(v.fields[1], nullptr, 16));
      EXPECT_EQ(VORN_calcCRC(payload.data(), static_cast<std::uint16_t>(payload.size())), expected);
      ++crcs;
    } else if (v.kind == "pack") {
      ASSERT_GE(v.fields.size(), 3u);
      const auto command = static_cast<std::uint8_t>(std::stoul(v.fields[0], nullptr, 16));
      const auto payload = from_hex(v.fields[1]);
      std::string frame_hex;
      for (std::size_t i = 2; i < v.fields.size(); ++i) frame_hex += v.fields[i];
      const auto expected = from_hex(frame_hex);
      std::vector<std::uint8_t> frame(payload.size() + VORN_FRAME_OVERHEAD, 0xCC);
      const auto length = VORN_Protocol_Pack(command, static_cast<std::uint16_t>(payload.size()),
                                             payload.empty() ? nullptr : payload.data(), frame.data());
      EXPECT_EQ(length, static_cast<std::int32_t>(expected.size()));
      EXPECT_EQ(frame, expected);
      // And the firmware's decoder takes the frame back to the same command and payload.
      std::vector<std::uint8_t> decoded(payload.size() + 1, 0);
      std::uint8_t decoded_command = 0;
      const auto decoded_length = VORN_STM32_Protocol_Unpack(
          frame.data(), static_cast<std::uint16_t>(frame.size()), &decoded_command, decoded.data());
      EXPECT_EQ(decoded_length, static_cast<std::int32_t>(payload.size()));
      if (!payload.empty()) {
        EXPECT_EQ(decoded_command, command);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), decoded.begin()));
      }
      ++packs;
    } else {
      ADD_FAILURE() << "unknown vector kind '" << v.kind << "'";
    }
  }
  EXPECT_GT(crcs, 0);
  EXPECT_GT(packs, 0);
}

}  // namespace
