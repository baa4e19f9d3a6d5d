// MediaState's verbs: the open pick (begin, take for a source, cancel) and the current session's
// lifecycle (made current, replaced, stopped, reset while a select was starting one).
#include <gtest/gtest.h>

#include "fakes.h"
#include "media/media_session.h"
#include "media/media_state.h"

namespace kilu::media {
namespace {

using testing::FakeBackend;
using testing::run_task;

struct OpenPick {
  runtime::OneShotReceiver<Result<PickResult>> answer;
};

OpenPick open_pick(MediaState& state, SourceTable sources = {}) {
  auto [sender, receiver] = runtime::oneshot<Result<PickResult>>();
  PendingPick pick{std::move(sender), Options{}, nullptr, std::move(sources)};
  EXPECT_TRUE(state.begin_pick(std::move(pick)));
  return {std::move(receiver)};
}

TEST(MediaStatePick, OneOpenPickTakenWholeForAListedSource) {
  MediaState state;
  EXPECT_EQ(state.take_chosen_pick("native-1").message(), "Seletor encerrado");
  EXPECT_EQ(state.pick_source_target("native-1").message(), "Janela indisponível");
  auto none = state.take_pick();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto first = open_pick(state, {{"native-1", CaptureSource{{true, 42}, "Editor"}}});
  auto [sender, receiver] = runtime::oneshot<Result<PickResult>>();
  EXPECT_EQ(state.begin_pick(PendingPick{std::move(sender), Options{}, nullptr, {}}).message(),
            "O seletor já está aberto");
  // A source that is not listed leaves the pick open.
  EXPECT_EQ(state.take_chosen_pick("native-2").message(), "Escolha uma tela ou janela");
  const auto target = state.pick_source_target("native-1");
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->is_window && target->id == 42);

  auto chosen = state.take_chosen_pick("native-1");
  ASSERT_TRUE(chosen) << chosen.message();
  EXPECT_EQ(chosen->source.display_name, "Editor");
  EXPECT_EQ(chosen->resets, state.reset_count());
  EXPECT_EQ(state.take_chosen_pick("native-1").message(), "Seletor encerrado");
  EXPECT_FALSE(state.cancel_pick().value());
  EXPECT_TRUE(chosen->pick.reply.send(Error("answered once")));
  EXPECT_EQ(first.answer.try_receive()->message(), "answered once");
}

TEST(MediaStatePick, CancellingAnswersTheOpenPickOnce) {
  MediaState state;
  EXPECT_FALSE(state.cancel_pick().value());
  auto pick = open_pick(state);
  EXPECT_TRUE(state.cancel_pick().value());
  EXPECT_FALSE(state.cancel_pick().value());
  auto answer = pick.answer.try_receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->message(), "cancelled");
  open_pick(state);  // the place is free again
}

// A session whose capture runs on a fake backend, so that its stop is seen.
struct Started {
  FakeBackend backend;
  std::shared_ptr<MediaSession> session;
  explicit Started(std::string id) {
    auto made = make_media_session({std::move(id), {CodecKind::h264}, Options{}, nullptr});
    EXPECT_TRUE(made);
    session = *made;
    EXPECT_TRUE(session->start_capture(backend, {capture::CaptureTarget{false, 1}, false}, {}));
  }
  bool stopped() const { return session->ended() && backend.capture->stopped.load(); }
};

TEST(MediaStateSession, MadeCurrentReplacedAndStoppedByIdOnly) {
  MediaState state;
  Started a("native-1");
  Started b("native-2");
  auto made = run_task(state.make_current(a.session, state.reset_count()));
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  EXPECT_EQ(state.find_session("native-1")->get(), a.session.get());

  // A new session replaces the current one, which is stopped: capture, encoder and audio joined.
  made = run_task(state.make_current(b.session, state.reset_count()));
  ASSERT_TRUE(made && *made);
  EXPECT_TRUE(a.stopped());
  EXPECT_EQ(state.find_session("native-1").message(), "Transmissão encerrada");

  EXPECT_TRUE(run_task(state.stop_current("native-1")));  // not the current one: nothing
  EXPECT_FALSE(b.stopped());
  EXPECT_TRUE(state.find_session("native-2"));
  EXPECT_TRUE(run_task(state.stop_current("native-2")));
  EXPECT_TRUE(b.stopped());
  EXPECT_EQ(state.find_session("native-2").message(), "Transmissão encerrada");
}

// A reset between a select's taking of its pick and the install of the session it started: the
// session is stopped, not made current, whichever of the two comes first.
TEST(MediaStateSession, AResetStopsTheCurrentSessionAndTheOneStillStarting) {
  MediaState state;
  Started current("native-1");
  ASSERT_TRUE(run_task(state.make_current(current.session, state.reset_count())));
  auto pick = open_pick(state, {{"native-2", CaptureSource{{false, 1}, "Tela 1"}}});
  auto chosen = state.take_chosen_pick("native-2");
  ASSERT_TRUE(chosen);
  auto second = open_pick(state);

  auto stop = state.reset();
  EXPECT_EQ(second.answer.try_receive()->message(), "cancelled");
  EXPECT_EQ(state.find_session("native-1").message(), "Transmissão encerrada");
  run_task(std::move(stop));
  EXPECT_TRUE(current.stopped());

  Started starting("native-3");
  auto made = run_task(state.make_current(starting.session, chosen->resets));
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  EXPECT_TRUE(starting.stopped());
  EXPECT_EQ(state.find_session("native-3").message(), "Transmissão encerrada");
  run_task(state.reset());  // nothing current: nothing to stop
}

TEST(MediaStateExclusions, ReplacedWholeAndSharedWithTheAudioThreads) {
  MediaState state;
  const auto shared = state.audio_exclusions();
  state.set_audio_exclusions({"game.exe", "obs64.exe"});
  EXPECT_EQ(state.audio_exclusion_names(), (std::set<std::string>{"game.exe", "obs64.exe"}));
  state.set_audio_exclusions({});
  EXPECT_TRUE(shared->copy().empty());
}

}  // namespace
}  // namespace kilu::media
