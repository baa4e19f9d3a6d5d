#include "rtc/peer_connection.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <random>

#include "rtc/connection_stats.h"
#include "rtc/dtls_keying.h"
#include "rtc/dtls_record.h"
#include "rtc/ice_gathering.h"
#include "rtc/liveness.h"
#include "rtc/nice_agent.h"
#include "rtc/sentences.h"
#include "rtc/stats.h"
#include "rtc/text.h"

namespace kilu::rtc {

namespace asio = boost::asio;

namespace {

constexpr const char* kMidExtension = "urn:ietf:params:rtp-hdrext:sdes:mid";
// Sent as a playout delay of at least and at most 0 ms when the viewer offers it: a screen share
// is shown as soon as a frame is decoded, not held back to smooth the frame rate (Chromium holds
// each frame some 10 to 30 ms otherwise).
constexpr const char* kPlayoutDelayExtension = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

std::string random_token(std::size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += kAlphabet[rd() % 64];
  return out;
}

}  // namespace

struct PeerConnection::Impl : Track::Owner, std::enable_shared_from_this<PeerConnection::Impl> {
  Impl(asio::any_io_executor executor, std::shared_ptr<PeerEventHandler> h, InterceptorRegistry r,
       std::chrono::steady_clock::duration handshake_limit)
      : strand(asio::make_strand(executor)),
        timer(strand),
        handler(std::move(h)),
        registry(std::move(r)),
        liveness(handshake_limit),
        gathering(strand,
                  {[this](IceCandidateError e) { spawn(handler->on_ice_candidate_error(std::move(e))); },
                   [this](std::vector<IceServerAddress> servers) {
                     return ice->set_servers(std::move(servers)) && ice->gather();
                   },
                   [this] { set_state(PeerConnectionState::failed); }}) {}

  // --- fixed at creation
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::shared_ptr<PeerEventHandler> handler;
  InterceptorRegistry registry;
  std::shared_ptr<DtlsCertificate> certificate;
  std::unique_ptr<IceAgent> ice;
  std::string cname = random_token(16);
  std::uint64_t session_id = 0;

  // --- guarded by mutex (public methods)
  mutable std::mutex mutex;
  SignalingState signaling = SignalingState::stable;
  std::optional<Description> remote;
  std::optional<Answer> pending_answer;
  std::optional<SessionDescription> local;
  std::vector<std::shared_ptr<Track>> tracks;
  std::vector<CandidateLine> queued_candidates;
  bool remote_credentials_set = false;
  std::string transport_mid;
  std::uint16_t transport_index = 0;

  // --- atomics read anywhere
  std::atomic<PeerConnectionState> state{PeerConnectionState::new_};
  std::atomic<bool> closing{false};
  std::atomic<bool> writes_fail{false};
  DtlsKeying keying;  // strand only, but whether the keys are in place

  // --- strand only
  Bytes wire_buffer;  // each RTP packet is serialised and protected here, the capacity kept
  std::unique_ptr<InterceptorChain> chain;
  std::shared_ptr<SendHistory> history = std::make_shared<SendHistory>();
  std::shared_ptr<RemoteReports> reports = std::make_shared<RemoteReports>();
  std::shared_ptr<TransportSendLog> transport_log = std::make_shared<TransportSendLog>();
  std::map<std::uint32_t, std::uint8_t> transport_wide_ids;  // by local SSRC, where negotiated
  IceConnectionState ice_state = IceConnectionState::new_;
  bool ice_connected = false;
  Liveness liveness;
  std::optional<Instant> timer_due;  // the end of the pending timer wait, if one is pending
  std::uint64_t timer_arms = 0;      // numbers the waits, to tell a superseded one
  ConnectionStats counters;
  IceGathering gathering;  // the ICE servers, resolved, then handed to the agent
  std::vector<std::function<void()>> close_waiters;
  bool close_started = false;
  bool closed = false;
  mutable std::mutex reports_mutex;  // guards the copy read by remote_reports()
  RemoteReports reports_copy;

  template <class F>
  void on_strand(F&& f) {
    asio::post(strand, [weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
      if (auto self = weak.lock()) f(*self);
    });
  }

