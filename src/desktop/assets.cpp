/*
 * Serves the asset table packed in at build time. Each lookup scans the generated entries in order
 * and Brotli-decompresses the first entry whose key matches. The page policy is built from the
 * generated script hashes.
 */
#include "desktop/assets.h"

#include <brotli/decode.h>

#include "desktop/assets_table.h"
#include "desktop/config.h"

namespace kilu::desktop {

std::optional<std::string> asset(std::string_view key) {
  for (const auto& entry : generated::stored_assets()) {
    if (entry.key != key) continue;
    // The buffer is sized from the recorded served size, so a stream that decodes to more than
    // that fails instead of growing the buffer.
    std::string served(entry.served_size, '\0');
    std::size_t size = served.size();
    const auto result = BrotliDecoderDecompress(entry.stored.size(),
                                                reinterpret_cast<const std::uint8_t*>(entry.stored.data()),
                                                &size, reinterpret_cast<std::uint8_t*>(served.data()));
    // A corrupt stream, or one that decodes short of the recorded size, reads the same as an
    // unknown key.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.served_size) return std::nullopt;
    return served;
  }
  return std::nullopt;
}

std::vector<std::string_view> asset_keys() {
  std::vector<std::string_view> keys;
  for (const auto& entry : generated::stored_assets()) keys.push_back(entry.key);
  return keys;
}

std::vector<std::string_view> script_hashes() {
  auto hashes = generated::script_hashes();
  return {hashes.begin(), hashes.end()};
}

std::string local_page_csp() {
  std::string policy = content_security_policy();
  std::string sources = "script-src 'self'";
  for (auto hash : generated::script_hashes()) {
    sources += ' ';
    sources += hash;
  }
  const std::string_view plain = "script-src 'self'";
  // Only the first plain script-src directive is widened, with each hash appended after a space.
  policy.replace(policy.find(plain), plain.size(), sources);
  return policy;
}

}  // namespace kilu::desktop
