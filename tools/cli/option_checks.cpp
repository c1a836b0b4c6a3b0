#include "option_checks.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "protocol.h"

namespace instrument::cli {

const CLI::Validator kDataTypeCheck(
    [](std::string& text) {
      return parse_data_type(text) ? std::string()
                                   : fmt::format("unknown data type '{}' (raw, average, raw-smoothed, "
                                                 "average-smoothed, moving-average, or a code 0 to 4)",
                                                 text);
    },
    "TYPE");

CLI::Validator seconds_between(double lowest, double highest) {
  const std::string rule = fmt::format("a number of seconds from {} to {}", lowest, highest);
  return CLI::Validator(
      [=](std::string& text) {
        char* end = nullptr;
        errno = 0;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value)) {
          return fmt::format("'{}' is not {}", text, rule);
        }
        if (value < lowest || value > highest) return fmt::format("{} is outside the range: it must be {}", text, rule);
        return std::string();
      },
      fmt::format("{}..{} s", lowest, highest));
}

CLI::Validator one_of(std::vector<std::string> choices) {
  const std::string listed = fmt::format("{}", fmt::join(choices, ", "));
  return CLI::Validator(
      [=](std::string& text) {
        return std::find(choices.begin(), choices.end(), text) != choices.end()
                   ? std::string()
                   : fmt::format("'{}' is not one of: {}", text, listed);
      },
      fmt::format("{{{}}}", fmt::join(choices, ",")));
}

void add_data_type_options(CLI::App& command, DataTypeOptions& options) {
  auto* type = command.add_option("-t,--type", options.type, "data type to select first (default: keep the instrument's)")
                   ->check(kDataTypeCheck);
  command.add_option("-b,--block", options.block, "block length of the average, with --type")
      ->check(whole_number(1, 255, "frames"))
      ->default_val(1)
      ->needs(type);
}

}  // namespace instrument::cli