  void spawn(Job job) { asio::co_spawn(strand, std::move(job), asio::detached); }

  // Strand: a new aggregate state, reported once per change.
  // "failed" is final but for "closed"; "closed" is final.
  void set_state(PeerConnectionState s) {
    if (closed || state.load() == s || state.load() == PeerConnectionState::closed) return;
    if (state.load() == PeerConnectionState::failed && s != PeerConnectionState::closed) return;
    state = s;
    spawn(handler->on_connection_state_change(s));
  }

  // Once the connection failed, so has ICE: later reports of the agent are not passed on.
  void set_ice_state(IceConnectionState s) {
    if (closed || ice_state == s) return;
    if (state.load() == PeerConnectionState::failed && s != IceConnectionState::failed &&
        s != IceConnectionState::closed)
      return;
    ice_state = s;
    spawn(handler->on_ice_connection_state_change(s));
  }

  // Strand: the ICE agent's reports.
  void ice_changed(IceAgent::State s) {
    switch (s) {
      case IceAgent::State::gathering:
        break;
      case IceAgent::State::checking:
        set_ice_state(IceConnectionState::checking);
        if (state == PeerConnectionState::new_) set_state(PeerConnectionState::connecting);
        break;
      case IceAgent::State::connected:
        if (state.load() == PeerConnectionState::failed) break;
        ice_connected = true;
        set_ice_state(IceConnectionState::connected);
        if (keying.media_ready()) {
          set_state(PeerConnectionState::connected);
        } else {
          set_state(PeerConnectionState::connecting);
          keying.path_up();
          arm_timer();
        }
        break;
      case IceAgent::State::disconnected:
        if (ice_connected) {
          set_ice_state(IceConnectionState::disconnected);
          set_state(PeerConnectionState::disconnected);
        }
        break;
      case IceAgent::State::failed:
        fail();
        break;
    }
  }

  void fail() {
    set_ice_state(IceConnectionState::failed);
    set_state(PeerConnectionState::failed);
  }

  void local_candidate(CandidateLine line, std::string url) {
    if (closed) return;
    IceCandidate c;
    c.candidate = line.to_string();
    {
      std::lock_guard lock(mutex);
      c.sdp_mid = transport_mid;
      c.sdp_mline_index = transport_index;
    }
    c.username_fragment = ice->local_credentials().first;
    if (!url.empty()) c.url = std::move(url);
    spawn(handler->on_ice_candidate(std::move(c)));
  }

  // Strand: a datagram from the peer's address. Only what passes this connection's authentication
  // counts as heard from the peer: anyone can send from that address, or replay what it sent.
  void datagram(Bytes d) {
    if (closed) return;
    const Instant now = std::chrono::steady_clock::now();
    counters.count_received(d.size());
    if (looks_like_dtls(d)) {
      if (keying.receive(d)) heard(now);
      arm_timer();
      return;
    }
    SrtpSession* srtp_in = keying.srtp_in();
    if (!srtp_in) return;
    if (!looks_like_rtcp(d)) {
      // Incoming RTP carries nothing for this send-only stack; authentic, it still shows the peer.
      if (looks_like_rtp_or_rtcp(d) && srtp_in->unprotect_rtp(d)) heard(now);
      return;
    }
    if (chain) {
      auto plain = srtp_in->unprotect_rtcp(d);
      if (!plain) return;
      liveness.consented(now);
      heard(now);
      auto packets = parse_rtcp(*plain);
      if (!packets) return;
      counters.count_requests(*packets);
      if (std::any_of(packets->begin(), packets->end(),
                      [](const RtcpPacket& p) { return std::holds_alternative<Goodbye>(p); })) {
        remote_closed();  // the peer said goodbye: as with its DTLS close_notify
        return;
      }
      (void)chain->receive(Message{std::move(*packets), now});
      publish_reports();
      arm_timer();
    }
  }

  void heard(Instant now) {
    liveness.heard(now);
    check_liveness(now);
  }

