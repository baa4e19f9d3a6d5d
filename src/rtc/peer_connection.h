// A send-only WebRTC peer connection: it answers a remote offer with local tracks, runs ICE
// (libnice), DTLS-SRTP and the interceptor chain, and reports to a PeerEventHandler.
//
// Every method may be called from any thread. Network work and the interceptor chain run on a
// strand of the given executor, one task at a time; the handler's jobs run on the same strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/candidate.h"
#include "rtc/description.h"
#include "rtc/ice_servers.h"
#include "rtc/interceptor_registry.h"
#include "rtc/liveness.h"
#include "rtc/peer_event_handler.h"
#include "rtc/stats.h"
#include "rtc/track.h"

namespace kilu::rtc {

class NetworkThread;

struct Configuration {
  std::vector<IceServer> ice_servers;
  // Addresses with port 0 (any port): "0.0.0.0:0" gathers on IPv4, "[::]:0" on IPv6, another
  // address ("127.0.0.1:0") on that address alone.
  std::vector<std::string> bind_addresses{"0.0.0.0:0", "[::]:0"};
  bool relay_only = false;
  // From the answer, how long ICE and the DTLS handshake may take to put the keys in place;
  // then the connection is "failed" (in either DTLS role: a peer that never finishes does not keep
  // its place).
  std::chrono::milliseconds handshake_limit{Liveness::kHandshakeLimit};
};

struct SessionDescription {
  DescriptionType type = DescriptionType::offer;
  std::string sdp;
};

class PeerConnection {
 public:
  static Result<std::shared_ptr<PeerConnection>> create(NetworkThread& network,
                                                        boost::asio::any_io_executor executor,
                                                        Configuration configuration,
                                                        std::shared_ptr<PeerEventHandler> handler,
                                                        InterceptorRegistry interceptors);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  Result<std::shared_ptr<Track>> add_track(LocalTrackInfo info);
  Status set_remote_description(const SessionDescription& offer);
  Result<SessionDescription> create_answer();
  Status set_local_description(const SessionDescription& answer);
  std::optional<SessionDescription> local_description() const;
  // Trickled remote candidate; mDNS (".local") candidates are accepted and ignored.
  Status add_ice_candidate(const IceCandidate& candidate);

  // Any thread: runs the chain's due timers soon on the connection's strand, rather than when its
  // pending wait ends. For whoever sets, on another thread, a flag an interceptor's timer reads. It
  // holds the connection weakly: once the connection is closed or gone it does nothing.
  std::function<void()> wake() const;

  PeerConnectionState connection_state() const;
  // What the remote side reports about our streams (loss, jitter, round-trip time), by SSRC.
  RemoteReports remote_reports() const;

  // The W3C statistics of the connection at the monotonic instant `now`; `done` runs on the
  // connection's strand.
  void stats(Instant now, std::function<void(StatsReport)> done);

  template <class Token>
  auto async_stats(Instant now, Token&& token) {
    return boost::asio::async_initiate<Token, void(StatsReport)>(
        [this, now](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          stats(now, [shared](StatsReport report) {
            auto executor = boost::asio::get_associated_executor(*shared);
            boost::asio::post(
                executor, [shared, report = std::move(report)]() mutable { (*shared)(std::move(report)); });
          });
        },
        token);
  }

  // Closes the connection: the handler hears "closed" before any write fails; on_closed runs
  // (on the strand) once everything is released. Closing twice is harmless.
  void close(std::function<void()> on_closed = {});

  template <class Token>
  auto async_close(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          close([shared] {
            auto executor = boost::asio::get_associated_executor(*shared);
            boost::asio::post(executor, std::move(*shared));
          });
        },
        token);
  }

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kilu::rtc
