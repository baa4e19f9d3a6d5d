// A minimal remote WebRTC peer for tests, made of the stack's own ICE, DTLS and SRTP pieces: it
// offers one receive-only H.264 section (and an Opus one when asked), connects as the
// controlling ICE agent (or through a given ICE-lite agent, which only answers checks) and the
// DTLS server, and counts the RTP packets it can decrypt. Everything it does runs on the network
// thread, as the agent's callbacks do.
//
// The benchmark's viewers are made of it too: they gather on given addresses alone, offer what a
// browser offers, see every packet and answer with RTCP of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rtc/description.h"
#include "rtc/dtls_openssl.h"
#include "rtc/dtls_record.h"
#include "rtc/nice_agent.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/srtp_session.h"

namespace kilu::rtc::testing {

struct RemotePeerOptions {
  std::vector<std::string> local_ips;  // gather on these addresses alone; empty: every IPv4 one
  // Network thread: each RTP packet decrypted.
  std::function<void(const RtpPacket&)> on_rtp;
  // Network thread: each RTCP compound decrypted.
  std::function<void(const std::vector<RtcpPacket>&)> on_rtcp;
  // An ICE-lite agent in place of libnice's, said so in the offer (e.g. lite_ice_agent.h).
  std::function<std::unique_ptr<IceAgent>(NetworkThread&, IceAgent::Callbacks)> lite_agent;
  bool audio = false;  // offer an Opus section (mid 1) too
  // The DTLS role the offer asks for; this peer plays the server, so "active" (the client) only
  // goes with `dtls` false.
  std::string setup = "actpass";
  bool dtls = true;  // false: answers ICE checks but never takes part in DTLS
  // DTLS records reaching it within this long of the answer are lost, as on a path cut before the
  // handshake.
  std::chrono::milliseconds dtls_cut{0};
};

class RemotePeer {
 public:
  explicit RemotePeer(NetworkThread& network, RemotePeerOptions options = {})
      : network_(network),
        on_rtp_(std::move(options.on_rtp)),
        on_rtcp_(std::move(options.on_rtcp)),
        lite_(static_cast<bool>(options.lite_agent)),
        audio_(options.audio),
        dtls_enabled_(options.dtls),
        setup_(std::move(options.setup)),
        dtls_cut_(options.dtls_cut) {
    certificate_ = DtlsCertificate::generate().value();
    IceAgentConfig config;
    config.controlling = true;
    config.ipv4 = options.local_ips.empty();
    config.ipv6 = false;
    config.local_ips = std::move(options.local_ips);
    IceAgent::Callbacks callbacks;
    callbacks.candidate = [this](CandidateLine line, std::string) {
      std::lock_guard lock(mutex_);
      candidates_.push_back(line.to_string());
    };
    callbacks.gathering_done = [this] {
      std::lock_guard lock(mutex_);
      gathered_ = true;
      changed_.notify_all();
    };
    callbacks.datagram = [this](ByteView d) { receive(d); };
    if (options.lite_agent)
      agent_ = options.lite_agent(network, std::move(callbacks));
    else
      agent_ = create_nice_agent(network, config, std::move(callbacks)).value();
    (void)agent_->gather();
  }

  ~RemotePeer() { stop(); }