  // Strand: "connected" and "disconnected" follow what was last heard; expired consent fails the
  // connection.
  void check_liveness(Instant now) {
    switch (liveness.check(state.load(), ice_connected && keying.media_ready(), now)) {
      case Liveness::Verdict::unchanged:
        break;
      case Liveness::Verdict::expired:
        fail();
        break;
      case Liveness::Verdict::handshake_expired:
        // The handshake stops here: no more resends of its flights, nothing it brings later.
        keying.abandon();
        fail();
        break;
      case Liveness::Verdict::reconnected:
        set_ice_state(IceConnectionState::connected);
        set_state(PeerConnectionState::connected);
        break;
      case Liveness::Verdict::quiet:
        set_ice_state(IceConnectionState::disconnected);
        set_state(PeerConnectionState::disconnected);
        break;
    }
  }

  // Strand: the statistics at the monotonic instant `now`.
  StatsReport stats(Instant now) {
    StatsInput in = counters.input(now, *history, *reports);
    in.ice_state = to_string(ice_state);
    in.dtls_state = to_string(keying.state());
    in.dtls_role = keying.role();
    in.srtp_cipher = keying.srtp_cipher();
    in.local_certificate = StatsCertificate{certificate->fingerprint(), certificate->der()};
    if (const auto* remote_certificate = keying.remote_certificate())
      in.remote_certificate = StatsCertificate{remote_certificate->second, remote_certificate->first};
    if (ice && !closed) {
      in.ice_local_ufrag = ice->local_credentials().first;
      if (ice_connected) {
        if (auto pair = ice->selected_pair()) {
          in.local_candidate = StatsCandidate{std::move(pair->local), std::move(pair->local_url)};
          in.remote_candidate = StatsCandidate{std::move(pair->remote), {}};
        }
      }
    }
    return build_stats(in);
  }

  void publish_reports() {
    std::lock_guard lock(reports_mutex);
    reports_copy = *reports;
  }

  void to_wire(Message m) {
    SrtpSession* srtp_out = keying.srtp_out();
    if (!srtp_out || !ice || closed || state.load() == PeerConnectionState::failed) return;
    const Instant now = std::chrono::steady_clock::now();
    if (m.is_rtp()) {
      const bool again = history->find(m.rtp().ssrc, m.rtp().sequence_number) != nullptr;
      // The transport-wide number is given here, after every interceptor: numbers follow the
      // order packets really leave in, resends included.
      std::optional<std::int64_t> transport_sequence;
      if (auto id = transport_wide_ids.find(m.rtp().ssrc); id != transport_wide_ids.end())
        transport_sequence = transport_log->stamp(m.rtp(), id->second);
      m.rtp().serialize_into(wire_buffer);
      const std::size_t plain_size = wire_buffer.size();
      if (srtp_out->protect_rtp_in_place(wire_buffer) && ice->send(wire_buffer)) {
        history->record(m.rtp(), m.rtp().captured_at.value_or(m.instant), again);
        counters.count_sent(wire_buffer.size());
        counters.count_header(m.rtp().ssrc, plain_size - m.rtp().payload.size());
        if (transport_sequence) transport_log->record(*transport_sequence, now, plain_size);
      }
    } else {
      auto wire = srtp_out->protect_rtcp(serialize_rtcp(m.rtcp()));
      if (wire && ice->send(*wire)) counters.count_sent(wire->size());
    }
  }

  // Strand: the notices that left the chain, to the handler as they come (the chain is inside
  // one of the strand's tasks; the handler holds on to nothing).
  void to_handler(const InterceptorEvent& e) {
    if (closed) return;
    if (const auto* request = std::get_if<KeyframeRequest>(&e))
      handler->on_keyframe_request(*request);
    else if (const auto* target = std::get_if<TargetBitrate>(&e))
      handler->on_target_bitrate(*target);
  }

  // Strand: both SRTP sessions are in place.
  void keyed() {
    liveness.start(std::chrono::steady_clock::now());
    set_state(PeerConnectionState::connected);
    arm_timer();
  }

