// The value records the page sends with media commands: Options with its Theme (the capture
// request and a running broadcast's settings) and IceServer with IceUrls (the ICE servers of an
// offer), their JSON readers and writers, and the rules that check them.
//
// Readers accept an object (unknown keys ignored; the strict parser already refuses a repeated
// key) or an array of the fields in declared order. Their error text is the reader's technical
// reason and names the expected record ("struct Options", "struct Theme", "struct IceServer").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "media/sentences.h"

namespace kilu::media {

struct Theme {
  std::string background;
  std::string surface;
  std::string text;
  std::string muted;
  std::string line;
  std::string accent;
  std::string id;    // the web app's theme id ("frutiger-aero" is the one the picker reacts to)
  std::string tone;  // "light" or "dark"
  bool operator==(const Theme&) const = default;
};

struct Options {
  std::uint32_t resolution = 1080;  // output lines: 720, 1080, 1440 or 2160
  std::uint32_t fps = 60;           // 15, 30, 60 or 120 (120 only up to 1080 lines)
  std::uint32_t bitrate = 8'000'000;
  bool audio = false;
  std::optional<std::string> room;  // "KILU-" and six of A-Z, 0-9
  std::optional<Theme> theme;
  bool operator==(const Options&) const = default;
};

// One address, or a list of them.
using IceUrls = std::variant<std::string, std::vector<std::string>>;

struct IceServer {
  IceUrls urls;
  std::string username;    // empty when absent
  std::string credential;  // empty when absent
};

// An ICE server after check_ice_servers: always a list of addresses.
struct CheckedIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const CheckedIceServer&) const = default;
};

Result<Options> read_options(const Json& value);
Result<Theme> read_theme(const Json& value);
Result<IceUrls> read_ice_urls(const Json& value);
Result<IceServer> read_ice_server(const Json& value);
// The `iceServers` argument: a JSON array of IceServer (an empty array is an empty list).
Result<std::vector<IceServer>> read_ice_servers(const Json& value);

// The records as JSON objects, keys in declared order; an absent room or theme is written as null,
// and the addresses of a server as they came (one, or a list).
Json to_json(const Theme& theme);
Json to_json(const Options& options);
Json to_json(const IceServer& server);

// Succeeds, or fails with "Qualidade inválida".
Status validate_options(const Options& options);

inline constexpr std::size_t kMaxIceServers = 16;
inline constexpr std::size_t kMaxIceUrls = 8;

// The servers as plain records, or "Muitos servidores ICE" (more than 16) or "Servidor ICE
// inválido" (the first server that breaks a rule fails the whole list: no address or more than 8,
// an address of another scheme, a username over 1024 bytes or a credential over 4096).
Result<std::vector<CheckedIceServer>> check_ice_servers(const std::vector<IceServer>& servers);

// An ICE address begins with "stun:", "stuns:", "turn:" or "turns:" (case-sensitive) and is at
// most 2048 bytes long.
bool ice_url_allowed(const std::string& url);

}  // namespace kilu::media
