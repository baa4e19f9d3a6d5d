/*
 * Parses SDP text line by line into a Description of media sections, and builds a send-only answer
 * by walking the offer's sections in order. While building, it picks one transport, matches each
 * section to an unused local track and a codec that track can send, and writes SDP text for every
 * section. Session-level transport attributes are collected apart while parsing and copied into
 * sections that lack their own once all lines are read. Codec matching compares names, clock rates
 * and channels, and for H.264 and AV1 also the format parameters. The answer's session header is
 * written last because its BUNDLE line needs the mids accepted while the sections were built.
 */
#include "rtc/description.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "rtc/sentences.h"
#include "rtc/text.h"
#include "rtc/transport_feedback.h"

namespace kilu::rtc {

namespace {

// Exceeding either count rejects the whole description: a 65th m= line, or an m= line with more
// than 256 formats.
constexpr std::size_t kMaxSections = 64;
constexpr std::size_t kMaxCodecsPerSection = 256;

// Every parse failure is the same error sentence with the line number and a short reason as
// detail; the size check, made before any line is read, passes 0.
Error invalid(std::size_t line, std::string_view why) {
  return error_with_detail(sentences::kInvalidDescription,
                           "linha " + std::to_string(line) + ": " + std::string(why));
}

std::optional<SetupRole> parse_setup(std::string_view v) {
  if (v == "actpass") return SetupRole::actpass;
  if (v == "active") return SetupRole::active;
  if (v == "passive") return SetupRole::passive;
  if (v == "holdconn") return SetupRole::holdconn;
  return std::nullopt;
}

// Accepts "<algorithm> <hex>:<hex>..." where every part is exactly two hex digits: "SHA-256 ab:CD"
// gives algorithm "sha-256" and digest {0xAB, 0xCD}. The 192-character cap admits 64 bytes, which
// take 191 characters with their colons. A missing space, an empty digest or an empty part such as
// in "ab::cd" yields nullopt.
std::optional<Fingerprint> parse_fingerprint(std::string_view v) {
  const auto sp = v.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  Fingerprint f;
  f.algorithm = ascii_lower(v.substr(0, sp));
  std::string_view hex = trim(v.substr(sp + 1));
  if (hex.empty() || hex.size() > 3 * 64) return std::nullopt;
  for (auto part : split(hex, ':')) {
    std::uint8_t byte = 0;
    if (part.size() != 2) return std::nullopt;
    auto [p, ec] = std::from_chars(part.data(), part.data() + 2, byte, 16);
    if (ec != std::errc() || p != part.data() + 2) return std::nullopt;
    f.digest.push_back(byte);
  }
  return f;
}

// Session-level transport attributes, applied to sections that lack their own.
struct SessionDefaults {
  std::string ice_ufrag, ice_pwd;
  std::vector<Fingerprint> fingerprints;
  std::optional<SetupRole> setup;
  std::optional<Direction> direction;
};

// Applies one a= line's value to the section being read, or to the session when m is null, that is
// before the first m= line. Transport attributes go to either place; other attributes at session
// level and unknown names are ignored. rtpmap, fmtp and rtcp-fb only update codecs already created
// from the m= line's formats, so a payload type not listed there changes nothing.
Status parse_attribute(std::string_view attr, std::size_t line, SessionDefaults& session, Description& d,
                       MediaDescription* m) {
  const auto colon = attr.find(':');
  const std::string_view name = attr.substr(0, colon);
  const std::string_view value = colon == std::string_view::npos ? "" : attr.substr(colon + 1);

  // Only BUNDLE groups are kept, in order of appearance; "a=group:BUNDLE" with no mids still adds
  // an empty group.
  if (name == "group") {
    auto words = split_ws(value);
    if (!words.empty() && words[0] == "BUNDLE") {
      std::vector<std::string> mids(words.begin() + 1, words.end());
      d.bundle_groups.push_back(std::move(mids));
    }
    return {};
  }
  if (name == "ice-lite") {
    d.ice_lite = true;
    return {};
  }
  // Credentials must be 1 to 256 characters; a repeated line overwrites the earlier value.
  if (name == "ice-ufrag" || name == "ice-pwd") {
    if (value.empty() || value.size() > 256) return invalid(line, "credencial ICE");
    (name == "ice-ufrag" ? (m ? m->ice_ufrag : session.ice_ufrag) : (m ? m->ice_pwd : session.ice_pwd)) =
        std::string(value);
    return {};
  }
  // Fingerprint lines accumulate, so a section may carry several algorithms; build_answer needs at
  // least one strong one among them.
  if (name == "fingerprint") {
    auto f = parse_fingerprint(value);
    if (!f) return invalid(line, "fingerprint");
    (m ? m->fingerprints : session.fingerprints).push_back(std::move(*f));
    return {};
  }
  if (name == "setup") {
    auto s = parse_setup(value);
    if (!s) return invalid(line, "setup");
    (m ? m->setup : session.setup) = s;
    return {};
  }
  // The four names are distinct, so at most one assignment fires; a later direction line overrides
  // an earlier one.
  std::optional<Direction> dir;
  if (name == "sendrecv") dir = Direction::send_recv;
  if (name == "sendonly") dir = Direction::send_only;
  if (name == "recvonly") dir = Direction::recv_only;
  if (name == "inactive") dir = Direction::inactive;
  if (dir) {
    if (m)
      m->direction = *dir;
    else
      session.direction = dir;
    return {};
  }
  if (!m) return {};  // other session-level attributes do not matter here

  if (name == "mid") {
    if (value.empty() || value.size() > 64) return invalid(line, "mid");
    m->mid = std::string(value);
  } else if (name == "rtcp-mux") {
    m->rtcp_mux = true;
  } else if (name == "rtcp-rsize") {
    m->rtcp_rsize = true;
  } else if (name == "bundle-only") {
    m->bundle_only = true;
  } else if (name == "rtcp-xr") {
    // Only the presence of an option starting with "rcvr-rtt=" is recorded; its value is not
    // checked.
    for (auto part : split_ws(value))
      if (part.starts_with("rcvr-rtt=")) m->receiver_rtt = true;
  } else if (name == "candidate") {
    // Candidates beyond 256 per section are dropped without failing the parse, as are extensions
    // beyond 64 and feedback entries beyond 32 per codec.
    if (m->candidates.size() < 256) m->candidates.push_back("candidate:" + std::string(value));
  } else if (name == "end-of-candidates") {
    m->end_of_candidates = true;
  } else if (name == "rtpmap") {
    // <pt> <name>/<clock>[/<channels>]
    const auto sp = value.find(' ');
    // "96 H264/90000" sets name "H264", clock 90000 and channels 0 on payload type 96; "111
    // opus/48000/2" also sets channels 2.
    if (sp == std::string_view::npos) return invalid(line, "rtpmap");
    auto pt = parse_uint<std::uint8_t>(value.substr(0, sp));
    // The uint8_t parse already bounds the value at 255; payload types above 127 are rejected
    // here.
    if (!pt || *pt > 127) return invalid(line, "rtpmap");
    auto parts = split(trim(value.substr(sp + 1)), '/');
    if (parts.size() < 2 || parts.size() > 3 || parts[0].empty()) return invalid(line, "rtpmap");
    auto clock = parse_uint<std::uint32_t>(parts[1]);
    if (!clock) return invalid(line, "rtpmap");
    std::uint16_t channels = 0;
    if (parts.size() == 3) {
      auto ch = parse_uint<std::uint16_t>(parts[2]);
      if (!ch) return invalid(line, "rtpmap");
      channels = *ch;
    }
    // Every codec with this payload type is updated, which covers a format listed twice on the m=
    // line.
    for (auto& c : m->codecs) {
      if (c.payload_type == *pt) {
        c.name = std::string(parts[0]);
        c.clock_rate = *clock;
        c.channels = channels;
      }
    }
  } else if (name == "fmtp" || name == "rtcp-fb") {
    // fmtp replaces the parameter string, while rtcp-fb appends one entry. Only rtcp-fb accepts
    // "*" as target, meaning every codec of the section: "a=rtcp-fb:* nack" adds "nack" to each
    // codec.
    const auto sp = value.find(' ');
    if (sp == std::string_view::npos) return invalid(line, std::string(name));
    const std::string_view target = value.substr(0, sp);
    const std::string_view rest = trim(value.substr(sp + 1));
    std::optional<std::uint8_t> pt;
    if (!(name == "rtcp-fb" && target == "*")) {
      pt = parse_uint<std::uint8_t>(target);
      if (!pt || *pt > 127) return invalid(line, std::string(name));
    }
    for (auto& c : m->codecs) {
      if (pt && c.payload_type != *pt) continue;
      if (name == "fmtp")
        c.fmtp = std::string(rest);
      else if (c.feedback.size() < 32)
        c.feedback.emplace_back(rest);
    }
  } else if (name == "extmap") {
    // <id>[/<direction>] <uri> [<attributes>]
    auto words = split_ws(value);
    // A direction suffix on the id, as in "3/sendonly", is accepted and dropped; ids 1 to 255
    // pass. Words after the URI are ignored.
    if (words.size() < 2) return invalid(line, "extmap");
    auto id = parse_uint<std::uint16_t>(words[0].substr(0, words[0].find('/')));
    if (!id || *id == 0 || *id > 255) return invalid(line, "extmap");
    if (m->extensions.size() < 64) m->extensions.push_back({*id, std::string(words[1])});
  }
  return {};
}

}  // namespace

// The final return covers a value outside the enumerators, which no case of the switch reaches.
const char* direction_text(Direction d) {
  switch (d) {
    case Direction::send_recv:
      return "sendrecv";
    case Direction::send_only:
      return "sendonly";
    case Direction::recv_only:
      return "recvonly";
    case Direction::inactive:
      return "inactive";
  }
  return "inactive";
}

const char* media_kind_text(MediaKind k) {
  return k == MediaKind::audio ? "audio" : "video";
}

// Digest bytes are written as upper-case hex pairs joined by colons: {0x0A, 0xFF} gives "sha-256
// 0A:FF". buf holds two digits and the terminator.
std::string Fingerprint::to_sdp() const {
  std::string out = algorithm + " ";
  char buf[4];
  for (std::size_t i = 0; i < digest.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", digest[i]);
    if (i) out += ':';
    out += buf;
  }
  return out;
}

// Compares exact lower-case names; parse_fingerprint lower-cases the algorithm, so "SHA-256" in
// the text counts.
bool Fingerprint::strong() const {
  return algorithm == "sha-256" || algorithm == "sha-384" || algorithm == "sha-512";
}

// Kind and protocol are matched case-sensitively. Other sections, "application" for one, get no
// codecs when parsed and are never accepted by build_answer.
bool MediaDescription::is_rtp() const {
  return (kind == "audio" || kind == "video") &&
         (protocol == "UDP/TLS/RTP/SAVPF" || protocol == "RTP/SAVPF" || protocol == "UDP/TLS/RTP/SAVP" ||
          protocol == "RTP/SAVP");
}

// Linear search that returns the first codec with this payload type, or nullptr.
const RtpCodec* MediaDescription::codec(std::uint8_t payload_type) const {
  for (const auto& c : codecs)
    if (c.payload_type == payload_type) return &c;
  return nullptr;
}

// Lines end at '\n' with an optional '\r' before it; empty lines are skipped. Every other line
// must be a lower-case letter followed by '=', and the first one must be exactly "v=0". Only m=
// and a= lines are interpreted; others such as o=, s=, c= and t= pass the format check and are
// ignored.
Result<Description> parse_description(std::string_view text, DescriptionType type) {
  if (text.size() > kMaxDescriptionSize) return invalid(0, "grande demais");
  Description d;
  d.type = type;
  SessionDefaults session;
  std::size_t line_no = 0;
  bool saw_version = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A last line without a newline runs to the end; pos then passes the end and the loop stops.
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return invalid(line_no, "formato da linha");
    const char key = line[0];
    const std::string_view value = line.substr(2);
    if (!saw_version) {
      if (key != 'v' || value != "0") return invalid(line_no, "versão");
      saw_version = true;
      continue;
    }
    // Attributes belong to the most recently opened section, or to the session while none exists.
    MediaDescription* m = d.media.empty() ? nullptr : &d.media.back();
    if (key == 'm') {
      if (d.media.size() >= kMaxSections) return invalid(line_no, "seções demais");
      auto words = split_ws(value);
      if (words.size() < 3) return invalid(line_no, "linha m=");
      MediaDescription section;
      section.kind = std::string(words[0]);
      // A port with a count, such as "9/2", keeps only 9; port 0 marks the section rejected.
      auto port = parse_uint<std::uint16_t>(words[1].substr(0, words[1].find('/')));
      if (!port) return invalid(line_no, "porta");
      section.port = *port;
      section.protocol = std::string(words[2]);
      if (words.size() - 3 > kMaxCodecsPerSection) return invalid(line_no, "formatos demais");
      for (std::size_t i = 3; i < words.size(); ++i) section.formats.emplace_back(words[i]);
      // Each format of an RTP section becomes a codec with empty name and zero clock until an
      // rtpmap line fills it in. A format that is not a number from 0 to 127 rejects the whole
      // description.
      if (section.is_rtp()) {
        for (const auto& f : section.formats) {
          auto pt = parse_uint<std::uint8_t>(f);
          if (!pt || *pt > 127) return invalid(line_no, "tipo de payload");
          RtpCodec c;
          c.payload_type = *pt;
          section.codecs.push_back(std::move(c));
        }
      }
      d.media.push_back(std::move(section));
    } else if (key == 'a') {
      KILU_TRY(parse_attribute(value, line_no, session, d, m));
    }
  }
  // Reached by empty or blank-only text, where line_no is the count of lines read.
  if (!saw_version) return invalid(line_no, "versão");
  // Any two sections with the same non-empty mid reject the description; sections without a mid
  // may repeat that.
  for (std::size_t i = 0; i < d.media.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (!d.media[i].mid.empty() && d.media[i].mid == d.media[j].mid)
        return invalid(line_no, "mid repetido");
  // Session values fill only fields the section left empty, so a section with its own fingerprint
  // does not also get the session's.
  for (auto& m : d.media) {
    if (m.ice_ufrag.empty()) m.ice_ufrag = session.ice_ufrag;
    if (m.ice_pwd.empty()) m.ice_pwd = session.ice_pwd;
    if (m.fingerprints.empty()) m.fingerprints = session.fingerprints;
    if (!m.setup) m.setup = session.setup;
  }
  return d;
}

namespace {

// Finds key in "k=v;k=v" text, comparing names case-insensitively against a key the callers pass
// in lower case, and returns the trimmed value of the first match or an empty string.
// "packetization-mode=1; Profile-Level-Id=42e01f" with "profile-level-id" gives "42e01f". Parts
// without '=' are skipped.
std::string fmtp_param(std::string_view fmtp, std::string_view key) {
  for (auto part : split(fmtp, ';')) {
    part = trim(part);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_lower(trim(part.substr(0, eq))) == key) return std::string(trim(part.substr(eq + 1)));
  }
  return {};
}

// "video/H264" gives "H264"; text without a slash is returned whole.
std::string_view mime_subtype(std::string_view mime) {
  const auto slash = mime.find('/');
  return slash == std::string_view::npos ? mime : mime.substr(slash + 1);
}

enum class H264Profile {
  constrained_baseline,
  baseline,
  main,
  extended,
  high,
  constrained_high,
  high_10,
  high_422,
  high_444
};

// The profile a profile-level-id names (RFC 6184 8.1 and Table 5): the profile_idc byte and the
// constraint flags of profile-iop, where 'x' is either value. The level (last byte) is ignored.
std::optional<H264Profile> h264_profile(std::string_view fmtp) {
  std::string id = ascii_lower(fmtp_param(fmtp, "profile-level-id"));
  if (id.empty()) id = "42000a";  // the default: baseline, level 1
  // Any other length gives no profile, which makes codec_matches fail for H.264.
  if (id.size() != 6) return std::nullopt;
  std::uint8_t idc = 0, iop = 0;
  // Parses the first two hex pairs into idc and iop; the third pair, the level, is never read.
  for (auto [text, out] : {std::pair{std::string_view(id).substr(0, 2), &idc},
                           std::pair{std::string_view(id).substr(2, 2), &iop}}) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + 2, *out, 16);
    if (ec != std::errc() || p != text.data() + 2) return std::nullopt;
  }
  struct Pattern {
    std::uint8_t idc;
    const char* iop;  // constraint_set0..7 flags, most significant first
    H264Profile profile;
  };
  static constexpr Pattern kPatterns[] = {
      {0x42, "x1xx0000", H264Profile::constrained_baseline},
      {0x4D, "1xxx0000", H264Profile::constrained_baseline},
      {0x58, "11xx0000", H264Profile::constrained_baseline},
      {0x42, "x0xx0000", H264Profile::baseline},
      {0x58, "10xx0000", H264Profile::baseline},
      {0x4D, "0x0x0000", H264Profile::main},
      {0x58, "00xx0000", H264Profile::extended},
      {0x64, "00000000", H264Profile::high},
      {0x64, "00001100", H264Profile::constrained_high},
      {0x6E, "00000000", H264Profile::high_10},
      {0x7A, "00000000", H264Profile::high_422},
      {0xF4, "00000000", H264Profile::high_444},
  };
  // Patterns are tried in order and the first whose idc matches and whose non-'x' characters agree
  // with iop's bits wins. For "42e01f", idc is 0x42 and iop is 0xE0, bits 11100000. The first
  // pattern "x1xx0000" needs bit 1 set and bits 4 to 7 clear, both true, so the result is
  // constrained_baseline.
  for (const auto& p : kPatterns) {
    if (p.idc != idc) continue;
    bool match = true;
    for (int bit = 0; bit < 8 && match; ++bit) {
      const bool set = (iop >> (7 - bit)) & 1;
      if (p.iop[bit] != 'x') match = set == (p.iop[bit] == '1');
    }
    if (match) return p.profile;
  }
  return std::nullopt;
}

}  // namespace