  // Strand: the timer waits for the earliest deadline of the chain, DTLS and the quiet check. It
  // is set again only when a deadline comes sooner than the pending wait's end; a wait that ends
  // before anything is due does nothing but set the timer for what is.
  void arm_timer() {
    if (closed) return;
    std::optional<Instant> due;
    if (chain) due = chain->next_timer();
    if (auto wait = keying.timeout()) {
      const Instant at = std::chrono::steady_clock::now() + *wait;
      if (!due || at < *due) due = at;
    }
    if (auto check = liveness.next_check(state.load()); check && (!due || *check < *due)) due = check;
    if (!due || (timer_due && *timer_due <= *due)) return;
    timer_due = *due;
    const std::uint64_t arm = ++timer_arms;
    timer.expires_at(*due);  // a pending wait ends with operation_aborted
    timer.async_wait([weak = weak_from_this(), arm](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->closed) return;
      // A wait that had already ended when the timer was set again still runs; the newer wait
      // stays pending.
      if (arm == self->timer_arms) self->timer_due.reset();
      const Instant now = std::chrono::steady_clock::now();
      self->keying.handle_timeout();
      if (self->chain) (void)self->chain->timer(now);
      self->check_liveness(now);
      self->arm_timer();
    });
  }

  // Any thread: Track writes.
  Status write_rtp(const Track& track, RtpPacket packet) override {
    if (writes_fail) return Error(sentences::kConnectionClosed);
    if (!keying.media_ready()) return {};
    const Track::Negotiated n = track.negotiated();
    if (!n.sending) return {};
    // Room for these and for the transport-wide number the packet gets as it leaves.
    packet.extensions.reserve(packet.extensions.size() + 3);
    if (n.mid_extension) packet.set_extension(n.mid_extension, Bytes(n.mid.begin(), n.mid.end()));
    if (n.playout_delay_extension) packet.set_extension(n.playout_delay_extension, Bytes(3, 0));
    on_strand([packet = std::move(packet)](Impl& self) mutable {
      if (self.closed || !self.chain) return;
      (void)self.chain->send(Message{std::move(packet), std::chrono::steady_clock::now()});
      self.arm_timer();
    });
    return {};
  }

  // Any thread (PeerConnection::wake): the chain's due timers run soon on the strand. The
  // connection is held weakly until the task is posted; the task keeps it alive until it ran, so
  // that its last release happens on the strand.
  std::function<void()> waker() {
    return [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      auto& strand = self->strand;
      asio::post(strand, [self = std::move(self)] {
        if (self->closed || !self->chain) return;
        (void)self->chain->timer(std::chrono::steady_clock::now());
        self->arm_timer();
      });
    };
  }

  // Strand: the transport of the answered offer.
  void start_transport(Answer answer, std::vector<std::shared_ptr<Track>> negotiated_tracks,
                       std::vector<Fingerprint> remote_fingerprints) {
    if (closed) return;
    InterceptorContext context{cname, history, reports, transport_log};
    auto built = registry.build(context);
    if (!built) {
      set_state(PeerConnectionState::failed);
      return;
    }
    chain = std::make_unique<InterceptorChain>(
        std::move(*built), [this](Message m) { to_wire(std::move(m)); },
        [this](InterceptorEvent e) { to_handler(std::move(e)); });
    for (std::size_t i = 0; i < answer.tracks.size(); ++i) {
      const auto& n = answer.tracks[i];
      if (n.direction != Direction::send_only) continue;
      const auto& info = negotiated_tracks[i]->info();
      StreamInfo s{info.ssrc,      info.codec.mime_type, info.codec.clock_rate,
                   n.payload_type, info.codec.channels,  n.mid,
                   n.feedback,     n.extensions};
      chain->local_stream_added(s);
      StatsStream st;
      st.track = info;
      st.mid = n.mid;
      st.payload_type = n.payload_type;
      counters.add_stream(std::move(st));
      for (const auto& e : n.extensions)
        if (e.uri == kTransportWideCcExtension && e.id >= 1 && e.id <= 14)
          transport_wide_ids[info.ssrc] = static_cast<std::uint8_t>(e.id);
    }
    auto begun =
        keying.begin(certificate, answer.local_role == SetupRole::active, std::move(remote_fingerprints),
                     {[this](ByteView d) {
                        if (ice) ice->send(d);
                      },
                      [this] { keyed(); }, [this] { set_state(PeerConnectionState::failed); },
                      [this] { remote_closed(); }});
    if (!begun) {
      set_state(PeerConnectionState::failed);
      return;
    }
    liveness.begin(std::chrono::steady_clock::now());
    if (ice_connected) keying.path_up();
    arm_timer();
  }