  // The offer, once the local candidates are gathered; with another certificate's fingerprint
  // when `lie` is set, so that our side must refuse the handshake; with the given header
  // extensions (numbered from 1) and further lines (each ending in CRLF) for the video.
  std::string offer(bool lie = false, const std::vector<std::string>& extensions = {},
                    std::string_view extra_lines = {}) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return gathered_; });
    const auto [ufrag, pwd] = agent_->local_credentials();
    // What every section repeats: the transport.
    const std::string transport =
        "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd +
        "\r\na=ice-options:trickle\r\na=fingerprint:" +
        (lie ? DtlsCertificate::generate().value() : certificate_)->fingerprint().to_sdp() +
        "\r\na=setup:" + setup_ + "\r\n";
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0" +
                      std::string(audio_ ? " 1" : "") + "\r\n" + (lite_ ? "a=ice-lite\r\n" : "") +
                      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n" + transport +
                      "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n"
                      "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
                      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
    for (std::size_t i = 0; i < extensions.size(); ++i)
      sdp += "a=extmap:" + std::to_string(i + 1) + " " + extensions[i] + "\r\n";
    sdp += extra_lines;
    for (const auto& c : candidates_) sdp += "a=" + c + "\r\n";
    sdp += "a=end-of-candidates\r\n";
    if (audio_)
      sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + transport +
             "a=mid:1\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
             "a=fmtp:111 minptime=10;useinbandfec=1\r\n";
    return sdp;
  }

  // The answer's credentials and fingerprint; the DTLS server waits for the client's hello.
  void accept_answer(const std::string& sdp) {
    auto answer = parse_description(sdp, DescriptionType::answer).value();
    const auto& m = answer.media.at(0);
    (void)agent_->set_remote_credentials(m.ice_ufrag, m.ice_pwd);
    if (!dtls_enabled_) return;
    network_.run_and_wait([&] {
      dtls_open_at_ = std::chrono::steady_clock::now() + dtls_cut_;
      dtls_ =
          DtlsTransport::create(
              certificate_, false, m.fingerprints,
              {[this](ByteView d) { agent_->send(d); },
               [this](SrtpKeys keys) {
                 srtp_in_ =
                     SrtpSession::create(keys.profile, keys.remote, SrtpSession::Direction::inbound).value();
                 srtp_out_ =
                     SrtpSession::create(keys.profile, keys.local, SrtpSession::Direction::outbound).value();
               },
               {},
               {}})
              .value();
    });
  }

  void add_candidate(const std::string& line) {
    auto c = parse_candidate(line);
    if (c && !c->is_mdns()) (void)agent_->add_remote_candidate(*c);
  }

  // Sends RTCP to the peer (once the keys are there); gives the datagram sent (empty before).
  Bytes send_rtcp(const std::vector<RtcpPacket>& packets) {
    Bytes sent;
    network_.run_and_wait([&] { sent = send_rtcp_here(packets); });
    return sent;
  }
  // The same, on the network thread.
  Bytes send_rtcp_here(const std::vector<RtcpPacket>& packets) {
    if (!srtp_out_) return {};
    auto wire = srtp_out_->protect_rtcp(serialize_rtcp(packets));
    if (!wire) return {};
    agent_->send(*wire);
    return std::move(*wire);
  }
  // Sends a datagram as it is: garbage, or one sent before once more.
  void send_datagram(ByteView datagram) {
    network_.run_and_wait([&] { agent_->send(datagram); });
  }

  // Ends DTLS with close_notify, as a browser closing its connection does.
  void close_dtls() {
    network_.run_and_wait([&] {
      if (dtls_) dtls_->close();
    });
  }

  // Goes silent at once: no more answers to connectivity checks, as a killed browser.
  void stop() {
    agent_->close();
    network_.run_and_wait([&] { dtls_.reset(); });
  }

  std::uint64_t rtp_received() const { return rtp_received_; }
  // The first DTLS datagram it received (the other side's first hello), empty before.
  Bytes first_dtls() {
    std::lock_guard lock(mutex_);
    return first_dtls_;
  }
  // The header extensions of the last RTP packet received.
  std::vector<RtpExtension> last_extensions() {
    std::lock_guard lock(mutex_);
    return last_extensions_;
  }

 private:
  void receive(ByteView d) {
    if (looks_like_dtls(d)) {
      {
        std::lock_guard lock(mutex_);
        if (first_dtls_.empty()) first_dtls_.assign(d.begin(), d.end());
      }
      if (dtls_ && std::chrono::steady_clock::now() >= dtls_open_at_) dtls_->receive(d);
      return;
    }
    if (!srtp_in_) return;
    if (looks_like_rtcp(d)) {
      if (!on_rtcp_) return;
      auto plain = srtp_in_->unprotect_rtcp(d);
      if (!plain) return;
      if (auto packets = parse_rtcp(*plain)) on_rtcp_(*packets);
      return;
    }
    auto plain = srtp_in_->unprotect_rtp(d);
    if (!plain) return;
    if (auto packet = parse_rtp(*plain)) {
      {
        std::lock_guard lock(mutex_);
        last_extensions_ = packet->extensions;
      }
      if (on_rtp_) on_rtp_(*packet);
    }
    ++rtp_received_;
  }

  NetworkThread& network_;
  const std::function<void(const RtpPacket&)> on_rtp_;
  const std::function<void(const std::vector<RtcpPacket>&)> on_rtcp_;
  const bool lite_, audio_, dtls_enabled_;
  const std::string setup_;
  const std::chrono::milliseconds dtls_cut_;
  std::shared_ptr<DtlsCertificate> certificate_;
  std::unique_ptr<IceAgent> agent_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> candidates_;
  bool gathered_ = false;
  std::vector<RtpExtension> last_extensions_;
  Bytes first_dtls_;
  // Network thread only.
  std::unique_ptr<DtlsTransport> dtls_;
  std::chrono::steady_clock::time_point dtls_open_at_;
  std::unique_ptr<SrtpSession> srtp_in_, srtp_out_;
  std::atomic<std::uint64_t> rtp_received_{0};
};

}  // namespace kilu::rtc::testing
