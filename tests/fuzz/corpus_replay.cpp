// Replays fuzz inputs (files, or every file of the directories given) through the
// host-link fuzz target without libFuzzer, so `make test` needs no clang build.
// Fails when an input leaves the link deaf; a crash or a sanitizer report ends it too.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "host_link_fuzz.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs_of(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path p(argv[i]);
    if (fs::is_directory(p)) {
      for (const auto& entry : fs::directory_iterator(p)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  const auto files = inputs_of(argc, argv);
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  int deaf = 0;
  for (const auto& file : files) {
    const auto bytes = read_file(file);
    const FuzzOutcome o = run_host_link_input(bytes.data(), bytes.size());
    const char* pace = bytes.empty() ? "-" : ((bytes[0] & 1u) != 0 ? "pass/byte" : "line rate");
    std::printf("%-32s %5zu bytes  %-9s  %3zu replies  identity: %s (attempt %d)\n", file.filename().c_str(),
                bytes.size(), pace, o.replies_during_input, o.identity_attempts > 0 || !o.ran ? "answered" : "DEAF",
                o.identity_attempts);
    if (o.ran && o.identity_attempts == 0) ++deaf;
  }
  std::printf("%zu inputs replayed, %d left the link deaf\n", files.size(), deaf);
  return deaf == 0 ? 0 : 1;
}
