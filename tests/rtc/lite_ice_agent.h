// An ICE-lite agent for tests, as the simplest server-side peers are: one host candidate on
// 127.0.0.1, it answers the peer's Binding requests and never sends a check of its own, resolves
// no role conflict, and sends its data to whoever nominated a pair (USE-CANDIDATE). Its socket is
// read on the network thread, so its callbacks run there as libnice's do.
#pragma once

#include <arpa/inet.h>
#include <glib-unix.h>
#include <glib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "rtc/nice_agent.h"

namespace kilu::rtc::testing {

// State is split by thread: the read source and port belong to the network thread. The descriptor
// and the nominated address sit under mutex_, because send may come from any thread while
// answer_check sets the address.
class LiteIceAgent final : public IceAgent {
 public:
  // open runs on the network thread while the constructor waits, so port_ is settled on return. It
  // stays 0 if socket, bind or getsockname failed.
  LiteIceAgent(NetworkThread& network, Callbacks callbacks)
      : network_(network), callbacks_(std::move(callbacks)), ufrag_(random_text(8)), pwd_(random_text(24)) {
    network_.run_and_wait([this] { open(); });
  }
  // Closing through the network thread removes the read source before this object is gone.
  ~LiteIceAgent() override { close(); }

  std::pair<std::string, std::string> local_credentials() const override { return {ufrag_, pwd_}; }
  // Remote credentials are unused: checks are matched by our ufrag alone and answered with our own
  // password.
  Status set_remote_credentials(const std::string&, const std::string&) override { return {}; }
  Status set_controlling(bool) override { return {}; }  // always controlled
  Status set_servers(std::vector<IceServerAddress>) override { return {}; }
  // The candidate and gathering completion are reported synchronously from the network thread,
  // with whatever port open bound.
  Status gather() override {
    network_.run_and_wait([this] {
      CandidateLine c;
      c.foundation = "1";
      c.transport = "udp";
      c.priority = 2130706431;
      c.address = "127.0.0.1";
      c.port = port_;
      // Either callback may be empty and is then skipped.
      if (callbacks_.candidate) callbacks_.candidate(c, "");
      if (callbacks_.gathering_done) callbacks_.gathering_done();
    });
    return {};
  }
  // The peer's addresses are learnt from its checks.
  Status add_remote_candidate(const CandidateLine&) override { return {}; }
  void remote_gathering_done() override {}
  // Returns false before any nominating check or after close. It returns true only if the whole
  // datagram went out in one call.
  bool send(ByteView d) override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || !nominated_) return false;
    return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&*nominated_),
                    sizeof(sockaddr_in)) == static_cast<ssize_t>(d.size());
  }
  // No pair is reported, even after nomination.
  std::optional<SelectedPair> selected_pair() override { return std::nullopt; }
  void close() override {
    network_.run_and_wait([this] {
      // The source is destroyed before the descriptor closes, so on_readable cannot run on a dead
      // socket. Both steps guard against repeats, because close may run twice, explicitly and from
      // the destructor.
      if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
      }
      std::lock_guard lock(mutex_);
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    });
  }

 private:
  // Each of the n characters comes from one random_device draw taken modulo the 64-character
  // alphabet.
  static std::string random_text(std::size_t n) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    std::random_device rd;
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += kChars[rd() % 64];
    return s;
  }

  // Binds loopback with port 0 so the kernel picks a free port, which getsockname reads back. Any
  // failure returns before a source is attached.
  void open() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // The watch fires on readability in the network thread's context with this as user data. No
    // destroy notify is given, so the source does not own the agent.
    source_ = g_unix_fd_source_new(fd_, G_IO_IN);
    g_source_set_callback(source_, G_SOURCE_FUNC(&LiteIceAgent::on_readable), this, nullptr);
    g_source_attach(source_, static_cast<GMainContext*>(network_.context()));
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    static_cast<LiteIceAgent*>(data)->readable();
    // Keeps the source attached; only close removes it.
    return G_SOURCE_CONTINUE;
  }

  // Drains the nonblocking socket until recvfrom yields nothing or an error. Longer datagrams
  // arrive cut to 2048 bytes.
  void readable() {
    std::array<std::uint8_t, 2048> buf;
    for (;;) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0) return;
      const ByteView d(buf.data(), static_cast<std::size_t>(n));
      if (d[0] < 4) {  // STUN
        answer_check(d, from);
        continue;
      }
      // Non-STUN data is delivered only from the exact address and port of the last nomination;
      // anything earlier is dropped.
      bool from_peer = false;
      {
        std::lock_guard lock(mutex_);
        from_peer = nominated_ && nominated_->sin_addr.s_addr == from.sin_addr.s_addr &&
                    nominated_->sin_port == from.sin_port;
      }
      if (from_peer && callbacks_.datagram) callbacks_.datagram(d);
    }
  }

  // Writes the low 16 bits of v big-endian into bytes that must already exist.
  static void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
  }
  // Writes type and unpadded length, then zero-pads to a multiple of 4. For example, a 20-byte
  // value takes 24 bytes and a 4-byte value takes 8.
  static void append(Bytes& b, std::uint16_t type, ByteView value) {
    const std::size_t at = b.size();
    b.resize(at + 4);
    put16(b, at, type);
    put16(b, at + 2, static_cast<std::uint32_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    b.resize((b.size() + 3) / 4 * 4);
  }
  // Bitwise reflected CRC-32 without a table. The mask 0 - (crc & 1) is all ones only when the low
  // bit is set, so the polynomial is applied just then.
  static std::uint32_t crc32(ByteView d) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : d) {
      crc ^= byte;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  }

  // A Binding request for our user name gets a success response with the address it came from,
  // signed with our password; a USE-CANDIDATE in it makes that address the peer's.
  void answer_check(ByteView m, const sockaddr_in& from) {
    constexpr std::uint32_t kCookie = 0x2112A442;
    // Only type 0x0001 with a header length exactly matching the bytes after the 20-byte header
    // gets an answer.
    if (m.size() < 20 || m[0] != 0 || m[1] != 1 || 20u + (m[2] << 8 | m[3]) != m.size()) return;
    bool user_ok = false, nominated = false;
    // Each attribute's value is padded to 4 bytes, so a length of 5 advances 12. A value running
    // past the end drops the whole message.
    for (std::size_t at = 20; at + 4 <= m.size();) {
      const std::size_t type = m[at] << 8 | m[at + 1], length = m[at + 2] << 8 | m[at + 3];
      if (at + 4 + length > m.size()) return;
      const std::string_view value(reinterpret_cast<const char*>(m.data() + at + 4), length);
      // The value must begin with our ufrag and a colon; a later attribute of this type overrides
      // an earlier one.
      if (type == 0x0006) user_ok = value.starts_with(ufrag_ + ":");
      if (type == 0x0025) nominated = true;
      at += 4 + (length + 3) / 4 * 4;
    }
    if (!user_ok) return;
    // The request header is reused, so the transaction id carries over, and the type is then set
    // to success.
    Bytes r(m.begin(), m.begin() + 20);
    put16(r, 0, 0x0101);
    // Address and port are XORed with the cookie, the port with its top 16 bits, under family byte
    // 1.
    const std::uint32_t ip = ntohl(from.sin_addr.s_addr) ^ kCookie;
    const std::uint16_t port = ntohs(from.sin_port) ^ (kCookie >> 16);
    const std::uint8_t mapped[] = {0,
                                   1,
                                   static_cast<std::uint8_t>(port >> 8),
                                   static_cast<std::uint8_t>(port),
                                   static_cast<std::uint8_t>(ip >> 24),
                                   static_cast<std::uint8_t>(ip >> 16),
                                   static_cast<std::uint8_t>(ip >> 8),
                                   static_cast<std::uint8_t>(ip)};
    append(r, 0x0020, mapped);
    // Before signing, the length already counts the 24-byte attribute appended next, 4 header
    // bytes plus 20 HMAC bytes.
    put16(r, 2, static_cast<std::uint32_t>(r.size() - 20 + 24));
    std::array<std::uint8_t, 20> mac{};
    unsigned int mac_size = 0;
    HMAC(EVP_sha1(), pwd_.data(), static_cast<int>(pwd_.size()), r.data(), r.size(), mac.data(), &mac_size);
    append(r, 0x0008, mac);
    // The length is raised again by the 8-byte attribute whose CRC covers everything so far, XORed
    // with a fixed constant.
    put16(r, 2, static_cast<std::uint32_t>(r.size() - 20 + 8));
    const std::uint32_t fp = crc32(r) ^ 0x5354554Eu;
    const std::uint8_t fingerprint[] = {static_cast<std::uint8_t>(fp >> 24),
                                        static_cast<std::uint8_t>(fp >> 16),
                                        static_cast<std::uint8_t>(fp >> 8), static_cast<std::uint8_t>(fp)};
    append(r, 0x8028, fingerprint);
    // The address is set under the lock so send never reads it half-written. Requests without
    // USE-CANDIDATE are answered but change no destination.
    std::lock_guard lock(mutex_);
    if (nominated) nominated_ = from;
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  }

  NetworkThread& network_;
  const Callbacks callbacks_;
  const std::string ufrag_, pwd_;
  // Network thread only.
  GSource* source_ = nullptr;
  std::uint16_t port_ = 0;
  // Also taken by send, from any thread.
  std::mutex mutex_;
  // Holds -1 when closed or never opened; send checks for that.
  int fd_ = -1;
  // Stays empty until a nominating check arrives; after that, the latest nominating address wins.
  std::optional<sockaddr_in> nominated_;
};

}  // namespace kilu::rtc::testing