  // Strand: the peer ended DTLS with close_notify, or sent an RTCP BYE. Nothing more is sent;
  // writes fail once the handler has heard "closed".
  void remote_closed() {
    if (closed || state.load() == PeerConnectionState::closed) return;
    keying.remote_closed();
    state = PeerConnectionState::closed;
    asio::co_spawn(
        strand,
        [self = shared_from_this()]() -> Job {
          co_await self->handler->on_connection_state_change(PeerConnectionState::closed);
          self->writes_fail = true;
        },
        asio::detached);
  }

  // Strand: stops the agent and frees the transport. Tasks queued before this one may still have
  // sent through the agent; none after it will.
  void release() {
    closed = true;
    writes_fail = true;
    timer.cancel();
    gathering.stop();
    if (ice) ice->close();
    chain.reset();
    keying.release();
  }

  // Strand: the end of a close.
  void finish_close() {
    if (closed) return;
    if (chain) (void)chain->close();  // BYE goes out while the transport still stands
    keying.close();
    spawn(handler->on_ice_connection_state_change(IceConnectionState::closed));
    release();
    auto waiters = std::move(close_waiters);
    for (auto& w : waiters)
      if (w) w();
  }
};

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() {
  // Without a close the agent still has to stop, but on the strand, after the tasks already
  // queued there (writes, datagrams, timers) that may use it. The task keeps the state alive.
  impl_->writes_fail = true;
  impl_->closing = true;
  asio::post(impl_->strand, [impl = impl_] {
    if (!impl->closed && !impl->close_started) impl->release();  // else the close finishes it
  });
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(NetworkThread& network,
                                                               asio::any_io_executor executor,
                                                               Configuration configuration,
                                                               std::shared_ptr<PeerEventHandler> handler,
                                                               InterceptorRegistry interceptors) {
  if (!handler) handler = std::make_shared<PeerEventHandler>();
  IceAgentConfig ice_config;
  KILU_TRY(read_bind_addresses(configuration.bind_addresses, ice_config));
  ice_config.relay_only = configuration.relay_only;
  std::vector<IceServerAddress> servers;
  for (const auto& server : configuration.ice_servers) {
    for (const auto& url : server.urls) {
      auto address = parse_ice_server_url(url, server);
      if (!address) return address.error();
      if (*address) servers.push_back(std::move(**address));
    }
  }
  if (servers.size() > 32) return Error(sentences::kTooManyIceServers);
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(handler), std::move(interceptors),
                                     configuration.handshake_limit);
  auto certificate = DtlsCertificate::generate();
  if (!certificate) return certificate.error();
  impl->certificate = std::move(*certificate);
  std::random_device rd;
  impl->session_id = (std::uint64_t{rd()} << 32 | rd()) & 0x3FFFFFFFFFFFFFFFULL;

  std::weak_ptr<Impl> weak = impl;
  IceAgent::Callbacks callbacks;
  callbacks.candidate = [weak](CandidateLine line, std::string url) {
    if (auto self = weak.lock())
      self->on_strand([line = std::move(line), url = std::move(url)](Impl& s) mutable {
        s.local_candidate(std::move(line), std::move(url));
      });
  };
  callbacks.gathering_done = [weak] {
    if (auto self = weak.lock())
      self->on_strand([](Impl& s) {
        if (!s.closed) s.spawn(s.handler->on_ice_gathering_state_change(IceGatheringState::complete));
      });
  };
  callbacks.state = [weak](IceAgent::State st) {
    if (auto self = weak.lock()) self->on_strand([st](Impl& s) { s.ice_changed(st); });
  };
  callbacks.datagram = [weak](ByteView d) {
    if (auto self = weak.lock())
      self->on_strand([bytes = Bytes(d.begin(), d.end())](Impl& s) mutable { s.datagram(std::move(bytes)); });
  };
  auto agent = create_nice_agent(network, std::move(ice_config), std::move(callbacks));
  if (!agent) return agent.error();
  impl->ice = std::move(*agent);
  impl->on_strand([servers = std::move(servers), alive = std::weak_ptr<const void>(impl)](Impl& s) mutable {
    s.gathering.resolve(std::move(servers), std::move(alive));
  });
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

Result<std::shared_ptr<Track>> PeerConnection::add_track(LocalTrackInfo info) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closing) return Error(sentences::kConnectionClosed);
  if (impl_->local) return Error(sentences::kTrackAfterNegotiation);
  if (info.track_id.empty() || info.stream_id.empty()) return Error(sentences::kTrackWithoutId);
  for (const auto& t : impl_->tracks)
    if (t->info().ssrc == info.ssrc) return Error(sentences::kRepeatedSsrc);
  auto track = std::make_shared<Track>(std::move(info), std::weak_ptr<Track::Owner>(impl_));
  impl_->tracks.push_back(track);
  return track;
}

