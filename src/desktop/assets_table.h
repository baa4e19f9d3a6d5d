// The packed asset table as kilu-asset-bundler generates it (internal to kilu_assets).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kilu::desktop::generated {

struct StoredAsset {
  std::string_view key;
  std::string_view stored;  // Brotli stream
  std::size_t served_size;
};

std::span<const StoredAsset> stored_assets();
// "'sha256-<base64>'" for each script asset, in ascending order of the texts.
std::span<const std::string_view> script_hashes();

}  // namespace kilu::desktop::generated
