/*
 * Reads, writes and checks the records the page sends for a media start: the theme, the quality
 * options and the ICE servers. Theme, Options and IceServer go through field tables that ignore
 * unknown keys. IceUrls, which is one string or an array of strings, is read by hand. Reading
 * checks only shapes; validate_options and check_ice_servers then enforce the allowed values, each
 * reporting any failure with a single sentence.
 */
#include "media/records.h"

#include <string_view>

#include "base/record.h"

namespace kilu::media {

// Outside the unnamed namespace, so that an optional theme's read finds it beside the type.
Status read_json_value(const Json& value, Theme& out) {
  auto theme = read_theme(value);
  if (!theme) return theme.error();
  out = std::move(theme).value();
  return {};
}

namespace {

using kilu::read_json_value;
using kilu::write_json_value;

// These overloads hide the outer ones of the same name, and the using-declarations above bring
// those back, so a record's fields find both.
Status read_json_value(const Json& value, IceUrls& out) {
  auto urls = read_ice_urls(value);
  if (!urls) return urls.error();
  out = std::move(urls).value();
  return {};
}
// Writes whichever alternative is held, the single string or the array.
Json write_json_value(const IceUrls& urls) {
  return std::visit([](const auto& value) { return write_json_value(value); }, urls);
}

// The page's records skip the keys they do not know, and a refused array names the range of
// lengths they take.
constexpr auto kUnknown = UnknownKeys::ignore;
constexpr auto kLength = LengthWording::required_range;

const Record<Theme, 8> kTheme{.name = "struct Theme",
                              .unknown_keys = kUnknown,
                              .fields = {{
                                  KILU_RECORD_FIELD(Theme, background),
                                  KILU_RECORD_FIELD(Theme, surface),
                                  KILU_RECORD_FIELD(Theme, text),
                                  KILU_RECORD_FIELD(Theme, muted),
                                  KILU_RECORD_FIELD(Theme, line),
                                  KILU_RECORD_FIELD(Theme, accent),
                                  KILU_RECORD_FIELD(Theme, id),
                                  KILU_RECORD_FIELD(Theme, tone),
                              }},
                              .required = 8,
                              .length_wording = kLength};

// Only four of the six fields are required, where the theme record requires all eight.
const Record<Options, 6> kOptions{.name = "struct Options",
                                  .unknown_keys = kUnknown,
                                  .fields = {{
                                      KILU_RECORD_FIELD(Options, resolution),
                                      KILU_RECORD_FIELD(Options, fps),
                                      KILU_RECORD_FIELD(Options, bitrate),
                                      KILU_RECORD_FIELD(Options, audio),
                                      KILU_RECORD_FIELD(Options, room),
                                      KILU_RECORD_FIELD(Options, theme),
                                  }},
                                  .required = 4,
                                  .length_wording = kLength};

const Record<IceServer, 3> kIceServer{.name = "struct IceServer",
                                      .unknown_keys = kUnknown,
                                      .fields = {{
                                          KILU_RECORD_FIELD(IceServer, urls),
                                          KILU_RECORD_FIELD(IceServer, username),
                                          KILU_RECORD_FIELD(IceServer, credential),
                                      }},
                                      .required = 1,
                                      .length_wording = kLength};

// A room is exactly eleven characters: the prefix followed by six uppercase ASCII letters or
// digits, so "KILU-AB12CD" passes while "KILU-ab12cd" and "KILU-AB12C" do not.
bool room_valid(const std::string& room) {
  if (room.size() != 11 || !room.starts_with("KILU-")) return false;
  for (std::size_t i = 5; i < room.size(); ++i) {
    const char c = room[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

Result<Theme> read_theme(const Json& value) {
  return kTheme.read(value);
}

Result<Options> read_options(const Json& value) {
  return kOptions.read(value);
}

Result<IceUrls> read_ice_urls(const Json& value) {
  // An empty array is accepted here; check_ice_servers rejects it later.
  if (value.is_string()) return IceUrls(value.get<std::string>());
  if (value.is_array()) {
    std::vector<std::string> urls;
    for (const auto& item : value) {
      // A single non-string item refuses the whole value, with the same message as a wrong type.
      if (!item.is_string()) return Error("data did not match any variant of untagged enum IceUrls");
      urls.push_back(item.get<std::string>());
    }
    return IceUrls(std::move(urls));
  }
  return Error("data did not match any variant of untagged enum IceUrls");
}

Result<IceServer> read_ice_server(const Json& value) {
  return kIceServer.read(value);
}

Result<std::vector<IceServer>> read_ice_servers(const Json& value) {
  // Stops at the first server that fails to read and returns its error; no partial list comes
  // back.
  if (!value.is_array()) return Error(invalid_type_text(value, "a sequence"));
  std::vector<IceServer> servers;
  for (const auto& item : value) {
    auto server = read_ice_server(item);
    if (!server) return server.error();
    servers.push_back(std::move(server).value());
  }
  return servers;
}

Json to_json(const Theme& theme) {
  return kTheme.write(theme);
}

Json to_json(const Options& options) {
  return kOptions.write(options);
}

Json to_json(const IceServer& server) {
  return kIceServer.write(server);
}

Status validate_options(const Options& o) {
  const bool resolution_ok =
      o.resolution == 720 || o.resolution == 1080 || o.resolution == 1440 || o.resolution == 2160;
  const bool fps_ok = o.fps == 15 || o.fps == 30 || o.fps == 60 || o.fps == 120;
  // Resolutions 1440 and 2160 cannot run at 120 fps; 1080 at 120 passes, as does 1440 at 60.
  const bool high_rate_ok = !(o.fps == 120 && o.resolution >= 1081);
  // Bounds are inclusive: 500000 and 100000000 both pass, 499999 does not.
  const bool bitrate_ok = o.bitrate >= 500'000 && o.bitrate <= 100'000'000;
  const bool room_ok = !o.room || room_valid(*o.room);
  // Every failure gives the same sentence, which does not say which value was refused.
  if (resolution_ok && fps_ok && high_rate_ok && bitrate_ok && room_ok) return ok_status();
  return Error(sentences::kInvalidQuality);
}

bool ice_url_allowed(const std::string& url) {
  // URLs longer than 2048 bytes are refused; the scheme test is case-sensitive, so "STUN:host"
  // fails while "stun:host" passes.
  if (url.size() > 2048) return false;
  for (std::string_view scheme : {"stun:", "stuns:", "turn:", "turns:"}) {
    if (url.starts_with(scheme)) return true;
  }
  return false;
}

Result<std::vector<CheckedIceServer>> check_ice_servers(const std::vector<IceServer>& servers) {
  // The server count is checked before any server is looked at, and one bad server refuses the
  // whole list.
  if (servers.size() > kMaxIceServers) return Error(sentences::kTooManyIceServers);
  std::vector<CheckedIceServer> out;
  for (const auto& server : servers) {
    CheckedIceServer checked;
    // A single string becomes a one-URL list, so both shapes go through the same checks.
    if (const auto* one = std::get_if<std::string>(&server.urls)) {
      checked.urls = {*one};
    } else {
      checked.urls = std::get<std::vector<std::string>>(server.urls);
    }
    if (checked.urls.empty() || checked.urls.size() > kMaxIceUrls) return Error(sentences::kInvalidIceServer);
    for (const auto& url : checked.urls) {
      if (!ice_url_allowed(url)) return Error(sentences::kInvalidIceServer);
    }
    // The limits count bytes: a username of 1025 bytes or a credential of 4097 bytes refuses the
    // server.
    if (server.username.size() > 1024 || server.credential.size() > 4096)
      return Error(sentences::kInvalidIceServer);
    checked.username = server.username;
    checked.credential = server.credential;
    out.push_back(std::move(checked));
  }
  return out;
}

}  // namespace kilu::media