// Channels are compared only for audio, with 0 counting as 1, so an "opus/48000" offer matches a
// capability with channels 1.
bool codec_matches(const RtpCodec& offered, MediaKind kind, const CodecCapability& ours) {
  const std::string name = ascii_lower(offered.name);
  if (name != ascii_lower(mime_subtype(ours.mime_type))) return false;
  if (offered.clock_rate != ours.clock_rate) return false;
  if (kind == MediaKind::audio) {
    const auto offered_channels = offered.channels ? offered.channels : 1;
    const auto our_channels = ours.channels ? ours.channels : 1;
    if (offered_channels != our_channels) return false;
  }
  // The packetization mode defaults to "0" on each side and is compared as text. The offered
  // profile must also be recognized, since two unrecognized profiles would compare equal as
  // nullopt.
  if (name == "h264") {
    auto mode = [](std::string_view fmtp) {
      auto v = fmtp_param(fmtp, "packetization-mode");
      return v.empty() ? std::string("0") : v;
    };
    return mode(offered.fmtp) == mode(ours.fmtp) && h264_profile(offered.fmtp) &&
           h264_profile(offered.fmtp) == h264_profile(ours.fmtp);
  }
  // The AV1 profile defaults to "0", so an offer without it matches a capability declaring
  // profile=0.
  if (name == "av1") {
    auto profile = [](std::string_view fmtp) {
      auto v = fmtp_param(fmtp, "profile");
      return v.empty() ? std::string("0") : v;
    };
    return profile(offered.fmtp) == profile(ours.fmtp);
  }
  // Other codecs match on name, clock rate and channels alone; fmtp is not compared.
  return true;
}

