// `instrumentctl view`: serves the live page on a local address and runs the
// thread that owns the instrument link.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "instrument_client.h"

namespace instrument::view {

struct ViewOptions {
  std::string link;
  RetryPolicy policy;
  std::string bind_address = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::filesystem::path record_dir = ".";
};

// Only the loopback addresses keep the page to this machine.
bool is_loopback_address(const std::string& address);

// Serves until `should_stop` returns true (polled a few times a second);
// prints the URL on `out` once the page can be opened. Returns 0, or 1 when
// the address and port cannot be bound.
int run_view(const ViewOptions& options, std::ostream& out, std::ostream& err, const std::function<bool()>& should_stop);

// run_view until SIGINT or SIGTERM.
int run_view_until_signal(const ViewOptions& options, std::ostream& out, std::ostream& err);

}  // namespace instrument::view
