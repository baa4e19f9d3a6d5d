#include "media/records.h"

#include <string_view>

#include "base/record.h"

namespace kilu::media {
namespace {

// A null value counts as absent.
template <class T, class Read>
Status get_optional(const Json& value, std::optional<T>& out, Read read) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  KILU_TRY(read(value, item));
  out = std::move(item);
  return {};
}

Status get_theme(const Json& value, Theme& out) {
  auto theme = read_theme(value);
  if (!theme) return theme.error();
  out = std::move(theme).value();
  return {};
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

const Record<Options, 6> kOptions{
    .name = "struct Options",
    .unknown_keys = kUnknown,
    .fields = {{
        KILU_RECORD_FIELD(Options, resolution),
        KILU_RECORD_FIELD(Options, fps),
        KILU_RECORD_FIELD(Options, bitrate),
        KILU_RECORD_FIELD(Options, audio),
        {"room",
         [](const Json& v, Options& o) {
           return get_optional(v, o.room,
                               [](const Json& x, std::string& s) { return read_json_value(x, s); });
         }},
        {"theme", [](const Json& v, Options& o) { return get_optional(v, o.theme, get_theme); }},
    }},
    .required = 4,
    .length_wording = kLength};

Status get_urls(const Json& value, IceUrls& out) {
  auto urls = read_ice_urls(value);
  if (!urls) return urls.error();
  out = std::move(urls).value();
  return {};
}

const Record<IceServer, 3> kIceServer{
    .name = "struct IceServer",
    .unknown_keys = kUnknown,
    .fields = {{
        {"urls", [](const Json& v, IceServer& s) { return get_urls(v, s.urls); }},
        KILU_RECORD_FIELD(IceServer, username),
        KILU_RECORD_FIELD(IceServer, credential),
    }},
    .required = 1,
    .length_wording = kLength};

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
  if (value.is_string()) return IceUrls(value.get<std::string>());
  if (value.is_array()) {
    std::vector<std::string> urls;
    for (const auto& item : value) {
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
  if (!value.is_array()) return Error(invalid_type_text(value, "a sequence"));
  std::vector<IceServer> servers;
  for (const auto& item : value) {
    auto server = read_ice_server(item);
    if (!server) return server.error();
    servers.push_back(std::move(server).value());
  }
  return servers;
}

Json options_json(const Options& o) {
  Json out = Json::object();
  out["resolution"] = o.resolution;
  out["fps"] = o.fps;
  out["bitrate"] = o.bitrate;
  out["audio"] = o.audio;
  out["room"] = o.room ? Json(*o.room) : Json(nullptr);
  if (o.theme) {
    Json t = Json::object();
    t["background"] = o.theme->background;
    t["surface"] = o.theme->surface;
    t["text"] = o.theme->text;
    t["muted"] = o.theme->muted;
    t["line"] = o.theme->line;
    t["accent"] = o.theme->accent;
    t["id"] = o.theme->id;
    t["tone"] = o.theme->tone;
    out["theme"] = std::move(t);
  } else {
    out["theme"] = nullptr;
  }
  return out;
}

Status validate_options(const Options& o) {
  const bool resolution_ok =
      o.resolution == 720 || o.resolution == 1080 || o.resolution == 1440 || o.resolution == 2160;
  const bool fps_ok = o.fps == 15 || o.fps == 30 || o.fps == 60 || o.fps == 120;
  const bool high_rate_ok = !(o.fps == 120 && o.resolution >= 1081);
  const bool bitrate_ok = o.bitrate >= 500'000 && o.bitrate <= 100'000'000;
  const bool room_ok = !o.room || room_valid(*o.room);
  if (resolution_ok && fps_ok && high_rate_ok && bitrate_ok && room_ok) return ok_status();
  return Error(sentences::kInvalidQuality);
}

bool ice_url_allowed(const std::string& url) {
  if (url.size() > 2048) return false;
  for (std::string_view scheme : {"stun:", "stuns:", "turn:", "turns:"}) {
    if (url.starts_with(scheme)) return true;
  }
  return false;
}

Result<std::vector<CheckedIceServer>> check_ice_servers(const std::vector<IceServer>& servers) {
  if (servers.size() > kMaxIceServers) return Error(sentences::kTooManyIceServers);
  std::vector<CheckedIceServer> out;
  for (const auto& server : servers) {
    CheckedIceServer checked;
    if (const auto* one = std::get_if<std::string>(&server.urls)) {
      checked.urls = {*one};
    } else {
      checked.urls = std::get<std::vector<std::string>>(server.urls);
    }
    if (checked.urls.empty() || checked.urls.size() > kMaxIceUrls) return Error(sentences::kInvalidIceServer);
    for (const auto& url : checked.urls) {
      if (!ice_url_allowed(url)) return Error(sentences::kInvalidIceServer);
    }
    if (server.username.size() > 1024 || server.credential.size() > 4096)
      return Error(sentences::kInvalidIceServer);
    checked.username = server.username;
    checked.credential = server.credential;
    out.push_back(std::move(checked));
  }
  return out;
}

}  // namespace kilu::media
