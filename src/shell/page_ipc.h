// The page side of the IPC: the script the shell runs first in every top-frame document, which
// defines `window.__KILU_IPC__.invoke(command, args)`. It returns a promise that resolves with the
// command's JSON result or rejects with the command's error value (a plain sentence for the
// program's commands). Calls travel over the web channel to the native bridge object together with
// the webview's secret token: only a document that ran this script holds it, and the script runs in
// the top frame only, so a sub-frame cannot produce a call the native side accepts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace kilu::shell {

inline constexpr std::string_view kBridgeObjectName = "kiluIpc";
inline constexpr std::string_view kPageIpcGlobal = "__KILU_IPC__";

// `channel_library` is the web channel's client library (qwebchannel.js); it is wrapped so that
// nothing of it leaks into the page's globals.
std::string page_ipc_script(std::string_view channel_library, std::string_view token);

// A fresh secret for one webview: 32 random bytes in hexadecimal.
std::string new_ipc_token();

// Compares two tokens in time independent of where they differ.
bool token_matches(std::string_view expected, std::string_view given);

// The payload kinds the page sends: "json" with a JSON text, "bytes" with base64.
struct DecodedPayload {
  Json json;
  std::optional<std::string> bytes;
};
Result<DecodedPayload> decode_payload(std::string_view kind, std::string_view payload);

}  // namespace kilu::shell