Status PeerConnection::set_remote_description(const SessionDescription& offer) {
  if (offer.type != DescriptionType::offer) return Error(sentences::kOnlyRemoteOffers);
  auto parsed = parse_description(offer.sdp, DescriptionType::offer);
  if (!parsed) return parsed.error();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closing) return Error(sentences::kConnectionClosed);
    if (impl_->signaling != SignalingState::stable || impl_->local)
      return Error(sentences::kInvalidSignalingState);
    impl_->remote = std::move(*parsed);
    impl_->signaling = SignalingState::have_remote_offer;
  }
  impl_->on_strand([](Impl& s) {
    if (!s.closed) s.spawn(s.handler->on_signaling_state_change(SignalingState::have_remote_offer));
  });
  return {};
}

Result<SessionDescription> PeerConnection::create_answer() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closing) return Error(sentences::kConnectionClosed);
  if (impl_->signaling != SignalingState::have_remote_offer || !impl_->remote)
    return Error(sentences::kNoRemoteOffer);
  AnswerParameters p;
  p.session_id = impl_->session_id;
  std::tie(p.ice_ufrag, p.ice_pwd) = impl_->ice->local_credentials();
  p.fingerprint = impl_->certificate->fingerprint();
  p.cname = impl_->cname;
  for (const auto& t : impl_->tracks) p.tracks.push_back(t->info());
  p.header_extensions = {kMidExtension, kTransportWideCcExtension, kPlayoutDelayExtension};
  p.receiver_rtt = true;
  auto answer = build_answer(*impl_->remote, p);
  if (!answer) return answer.error();
  SessionDescription out{DescriptionType::answer, answer->sdp};
  impl_->pending_answer = std::move(*answer);
  return out;
}

