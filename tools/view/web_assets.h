// The page's files (HTML, script, style, the plot library), built into the
// server so the page works offline and from any working directory.
#pragma once

#include <span>
#include <string_view>

namespace instrument::view {

struct WebAsset {
  std::string_view url;   // "/", "/app.js", ...
  std::string_view body;
};

std::span<const WebAsset> web_assets();

}  // namespace instrument::view
