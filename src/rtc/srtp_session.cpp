/*
 * Wraps libsrtp2 so that one object holds one keyed srtp_t for one direction. create initialises
 * the library once, builds a policy from the negotiated profile and the key material, and owns the
 * resulting session until destruction. Each protect or unprotect call copies the packet (or uses
 * the caller's buffer), grows it by the room libsrtp may append, runs the libsrtp call, and trims
 * the buffer to the length libsrtp reports.
 */
#include "rtc/srtp_session.h"
#include "rtc/sentences.h"

#include <srtp2/srtp.h>

#include <mutex>

namespace kilu::rtc {

namespace {

// The detail names the libsrtp step and its numeric status in parentheses after it.
Error srtp_error(std::string_view what, srtp_err_status_t status) {
  return error_with_detail(sentences::kSrtpFailure, std::string(what) + " (" + std::to_string(status) + ")");
}

// srtp_init runs once per process and its status is kept, so a failed initialisation makes every
// later create fail the same way.
Status init_library() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok) return srtp_error("srtp_init", status);
  return {};
}

// Input bound that keeps a packet's length, plus its trailer, well inside the int that libsrtp
// takes as its length.
constexpr std::size_t kMaxPacket = 65536;

}  // namespace

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile, ByteView key_and_salt,
                                                         Direction direction) {
  KILU_TRY(init_library());
  srtp_policy_t policy{};
  // Master key plus salt in bytes: 16 + 14 for AES-CM, 16 + 12 for AES-128-GCM, and 32 + 12 for
  // AES-256-GCM.
  std::size_t expected = 30;
  switch (profile) {
    case SrtpProfile::aes128_cm_sha1_80:
      srtp_crypto_policy_set_rtp_default(&policy.rtp);
      srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
      break;
    case SrtpProfile::aead_aes_128_gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
      expected = 28;
      break;
    case SrtpProfile::aead_aes_256_gcm:
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtcp);
      expected = 44;
      break;
  }
  if (key_and_salt.size() != expected) return Error(sentences::kSrtpKeySize);
  // policy.key points into this copy, which lives until srtp_create below has used it.
  Bytes key(key_and_salt.begin(), key_and_salt.end());
  policy.ssrc.type = direction == Direction::outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = key.data();
  // Replay window of 1024 packets; allow_repeat_tx lets the sending side protect a resend that
  // reuses a sequence number.
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  policy.next = nullptr;
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  srtp_t session = nullptr;
  const auto status = srtp_create(&session, &policy);
  if (status != srtp_err_status_ok) return srtp_error("srtp_create", status);
  s->session_ = session;
  return s;
}

// session_ stays null when srtp_create failed, so only a created session is freed.
SrtpSession::~SrtpSession() {
  if (session_) srtp_dealloc(static_cast<srtp_t>(session_));
}

namespace {
// Runs f on the packet in `buf`, which grows by `extra` for it; on failure `buf` is cut back.
template <class F>
Status run_in_place(Bytes& buf, std::size_t extra, F&& f, const char* what) {
  // Checked before growing, so the cast of the size to int below cannot overflow.
  if (buf.size() > kMaxPacket) return Error(sentences::kSrtpPacketTooLarge);
  const std::size_t size = buf.size();
  buf.resize(size + extra);
  int len = static_cast<int>(size);
  const auto status = f(buf.data(), &len);
  if (status != srtp_err_status_ok) {
    // Restores the caller's length only; libsrtp may already have changed the bytes.
    buf.resize(size);
    return srtp_error(what, status);
  }
  buf.resize(static_cast<std::size_t>(len));
  return {};
}

template <class F>
Result<Bytes> run(ByteView in, std::size_t extra, F&& f, const char* what) {
  Bytes buf;
  // Reserving the trailer room up front means the resize in run_in_place does not reallocate.
  buf.reserve(in.size() + extra);
  buf.assign(in.begin(), in.end());
  KILU_TRY(run_in_place(buf, extra, std::forward<F>(f), what));
  return buf;
}
}  // namespace

Result<Bytes> SrtpSession::protect_rtp(ByteView p) {
  return run(
      p, SRTP_MAX_TRAILER_LEN,
      [&](void* d, int* l) { return srtp_protect(static_cast<srtp_t>(session_), d, l); }, "protect");
}
Status SrtpSession::protect_rtp_in_place(Bytes& packet) {
  return run_in_place(
      packet, SRTP_MAX_TRAILER_LEN,
      [&](void* d, int* l) { return srtp_protect(static_cast<srtp_t>(session_), d, l); }, "protect");
}

Result<Bytes> SrtpSession::protect_rtcp(ByteView p) {
  // SRTCP appends a 4-byte word (E flag and SRTCP index) besides the authentication tag, hence the
  // extra 4 bytes.
  return run(
      p, SRTP_MAX_TRAILER_LEN + 4,
      [&](void* d, int* l) { return srtp_protect_rtcp(static_cast<srtp_t>(session_), d, l); },
      "protect_rtcp");
}
Result<Bytes> SrtpSession::unprotect_rtp(ByteView p) {
  // 12 bytes is the fixed RTP header; unprotecting only shrinks a packet, so no extra room is
  // asked for.
  if (p.size() < 12) return Error(sentences::kSrtpShortPacket);
  return run(
      p, 0, [&](void* d, int* l) { return srtp_unprotect(static_cast<srtp_t>(session_), d, l); },
      "unprotect");
}
Result<Bytes> SrtpSession::unprotect_rtcp(ByteView p) {
  // 8 bytes is the RTCP header plus the sender SSRC.
  if (p.size() < 8) return Error(sentences::kSrtpShortPacket);
  return run(
      p, 0, [&](void* d, int* l) { return srtp_unprotect_rtcp(static_cast<srtp_t>(session_), d, l); },
      "unprotect_rtcp");
}

}  // namespace kilu::rtc
