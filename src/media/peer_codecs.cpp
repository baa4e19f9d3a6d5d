/*
 * Scans offer SDP text by hand: a section is cut out between "m=" markers, its payload-type words
 * come from its first line, and its rtpmap lines are indexed by payload type. The two public scans
 * then walk those words in offer order, one matching a video codec against an allowed list and one
 * matching an encoding name. The internal helpers return views into the caller's SDP, so that text
 * must outlive them. The other functions map a codec to its fixed MIME type, payload type and
 * capability, and derive a peer's two SSRCs from random bytes.
 */
#include "media/peer_codecs.h"

#include <algorithm>
#include <exception>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace kilu::media {
namespace {

// The six ASCII white-space characters; '\r' is among them, so CRLF line ends drop out of words
// and trimmed lines.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// ASCII-only upper-casing that ignores the locale; bytes outside a–z pass through unchanged.
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equal_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

// The text between one "m=" and the next (or the end), for the first piece that starts with
// `media` and a space. The text before the first "m=" is a piece as well.
std::optional<std::string_view> media_section(std::string_view sdp, std::string_view media) {
  std::size_t start = 0;
  // Each pass moves start past another "m=", so the scan is linear. Example: "v=0\r\nm=audio 9
  // ...\r\nm=video 9 ..." gives the pieces "v=0\r\n", "audio 9 ...\r\n" and "video 9 ..."; asking
  // for "video" returns the third, and the space test keeps "videox" from matching.
  while (true) {
    const std::size_t next = sdp.find("m=", start);
    const std::string_view piece =
        sdp.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (piece.size() > media.size() && piece.starts_with(media) && piece[media.size()] == ' ') return piece;
    if (next == std::string_view::npos) return std::nullopt;
    start = next + 2;
  }
}

// The words of the section's first line after media, port and protocol.
std::vector<std::string_view> payload_words(std::string_view section) {
  // Only the m= line counts. "video 9 UDP/TLS/RTP/SAVPF 96 45 102\r" gives 96, 45 and 102, because
  // the trailing '\r' is skipped as white space.
  const std::string_view line = section.substr(0, section.find('\n'));
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t index = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t begin = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > begin) {
      // The first three words are media, port and protocol.
      if (index >= 3) words.push_back(line.substr(begin, i - begin));
      ++index;
    }
  }
  return words;
}

// For each payload type word: the first line "a=rtpmap:" + word + " ..." of the section.
std::unordered_map<std::string_view, std::string_view> rtpmap_lines(std::string_view section) {
  constexpr std::string_view prefix = "a=rtpmap:";
  std::unordered_map<std::string_view, std::string_view> lines;
  std::size_t start = 0;
  // start can equal the size after a final '\n', which gives one last empty line before the break.
  while (start <= section.size()) {
    const std::size_t end = section.find('\n', start);
    const std::string_view line =
        section.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.starts_with(prefix)) {
      const std::size_t space = line.find(' ', prefix.size());
      // The key is the text between the prefix and the first space. emplace keeps the first line
      // when a payload type repeats, and the stored line may still end in '\r'.
      if (space != std::string_view::npos)
        lines.emplace(line.substr(prefix.size(), space - prefix.size()), line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Accepts decimal 0..255 with an optional '+'. Leading zeros are allowed ("0102" gives 102), and
// the test inside the loop stops before a long digit string can overflow value ("256" fails at its
// last digit).
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

rtc::CodecCapability video_capability(std::string mime, std::string fmtp) {
  // Video clock 90000 Hz, channel count 0, and NACK, PLI and FIR feedback.
  return {std::move(mime), kVideoClockRate, 0, std::move(fmtp), {"nack", "nack pli", "ccm fir"}};
}

}  // namespace

std::string_view video_mime_type(CodecKind kind) {
  return kind == CodecKind::h264 ? "video/H264" : "video/AV1";
}

std::uint8_t video_payload_type(CodecKind kind) {
  return kind == CodecKind::h264 ? kH264PayloadType : kAv1PayloadType;
}

std::string_view video_encoding_name(CodecKind kind) {
  return kind == CodecKind::h264 ? "H264" : "AV1";
}

rtc::CodecCapability video_codec_parameters(CodecKind kind) {
  if (kind == CodecKind::h264) {
    return video_capability("video/H264",
                            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  }
  return video_capability("video/AV1", "profile=0");
}

rtc::CodecCapability opus_parameters() {
  return {"audio/opus", kOpusClockRate, 2, "minptime=10;useinbandfec=1;stereo=1", {}};
}

std::optional<CodecKind> choose_video_codec(std::string_view sdp, std::span<const CodecKind> allowed) {
  const auto section = media_section(sdp, "video");
  if (!section) return std::nullopt;
  const auto lines = rtpmap_lines(*section);
  // Example: words 96, 45 and 102 mapped to VP8, AV1 and H264, with allowed {h264}. 96 matches no
  // codec, 45 is AV1 but not allowed, and 102 returns h264.
  for (std::string_view word : payload_words(*section)) {
    const auto found = lines.find(word);
    if (found == lines.end()) continue;
    // Trimming removes a trailing '\r', so the suffix test sees the clock rate last.
    const std::string_view line = trim(found->second);
    std::optional<CodecKind> codec;
    if (ends_with_ignoring_case(line, "AV1/90000")) {
      codec = CodecKind::av1;
    } else if (ends_with_ignoring_case(line, "H264/90000")) {
      codec = CodecKind::h264;
    }
    if (codec && std::find(allowed.begin(), allowed.end(), *codec) != allowed.end()) return codec;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> find_payload_type(std::string_view sdp, std::string_view media,
                                              std::string_view name) {
  const auto section = media_section(sdp, media);
  if (!section) return std::nullopt;
  const auto lines = rtpmap_lines(*section);
  for (std::string_view word : payload_words(*section)) {
    const auto found = lines.find(word);
    if (found == lines.end()) continue;
    // The encoding starts after "a=rtpmap:", the word and the space that rtpmap_lines found, and
    // ends at the first '/': "a=rtpmap:111 opus/48000/2" gives "opus".
    std::string_view encoding = found->second.substr(std::string_view("a=rtpmap:").size() + word.size() + 1);
    encoding = encoding.substr(0, encoding.find('/'));
    // If a word's encoding matches but the word does not parse, the search ends with none and
    // later words are not tried.
    if (equal_ignoring_case(encoding, name)) return parse_u8(word);
  }
  return std::nullopt;
}

PeerSsrcs peer_ssrcs(const std::array<std::uint8_t, 16>& id) {
  std::uint32_t video =
      (std::uint32_t{id[0]} << 24) | (std::uint32_t{id[1]} << 16) | (std::uint32_t{id[2]} << 8) | id[3];
  // Neither SSRC is ever 0. Bytes FF FF FF FF give video 0xFFFFFFFF, whose successor wraps to 0
  // and becomes audio 1.
  if (video == 0) video = 1;
  std::uint32_t audio = video + 1;
  if (audio == 0) audio = 1;
  return {video, audio};
}

Result<PeerSsrcs> new_peer_ssrcs() {
  try {
    std::random_device source;
    std::array<std::uint8_t, 16> id{};
    // Four 32-bit draws fill the 16 bytes, each word stored low byte first; peer_ssrcs reads only
    // the first four bytes.
    for (std::size_t i = 0; i < id.size(); i += 4) {
      const std::uint32_t word = source();
      for (std::size_t k = 0; k < 4; ++k) id[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return peer_ssrcs(id);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace kilu::media