Status PeerConnection::set_local_description(const SessionDescription& answer) {
  std::vector<CandidateLine> candidates;
  std::string ufrag, pwd;
  std::vector<Fingerprint> fingerprints;
  Answer negotiated;
  std::vector<std::shared_ptr<Track>> answer_tracks;
  bool remote_lite = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closing) return Error(sentences::kConnectionClosed);
    if (answer.type != DescriptionType::answer || !impl_->pending_answer ||
        impl_->signaling != SignalingState::have_remote_offer)
      return Error(sentences::kNoPendingAnswer);
    if (answer.sdp != impl_->pending_answer->sdp) return Error(sentences::kAnswerDiffers);
    negotiated = *impl_->pending_answer;
    const MediaDescription& transport = impl_->remote->media[negotiated.transport_section];
    ufrag = transport.ice_ufrag;
    pwd = transport.ice_pwd;
    fingerprints = transport.fingerprints;
    remote_lite = impl_->remote->ice_lite;
    impl_->transport_mid = transport.mid;
    impl_->transport_index = static_cast<std::uint16_t>(negotiated.transport_section);
    for (const auto& c : transport.candidates) {
      auto line = parse_candidate(c);
      if (line && !line->is_mdns()) candidates.push_back(std::move(*line));
    }
    for (auto& q : impl_->queued_candidates) candidates.push_back(std::move(q));
    impl_->queued_candidates.clear();
    for (const auto& n : negotiated.tracks) {
      auto& track = impl_->tracks[n.track_index];
      Track::Negotiated tn{n.mid, n.payload_type, n.direction == Direction::send_only, 0};
      for (const auto& e : n.extensions)
        if (e.uri == kMidExtension && !n.mid.empty())
          tn.mid_extension = static_cast<std::uint8_t>(e.id);
        else if (e.uri == kPlayoutDelayExtension)
          tn.playout_delay_extension = static_cast<std::uint8_t>(e.id);
      track->set_negotiated(std::move(tn));
      answer_tracks.push_back(track);
    }
    impl_->local = answer;
    impl_->signaling = SignalingState::stable;
    impl_->remote_credentials_set = true;
  }
  // A lite peer only answers checks: this side controls and nominates, or nothing is ever chosen.
  if (remote_lite) KILU_TRY(impl_->ice->set_controlling(true));
  KILU_TRY(impl_->ice->set_remote_credentials(ufrag, pwd));
  for (const auto& c : candidates) (void)impl_->ice->add_remote_candidate(c);
  impl_->on_strand([negotiated = std::move(negotiated), answer_tracks = std::move(answer_tracks),
                    fingerprints = std::move(fingerprints)](Impl& s) mutable {
    if (s.closed) return;
    s.spawn(s.handler->on_signaling_state_change(SignalingState::stable));
    s.spawn(s.handler->on_ice_gathering_state_change(IceGatheringState::gathering));
    s.start_transport(std::move(negotiated), std::move(answer_tracks), std::move(fingerprints));
    s.gathering.want();
  });
  return {};
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->local;
}

Status PeerConnection::add_ice_candidate(const IceCandidate& candidate) {
  if (trim(candidate.candidate).empty()) {  // end of candidates
    impl_->ice->remote_gathering_done();
    return {};
  }
  auto line = parse_candidate(candidate.candidate);
  if (!line) return line.error();
  if (line->is_mdns()) return {};  // the peer's checks reveal it as peer-reflexive instead
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closing) return Error(sentences::kConnectionClosed);
    if (!impl_->remote) return Error(sentences::kCandidateBeforeDescription);
    if (candidate.username_fragment && !impl_->remote->media.empty()) {
      bool known = false;
      for (const auto& m : impl_->remote->media) known |= m.ice_ufrag == *candidate.username_fragment;
      if (!known) return Error(sentences::kCandidateOfAnotherSession);
    }
    if (!impl_->remote_credentials_set) {
      if (impl_->queued_candidates.size() < 256) impl_->queued_candidates.push_back(std::move(*line));
      return {};
    }
  }
  return impl_->ice->add_remote_candidate(*line);
}

std::function<void()> PeerConnection::wake() const {
  return impl_->waker();
}

PeerConnectionState PeerConnection::connection_state() const {
  return impl_->state.load();
}

RemoteReports PeerConnection::remote_reports() const {
  std::lock_guard lock(impl_->reports_mutex);
  return impl_->reports_copy;
}

void PeerConnection::stats(Instant now, std::function<void(StatsReport)> done) {
  asio::post(impl_->strand, [self = impl_, now, done = std::move(done)] { done(self->stats(now)); });
}

void PeerConnection::close(std::function<void()> on_closed) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->signaling = SignalingState::closed;
  }
  const bool first = !impl_->closing.exchange(true);
  asio::post(impl_->strand, [self = impl_, first, on_closed = std::move(on_closed)]() mutable {
    if (self->closed) {
      if (on_closed) on_closed();
      return;
    }
    self->close_waiters.push_back(std::move(on_closed));
    if (!first) return;
    self->close_started = true;
    // "closed" reaches the handler, and its job runs to its end, before writes start failing.
    const bool report = self->state.load() != PeerConnectionState::closed;
    self->state = PeerConnectionState::closed;
    asio::co_spawn(
        self->strand,
        [self, report]() -> Job {
          if (report) co_await self->handler->on_connection_state_change(PeerConnectionState::closed);
          self->finish_close();
        },
        asio::detached);
  });
}

}  // namespace kilu::rtc
