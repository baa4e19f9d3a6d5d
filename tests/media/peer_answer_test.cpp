// The peer answer and the peer commands on the real WebRTC stack (loopback only): offers of a
// Chromium viewer answered into the session's peer table, with the codec, limit, replacement and
// command rules.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <mutex>
#include <sstream>

#include "fakes.h"
#include "media/media_session.h"
#include "media/media_state.h"
#include "media/peer_codecs.h"
#include "media/peer_commands.h"
#include "media/peer_events.h"
#include "rtc/nice_agent.h"
#include "rtc/remote_peer.h"

namespace kilu::media {
namespace {

using namespace std::chrono_literals;

std::string fixture(const char* name) {
  std::ifstream in(std::string(std::getenv("KILU_SOURCE_DIR")) + "/tests/rtc/fixtures/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The same offer with AV1 (45) listed first in its video section.
std::string av1_first(std::string sdp) {
  // The offer must contain this exact media line. If it does not, find returns npos and replace
  // throws std::out_of_range.
  const std::string from = "m=video 9 UDP/TLS/RTP/SAVPF 96";
  const auto at = sdp.find(from);
  sdp.replace(at, from.size(), "m=video 9 UDP/TLS/RTP/SAVPF 45 96");
  return sdp;
}

// Unlike RecordingSink, peer events are parsed into SortedJson on each read, so tests can index
// their fields. Session events stay raw strings and are compared as text.
class EventLog final : public MediaEventSink {
 public:
  void session_event(const std::string& json) override {
    std::lock_guard lock(mutex_);
    sessions_.push_back(json);
  }
  void peer_event(const std::string& json) override {
    std::lock_guard lock(mutex_);
    peers_.push_back(json);
  }
  std::vector<std::string> sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  std::vector<SortedJson> peers() {
    std::lock_guard lock(mutex_);
    std::vector<SortedJson> out;
    for (const auto& p : peers_) out.push_back(SortedJson::parse(p));
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sessions_, peers_;
};

// Every session here runs at 1080p, 60 fps and 8 Mb/s; only audio varies.
Options options(bool audio) {
  Options o;
  o.resolution = 1080;
  o.fps = 60;
  o.bitrate = 8000000;
  o.audio = audio;
  return o;
}

class PeerAnswer : public ::testing::Test {
 protected:
  // Each test starts with an H.264 and AV1 session that has audio and is already current. The
  // current reset_count is passed so that make_current installs it.
  void SetUp() override { start({CodecKind::h264, CodecKind::av1}, true); }
  void TearDown() override {
    // The session is stopped on the test's context, because its connections keep timers there.
    if (session_) run(stop_media_session(session_));
  }

  void start(std::vector<CodecKind> codecs, bool audio) {
    auto made = make_media_session({"native-3", std::move(codecs), options(audio), nullptr});
    ASSERT_TRUE(made);
    session_ = *made;
    ASSERT_TRUE(testing::run_task(state_.make_current(session_, state_.reset_count())));
  }

  // Runs a task on the test's context until it ends (the connections keep timers there).
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // The value is captured through a void coroutine, so run_void's single loop drives tasks of
    // every result type.
    std::optional<T> out;
    run_void([](boost::asio::awaitable<T> t, std::optional<T>& o) -> boost::asio::awaitable<void> {
      o.emplace(co_await std::move(t));
    }(std::move(task), out));
    return std::move(*out);
  }
  void run(boost::asio::awaitable<void> task) { run_void(std::move(task)); }
  void run_void(boost::asio::awaitable<void> task) {
    bool done = false;
    // The completion handler runs on this thread inside run_one_for, so done needs no
    // synchronisation, and a rethrown exception leaves run_one_for into the test.
    boost::asio::co_spawn(context_, std::move(task), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    // work_ keeps the context from ever running out of work, so run() would never return. Instead
    // it runs one handler at a time for at most 50 ms, and after 20 s a hang becomes an exception.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < deadline) context_.run_one_for(50ms);
    if (!done) throw std::runtime_error("the task did not finish");
  }

  Result<AnswerResult> answer(std::string peer, std::string sdp, bool preview = false,
                              std::vector<IceServer> servers = {}) {
    // Each answer builds its connection on the state's network thread, with this context's
    // executor, bound to any IPv4 address on an ephemeral port.
    PeerNetwork network{state_.network_thread(), context_.get_executor(), {"0.0.0.0:0"}};
    return run(media_answer(state_, events_, "native-3", std::move(peer), std::move(sdp), std::move(servers),
                            preview, std::move(network), {}));
  }

  // Counts the session's peers under the peer table's asynchronous lock.
  std::size_t peers() {
    return run([](std::shared_ptr<MediaSession> s) -> boost::asio::awaitable<std::size_t> {
      auto table = co_await s->peer_table().lock();
      co_return table->size();
    }(session_));
  }

  boost::asio::io_context context_;
  // Declared after context_, so it is destroyed first, releasing the context before the context
  // itself goes.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(context_);
  MediaState state_;
  std::shared_ptr<MediaSession> session_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  // A recorded recvonly Chromium offer with video and audio, read once per test.
  const std::string offer_ = fixture("chromium-recvonly-video-audio.sdp");
};

// The session offers H.264 and AV1, and the offer lists H.264 first, so the first viewer gets
// H.264. Only codecs some viewer uses are marked wanted.
TEST_F(PeerAnswer, ViewerGetsTheOffersFirstSessionCodec) {
  const auto result = answer("viewer-1", offer_);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(result->codec, CodecKind::h264);
  EXPECT_EQ(result->payload_type, find_payload_type(result->description.sdp, "video", "H264"));
  EXPECT_EQ(result->audio_payload_type, 111);
  const auto json = to_json(*result);
  EXPECT_EQ(json["codec"], "video/H264");
  EXPECT_EQ(json["description"]["type"], "answer");
  // The serialised answer has sorted keys, so audioPayloadType comes first.
  EXPECT_EQ(dump_json(json).find("{\"audioPayloadType\":111,\"codec\":"), 0u);
  EXPECT_TRUE(session_->broadcast().codec_wanted(CodecKind::h264));
  EXPECT_FALSE(session_->broadcast().codec_wanted(CodecKind::av1));

  // The same offer with AV1 listed first moves the second viewer to AV1 with payload type 45, and
  // AV1 becomes wanted too.
  const auto av1 = answer("viewer-2", av1_first(offer_));
  ASSERT_TRUE(av1) << av1.message();
  EXPECT_EQ(av1->codec, CodecKind::av1);
  EXPECT_EQ(av1->payload_type, 45);
  EXPECT_TRUE(session_->broadcast().codec_wanted(CodecKind::av1));
  EXPECT_EQ(peers(), 2u);
}

// A preview alone gets its offer's first codec, AV1. Once a viewer uses H.264 the page is told to
// switch, and a later preview answer follows H.264 even though its offer prefers AV1. Re-answering
// "preview" replaces the entry, so the count stays at two.
TEST_F(PeerAnswer, PreviewFollowsTheViewersCodec) {
  const auto alone = answer("preview", av1_first(offer_), true);
  ASSERT_TRUE(alone) << alone.message();
  EXPECT_EQ(alone->codec, CodecKind::av1);
  ASSERT_TRUE(answer("viewer", offer_));
  // the viewer uses H.264: the page is told to switch the preview
  EXPECT_EQ(
      events_->sessions(),
      (std::vector<std::string>{R"({"kind":"preview-codec","message":"video/H264","session":"native-3"})"}));
  const auto again = answer("preview", av1_first(offer_), true);
  ASSERT_TRUE(again) << again.message();
  EXPECT_EQ(again->codec, CodecKind::h264);
  EXPECT_EQ(peers(), 2u);
}

TEST_F(PeerAnswer, RefusalsAndTheirSentences) {
  struct Case {
    std::string peer, sdp;
    std::vector<IceServer> servers;
    const char* message;
  };
  // Seventeen copies of one STUN server, refused for their number alone.
  std::vector<IceServer> seventeen(17, IceServer{std::string("stun:127.0.0.1:3478"), "", ""});
  // Refused in turn are an empty peer id, a 101-character id, an offer whose first line is not
  // "v=", a bare "v=", too many servers, an upper-case scheme, and an offer with only VP8.
  const std::vector<Case> cases = {
      {"", offer_, {}, sentences::kInvalidOffer},
      {std::string(101, 'p'), offer_, {}, sentences::kInvalidOffer},
      {"p", "x=0" + offer_.substr(3), {}, sentences::kInvalidOffer},
      {"p", "v=", {}, sentences::kInvalidOffer},
      {"p", offer_, seventeen, sentences::kTooManyIceServers},
      {"p", offer_, {IceServer{std::string("STUN:127.0.0.1"), "", ""}}, sentences::kInvalidIceServer},
      {"p", "v=0\r\nm=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", {}, sentences::kNoCompatibleCodec},
  };
  for (const auto& c : cases) {
    const auto result = answer(c.peer, c.sdp, false, c.servers);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.message(), c.message);
  }
  // No refusal leaves a peer in the table.
  EXPECT_EQ(peers(), 0u);
  // "stuns:" and "turns:" are accepted
  EXPECT_TRUE(answer("p", offer_, false,
                     {IceServer{std::vector<std::string>{"stuns:127.0.0.1", "turns:127.0.0.1"}, "u", "c"}}));

  // an ended session is not answered
  session_->end();
  // Ending the session makes any later answer fail with kSessionEnded.
  EXPECT_EQ(answer("q", offer_).message(), sentences::kSessionEnded);
}

TEST_F(PeerAnswer, AnAv1OfferOnAnH264OnlySession) {
  // The fixture's session is stopped before a new one takes its place; TearDown then stops the new
  // one through session_.
  run(stop_media_session(session_));
  start({CodecKind::h264}, false);
  const std::string only_av1 = "v=0\r\nm=video 9 RTP/AVP 45\r\na=rtpmap:45 AV1/90000\r\n";
  // An offer that has only AV1 finds no codec in an H.264-only session.
  EXPECT_EQ(answer("p", only_av1).message(), sentences::kNoCompatibleCodec);
  // without audio only the video track is answered; the audio payload type is still given
  const auto result = answer("p", offer_);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(result->audio_payload_type, 111);
  EXPECT_NE(result->description.sdp.find("native-3-video"), std::string::npos);
  EXPECT_EQ(result->description.sdp.find("native-3-audio"), std::string::npos);
}

// Thirteen answers fill the table and a fourteenth id is refused with kPeerLimit.
TEST_F(PeerAnswer, ThirteenPeersAtMostAndARepeatedIdReplacesItsPeer) {
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(answer("peer-" + std::to_string(i), offer_)) << i;
  EXPECT_EQ(answer("peer-13", offer_).message(), sentences::kPeerLimit);
  // A copy of peer-4's entry is kept, so the connection it replaces can still be checked
  // afterwards.
  const auto before = run([](std::shared_ptr<MediaSession> s) -> boost::asio::awaitable<PeerEntry> {
    auto table = co_await s->peer_table().lock();
    co_return table->at("peer-4");
  }(session_));
  // A repeated id is not refused at the limit: it replaces its peer, and the count stays at
  // thirteen.
  ASSERT_TRUE(answer("peer-4", offer_));
  EXPECT_EQ(peers(), 13u);
  // the replaced connection speaks no more under the id the new one holds
  EXPECT_TRUE(before.viewer->silenced());
  EXPECT_EQ(before.peer_connection->connection_state(), rtc::PeerConnectionState::closed);
}

TEST_F(PeerAnswer, PeerCommands) {
  ASSERT_TRUE(answer("viewer", offer_));
  rtc::IceCandidate candidate{"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 0, {}, {}};
  // A candidate for a peer that is not in the table is refused as an unavailable connection.
  EXPECT_EQ(run(media_candidate(state_, "native-3", "nobody", candidate)).message(),
            sentences::kConnectionUnavailable);
  EXPECT_TRUE(run(media_candidate(state_, "native-3", "viewer", candidate)));
  auto oversized = candidate;
  // 4097 characters is rejected as an invalid candidate. 4096 passes that check, though the line,
  // padded with spaces, may still fail later, so only the message is compared.
  oversized.candidate.resize(4097, ' ');
  EXPECT_EQ(run(media_candidate(state_, "native-3", "viewer", oversized)).message(),
            sentences::kInvalidCandidate);
  oversized.candidate.resize(4096);
  EXPECT_NE(run(media_candidate(state_, "native-3", "viewer", oversized)).message(),
            sentences::kInvalidCandidate);

  const auto stats = run(collect_peer_stats(state_, "native-3", "viewer"));
  ASSERT_TRUE(stats) << stats.message();
  EXPECT_EQ((*stats)["native-video/H264"]["mimeType"], "video/H264");
  EXPECT_EQ(run(collect_peer_stats(state_, "native-9", "viewer")).message(), sentences::kSessionEnded);

  // Closing twice succeeds both times. The peer's removal then drops H.264 from the wanted codecs
  // and makes its stats unavailable.
  EXPECT_TRUE(run(media_close_peer(state_, events_, "native-3", "viewer")));
  EXPECT_TRUE(run(media_close_peer(state_, events_, "native-3", "viewer")));
  EXPECT_EQ(peers(), 0u);
  EXPECT_FALSE(session_->broadcast().codec_wanted(CodecKind::h264));
  EXPECT_EQ(run(collect_peer_stats(state_, "native-3", "viewer")).message(),
            sentences::kConnectionUnavailable);
}

TEST_F(PeerAnswer, VisibilityAndQuality) {
  ASSERT_TRUE(answer("preview", offer_, true));
  // Whether a keyframe was asked for since the last look.
  std::uint64_t seen = session_->broadcast().keyframe_requests();
  // True when the keyframe request count moved since the last call; each call also moves the
  // baseline.
  auto keyframes = [&] {
    const auto now = session_->broadcast().keyframe_requests();
    return std::exchange(seen, now) != now;
  };
  EXPECT_TRUE(run(media_visibility(state_, "native-3", true, false)));
  EXPECT_FALSE(keyframes()) << "the flag starts true";
  // Minimised is stored as not visible and stops wanting the preview's codec.
  EXPECT_TRUE(run(media_visibility(state_, "native-3", true, true)));  // minimised: stored false
  EXPECT_FALSE(session_->preview_visible());
  EXPECT_FALSE(session_->broadcast().codec_wanted(CodecKind::h264));
  // Becoming visible again asks for a keyframe and wants the codec again; repeating the same
  // visibility asks for nothing.
  EXPECT_TRUE(run(media_visibility(state_, "native-3", true, false)));
  EXPECT_TRUE(keyframes());
  EXPECT_TRUE(session_->broadcast().codec_wanted(CodecKind::h264));
  EXPECT_TRUE(run(media_visibility(state_, "native-3", true, false)));
  EXPECT_FALSE(keyframes());

  Options wanted = options(false);
  wanted.resolution = 720;
  wanted.fps = 30;
  wanted.bitrate = 2000000;
  // media_quality is synchronous. A change asks for a keyframe, and a running session keeps its
  // audio even though the new options have none.
  EXPECT_TRUE(media_quality(state_, "native-3", wanted));
  EXPECT_TRUE(keyframes());
  EXPECT_EQ(session_->options().resolution, 720u);
  EXPECT_TRUE(session_->options().audio) << "a running session keeps its audio";
  Options bad = options(true);
  // 1440 at 120 fps is refused with kInvalidQuality, and the previous 720 is kept.
  bad.resolution = 1440;
  bad.fps = 120;
  EXPECT_EQ(media_quality(state_, "native-3", bad).message(), sentences::kInvalidQuality);
  EXPECT_EQ(session_->options().resolution, 720u);
  EXPECT_EQ(media_quality(state_, "native-4", wanted).message(), sentences::kSessionEnded);
}

// The number of "connection" events of `peer` in `state`.
std::size_t connection_events(EventLog& log, const std::string& peer, const std::string& state) {
  // Reads a fresh parsed copy of the log each call, so counts include events added since.
  std::size_t n = 0;
  for (const auto& e : log.peers()) {
    if (e["kind"] == "connection" && e["peer"] == peer && e["state"] == state) ++n;
  }
  return n;
}

TEST_F(PeerAnswer, ConnectionEventsReachThePageUnderThePeerIdOfTheirConnection) {
  // Runs the context until `done`, handing our candidates to `remote` as they come.
  std::size_t forwarded = 0;
  // Runs one handler at a time. `forwarded` persists across calls, so each candidate event is
  // handed to a remote only once. done() is checked again at the end, so a timeout returns false.
  auto pump = [&](rtc::testing::RemotePeer& remote, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      context_.run_one_for(20ms);
      const auto events = events_->peers();
      for (; forwarded < events.size(); ++forwarded) {
        if (events[forwarded]["kind"] == "candidate") {
          remote.add_candidate(events[forwarded]["candidate"]["candidate"].get<std::string>());
        }
      }
    }
    return done();
  };

  auto first = std::make_unique<rtc::testing::RemotePeer>(state_.network_thread());
  const auto answered = answer("viewer", first->offer());
  ASSERT_TRUE(answered) << answered.message();
  first->accept_answer(answered->description.sdp);
  // Baseline taken before connecting, so only the request the connection itself causes is counted.
  const auto keyframes = session_->broadcast().keyframe_requests();
  ASSERT_TRUE(pump(*first, [&] { return connection_events(*events_, "viewer", "connected") == 1; }));
  EXPECT_GT(session_->broadcast().keyframe_requests(), keyframes) << "a connected peer starts on a keyframe";
  SortedJson candidate;
  for (const auto& e : events_->peers()) {
    if (e["kind"] == "candidate" && candidate.is_null()) candidate = e;
  }
  EXPECT_EQ(candidate["session"], "native-3");
  EXPECT_TRUE(candidate["candidate"].contains("sdpMid"));

  // A new answer for the same id closes the first connection: its "closed" is not the page's news.
  forwarded = events_->peers().size();
  auto second = std::make_unique<rtc::testing::RemotePeer>(state_.network_thread());
  const auto again = answer("viewer", second->offer());
  ASSERT_TRUE(again) << again.message();
  second->accept_answer(again->description.sdp);
  ASSERT_TRUE(pump(*second, [&] { return connection_events(*events_, "viewer", "connected") == 2; }));
  // The replaced connection's closing produces no "closed" event under the id.
  EXPECT_EQ(connection_events(*events_, "viewer", "closed"), 0u);

  // The viewer closing its own connection is reported, and the peer stays in the table until the
  // page (or its sender) removes it.
  second->close_dtls();
  ASSERT_TRUE(pump(*second, [&] { return connection_events(*events_, "viewer", "closed") == 1; }));
  EXPECT_EQ(peers(), 1u);
  first.reset();
  second.reset();
}

// A null usernameFragment reads as absent and unknown keys are ignored. Index 65535 is accepted
// while 65536 and -1 are not, and an empty candidate string is valid. A missing or numeric
// candidate, a numeric sdpMid and an array are rejected.
TEST(IceCandidateInit, ReadsTheW3CForm) {
  const auto full = read_ice_candidate(Json::parse(
      R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":null,"extra":1})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->sdp_mid, "0");
  EXPECT_EQ(full->sdp_mline_index, 65535);
  EXPECT_FALSE(full->username_fragment);
  EXPECT_TRUE(read_ice_candidate(Json::parse(R"({"candidate":""})")));
  for (const char* bad :
       {R"({})", R"({"candidate":1})", R"({"candidate":"","sdpMLineIndex":65536})",
        R"({"candidate":"","sdpMLineIndex":-1})", R"({"candidate":"","sdpMid":3})", R"([])"}) {
    EXPECT_FALSE(read_ice_candidate(Json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace kilu::media
