// Tells which frame of the virtual instrument's sensor model a row of values
// is: reads the 515 values from standard input (whitespace or commas between
// them) and prints the model's sequence number of the frame they equal, or
// "none". The model's own scene and noise code computes the candidates, so a
// browser test can check a plotted frame against what the sensor sent.
//   sensor_frame_oracle SCENE DARK_LEVEL NOISE SEED TIME_MS LIT FIRST LAST
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "board/seeded_noise.h"
#include "board/sensor_module.h"

int main(int argc, char** argv) {
  if (argc != 9) {
    std::cerr << "usage: sensor_frame_oracle SCENE DARK_LEVEL NOISE SEED TIME_MS LIT FIRST LAST\n";
    return 2;
  }
  const auto scene = emu::SensorScene::parse(argv[1]);
  if (!scene) {
    std::cerr << "bad scene\n";
    return 2;
  }
  const double dark_level = std::stod(argv[2]);
  const auto noise = static_cast<std::uint32_t>(std::stoul(argv[3]));
  const auto seed = std::stoull(argv[4]);
  const double time_ms = std::stod(argv[5]);
  const bool lit = std::string(argv[6]) == "1";
  const auto first = std::stoul(argv[7]);
  const auto last = std::stoul(argv[8]);

  std::vector<long> values;
  std::string token;
  for (char c; std::cin.get(c);) {
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      token += c;
    } else if (!token.empty()) {
      values.push_back(std::stol(token));
      token.clear();
    }
  }
  if (!token.empty()) values.push_back(std::stol(token));
  if (values.size() < emu::kSensorValues) {
    std::cerr << "need at least " << emu::kSensorValues << " values, got " << values.size() << "\n";
    return 2;
  }

  std::vector<double> base(emu::kSensorValues);
  for (std::size_t n = 0; n < base.size(); ++n) {
    base[n] = dark_level + (lit ? std::round(scene->light(n) * time_ms) : 0.0);
  }
  for (auto sequence = first; sequence <= last; ++sequence) {
    bool same = true;
    for (std::size_t n = 0; n < base.size() && same; ++n) {
      const double value = std::clamp(base[n] + emu::seeded_symmetric(seed, sequence, n, noise), 0.0, 65535.0);
      same = values[n] == static_cast<long>(value);
    }
    if (same) {
      std::cout << sequence << "\n";
      return 0;
    }
  }
  std::cout << "none\n";
  return 1;
}