// The first acceptable section fixes the transport and the DTLS role. Later sections are accepted
// only when both they and the transport section are in the first BUNDLE group. Each accepted
// section takes the first unused local track of its kind, or, with none left, is answered inactive
// if a track of its kind has a matching codec. Refused sections are echoed with port 0 and their
// formats, so the answer keeps the offer's section order.
Result<Answer> build_answer(const Description& offer, const AnswerParameters& params) {
  if (offer.type != DescriptionType::offer) return Error(sentences::kNotAnOffer);
  // Only the first BUNDLE group of the offer is considered.
  const std::vector<std::string>* bundle =
      offer.bundle_groups.empty() ? nullptr : &offer.bundle_groups.front();
  auto in_bundle = [&](const MediaDescription& m) {
    return bundle && !m.mid.empty() && std::find(bundle->begin(), bundle->end(), m.mid) != bundle->end();
  };

  Answer answer;
  std::optional<std::size_t> transport;
  std::vector<bool> track_used(params.tracks.size(), false);
  std::vector<std::string> accepted_mids;
  std::string sections;

  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const MediaDescription& m = offer.media[i];
    // A bundle-only section has port 0 but joins the transport of its BUNDLE group.
    const bool bundled_only =
        m.bundle_only && transport && in_bundle(m) && in_bundle(offer.media[*transport]);
    // rtcp-mux is required because the answer always multiplexes RTCP on the media transport.
    bool accept = (!m.rejected() || bundled_only) && m.is_rtp() && m.rtcp_mux;
    // One transport only: bundled sections, or just the first section without bundle.
    if (accept && transport && !(in_bundle(m) && in_bundle(offer.media[*transport]))) accept = false;
    const MediaKind kind = m.kind == "audio" ? MediaKind::audio : MediaKind::video;

    // The first unused track of this kind, and the offer's first codec that it can send.
    std::optional<std::size_t> track;
    const RtpCodec* codec = nullptr;
    if (accept) {
      for (std::size_t t = 0; t < params.tracks.size() && !track; ++t)
        if (!track_used[t] && params.tracks[t].kind == kind) track = t;
      const CodecCapability* cap = nullptr;
      CodecCapability fallback;
      if (track) {
        cap = &params.tracks[*track].codec;
      } else {
        // No track for it: keep the section open (inactive) with a codec of a track of its kind.
        for (const auto& t : params.tracks)
          if (t.kind == kind) cap = &t.codec;
      }
      // The offer's order decides: the first offered codec matching the capability is taken, and
      // its payload type is kept.
      if (cap)
        for (const auto& c : m.codecs)
          if (!codec && codec_matches(c, kind, *cap)) codec = &c;
      if (!codec) accept = false;
    }
    // These checks run only for the transport section, and each failure aborts the whole answer
    // rather than refusing the section. An offer that is active makes us passive; actpass, passive
    // or no setup at all makes us active.
    if (accept && !transport) {
      if (m.ice_ufrag.empty() || m.ice_pwd.empty()) return Error(sentences::kOfferWithoutIceCredentials);
      if (m.fingerprints.empty()) return Error(sentences::kOfferWithoutFingerprint);
      if (std::none_of(m.fingerprints.begin(), m.fingerprints.end(),
                       [](const Fingerprint& f) { return f.strong(); }))
        return Error(sentences::kOfferWithWeakFingerprint);
      const SetupRole role = m.setup.value_or(SetupRole::actpass);
      if (role == SetupRole::holdconn) return Error(sentences::kOfferWithInvalidDtlsRole);
      answer.local_role = role == SetupRole::active ? SetupRole::passive : SetupRole::active;
      transport = i;
      answer.transport_section = i;
    }

    std::string s;
    if (!accept) {
      s += "m=" + m.kind + " 0 " + m.protocol;
      for (const auto& f : m.formats) s += " " + f;
      s += "\r\nc=IN IP4 0.0.0.0\r\n";
      if (!m.mid.empty()) s += "a=mid:" + m.mid + "\r\n";
      sections += s;
      continue;
    }

    NegotiatedTrack neg;
    neg.mid = m.mid;
    neg.payload_type = codec->payload_type;
    const bool offer_receives = m.direction == Direction::recv_only || m.direction == Direction::send_recv;
    // We send only with a track and an offer that receives; an offer marked sendonly or inactive
    // gives inactive even when a track is present.
    neg.direction = track && offer_receives ? Direction::send_only : Direction::inactive;
    // The rtpmap and fmtp written below come from our capability, not from the offer; only the
    // payload type is the offer's.
    const CodecCapability& cap = track ? params.tracks[*track].codec : [&]() -> const CodecCapability& {
      for (const auto& t : params.tracks)
        if (t.kind == kind) return t.codec;
      return params.tracks.front().codec;
    }();
    // Feedback is the exact-string intersection, in the order of our capability.
    for (const auto& fb : cap.feedback)
      if (std::find(codec->feedback.begin(), codec->feedback.end(), fb) != codec->feedback.end())
        neg.feedback.push_back(fb);
    // Only ids up to 14 whose URI we write are kept; parsing already excludes id 0.
    for (const auto& e : m.extensions)
      if (e.id <= 14 && std::find(params.header_extensions.begin(), params.header_extensions.end(), e.uri) !=
                            params.header_extensions.end())
        neg.extensions.push_back(e);
    // Transport-wide feedback comes with its extension: asked for when both were offered.
    const bool transport_wide =
        std::any_of(neg.extensions.begin(), neg.extensions.end(),
                    [](const ExtensionMap& e) { return e.uri == kTransportWideCcExtension; });
    // transport-cc feedback is added only when its extension survived the filter above and the
    // offered codec lists it.
    if (transport_wide && std::find(codec->feedback.begin(), codec->feedback.end(),
                                    kTransportWideCcFeedback) != codec->feedback.end())
      neg.feedback.emplace_back(kTransportWideCcFeedback);

    const std::string pt = std::to_string(codec->payload_type);
    s += "m=" + m.kind + " 9 " + m.protocol + " " + pt + "\r\n";
    s += "c=IN IP4 0.0.0.0\r\n";
    s += "a=rtcp:9 IN IP4 0.0.0.0\r\n";
    s += "a=ice-ufrag:" + params.ice_ufrag + "\r\n";
    s += "a=ice-pwd:" + params.ice_pwd + "\r\n";
    s += "a=ice-options:trickle\r\n";
    s += "a=fingerprint:" + params.fingerprint.to_sdp() + "\r\n";
    s += std::string("a=setup:") + (answer.local_role == SetupRole::active ? "active" : "passive") + "\r\n";
    if (!m.mid.empty()) s += "a=mid:" + m.mid + "\r\n";
    for (const auto& e : neg.extensions) s += "a=extmap:" + std::to_string(e.id) + " " + e.uri + "\r\n";
    s += std::string("a=") + direction_text(neg.direction) + "\r\n";
    if (track) {
      const auto& t = params.tracks[*track];
      s += "a=msid:" + t.stream_id + " " + t.track_id + "\r\n";
    }
    s += "a=rtcp-mux\r\n";
    if (m.rtcp_rsize) s += "a=rtcp-rsize\r\n";
    // The reference-time exchange is signalled only when the offer asked for it and params allow
    // answering.
    if (m.receiver_rtt && params.receiver_rtt) s += "a=rtcp-xr:rcvr-rtt=all\r\n";
    s += "a=rtpmap:" + pt + " " + std::string(mime_subtype(cap.mime_type)) + "/" +
         std::to_string(cap.clock_rate);
    if (cap.channels) s += "/" + std::to_string(cap.channels);
    s += "\r\n";
    for (const auto& fb : neg.feedback) s += "a=rtcp-fb:" + pt + " " + fb + "\r\n";
    if (!cap.fmtp.empty()) s += "a=fmtp:" + pt + " " + cap.fmtp + "\r\n";
    // ssrc lines appear only in sections we actually send in.
    if (track && neg.direction == Direction::send_only) {
      const auto& t = params.tracks[*track];
      const std::string ssrc = std::to_string(t.ssrc);
      s += "a=ssrc:" + ssrc + " cname:" + params.cname + "\r\n";
      s += "a=ssrc:" + ssrc + " msid:" + t.stream_id + " " + t.track_id + "\r\n";
    }
    // A track is marked used even when its section ends up inactive, so it is not offered to a
    // later section. Only sections with a track enter answer.tracks.
    if (track) {
      track_used[*track] = true;
      neg.track_index = *track;
      answer.tracks.push_back(std::move(neg));
    }
    // Accepted sections without a track still join the BUNDLE list.
    if (!m.mid.empty()) accepted_mids.push_back(m.mid);
    sections += s;
  }
  // With no section accepted there is no transport, so no answer is produced.
  if (!transport) return Error(sentences::kNoAcceptableMedia);

  std::string sdp = "v=0\r\n";
  // The session version is fixed at 2.
  sdp += "o=- " + std::to_string(params.session_id) + " 2 IN IP4 127.0.0.1\r\n";
  sdp += "s=-\r\nt=0 0\r\n";
  // The BUNDLE line appears only when the offer had a group, and lists accepted mids in section
  // order.
  if (bundle && !accepted_mids.empty()) {
    sdp += "a=group:BUNDLE";
    for (const auto& mid : accepted_mids) sdp += " " + mid;
    sdp += "\r\n";
  }
  // Each stream id is listed once, in track order, including tracks that ended up in no section.
  sdp += "a=msid-semantic: WMS";
  std::vector<std::string> streams;
  for (const auto& t : params.tracks)
    if (std::find(streams.begin(), streams.end(), t.stream_id) == streams.end())
      streams.push_back(t.stream_id);
  for (const auto& s : streams) sdp += " " + s;
  sdp += "\r\n";
  answer.sdp = sdp + sections;
  return answer;
}

}  // namespace kilu::rtc
