// The checks of instrumentctl's option values, each naming the value and the
// rule it breaks ("'abc' is not a whole number of milliseconds from 1 to
// 4294967"), and the --type/--block pair that the frame subcommands share.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "session.h"

namespace instrument::cli {

// A data type's name or code.
extern const CLI::Validator kDataTypeCheck;

template <typename T>
CLI::Validator whole_number(T lowest, T highest, std::string_view unit) {
  const std::string rule = fmt::format("a whole number{}{} from {} to {}", unit.empty() ? "" : " of ", unit, lowest, highest);
  return CLI::Validator(
      [=](std::string& text) {
        long long value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
          return fmt::format("'{}' is not {}", text, rule);
        }
        if (value < static_cast<long long>(lowest) || value > static_cast<long long>(highest)) {
          return fmt::format("{} is outside the range: it must be {}", text, rule);
        }
        return std::string();
      },
      fmt::format("{}..{}", lowest, highest));
}

CLI::Validator seconds_between(double lowest, double highest);

CLI::Validator one_of(std::vector<std::string> choices);

void add_data_type_options(CLI::App& command, DataTypeOptions& options);

}  // namespace instrument::cli
