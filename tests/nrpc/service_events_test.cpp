// The event subscriptions of the bus service clients against events
// published over a real TLS nats-server: subjects, the synchronous, callback
// and channel forms in both encodings, payloads that do not decode (logged
// and skipped), and the encoding each form decodes with after a change.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/signal.h"
#include "base/task.h"
#include "nrpc/nats_errors.h"
#include "service_test_util.h"
#include "support/log_test_util.h"
#include "support/thread_states.h"

namespace tovu::svctest {
namespace {

using rpctest::RpcTest;

// The three ways to receive one event type, reduced to binary forms.
using SyncNext = std::function<base::Result<std::string>(base::Duration)>;
// The receiving function holds only the channel, so the subscription travels beside it for the
// test to unsubscribe.
struct ChanNext {
  std::function<std::optional<std::string>(std::chrono::milliseconds)> next;
  nrpc::SubscriptionPtr sub;
};

// Hides the record type of an event behind functions that return its binary form, so events of
// different types fit in one vector and one loop can test them. The event pointer is not owned and
// refers to a record of the fixture.
struct EventCase {
  std::string name;  // also the client's name in the log line
  std::string subject;
  const record::Message* event;
  std::function<base::Result<std::string>()> subject_op;
  std::function<base::Result<nrpc::SubscriptionPtr>(base::Chan<std::string>)> subscribe;
  std::function<base::Result<SyncNext>()> subscribe_sync;
  std::function<base::Result<ChanNext>()> subscribe_chan;
};

// Builds a case from the four typed operations of one event.
template <class R, class Subj, class Sub, class Sync, class Chan>
EventCase MakeCase(std::string name, std::string subject, const R* event, Subj subj, Sub sub, Sync sync, Chan chan) {
  EventCase c;
  c.name = std::move(name);
  c.subject = std::move(subject);
  c.event = event;
  c.subject_op = subj;
  // The handler holds a copy of the channel handle, which refers to the same channel the test
  // reads from. TrySend keeps the delivering thread from waiting on the test; the tests make the
  // channel large enough for their few events.
  c.subscribe = [sub](base::Chan<std::string> out) { return sub([out](R rec) { out.TrySend(Wire(rec)); }); };
  c.subscribe_sync = [sync]() -> base::Result<SyncNext> {
    auto s = sync();
    if (!s) return base::Fail(s.error());
    // std::function needs a callable that can be copied. The shared pointer lets all copies use
    // one subscription, which lives until the last copy is gone.
    auto held = std::make_shared<api::EventSubscription<R>>(std::move(*s));
    return SyncNext([held](base::Duration t) -> base::Result<std::string> {
      auto r = held->Next(t);
      if (!r) return base::Fail(r.error());
      return Wire(*r);
    });
  };
  c.subscribe_chan = [chan]() -> base::Result<ChanNext> {
    auto s = chan();
    if (!s) return base::Fail(s.error());
    // Copied out so that the returned function does not refer to s, which ends with this lambda.
    // An empty optional from it means that nothing could be received in the given time.
    base::Chan<R> ch = s->C;
    return ChanNext{[ch](std::chrono::milliseconds t) -> std::optional<std::string> {
                      auto r = ch.RecvFor(t);
                      if (!r) return std::nullopt;
                      return Wire(*r);
                    },
                    s->Sub};
  };
  return c;
}

// Subscribes through conn_ and publishes through the base fixture's peer_conn_. Since these are
// two connections, subscriptions must be flushed before anything is published, or the server may
// see the event first.
class ServiceEventsTest : public RpcTest {
 protected:
  // Prepares one event of each kind with fields set to non-default values, so that a field lost in
  // decoding makes the comparison fail.
  void SetUp() override {
    RpcTest::SetUp();
    api_ = api::NewClient(conn_);
    emitter_ = NewID().String();
    envelope_ = NewID().String();
    state_.ProcessID = NewID();
    state_.Status = api::Process_Status::ERROR;
    state_.Errors = {LogLine("bad")};
    actor_event_.Name = "actor-online";
    actor_event_.Actor = ActorRec("w");
    process_event_.Name = "process-status";
    api::Process p;
    p.ID = NewID();
    p.Status = api::Process_Status::RUNNING;
    // Assigned only after p has been filled in.
    process_event_.Process = p;
    process_event_.ProcessOldStatus = api::Process_Status::INITIAL;
    node_ready_.ProcessID = NewID();
    node_ready_.ActorID = NewID();
    node_ready_.NodeID = "node-3";
    envelope_event_.EnvelopeID = NewID();
    envelope_event_.Status = api::EnvelopeEvent_Status::STALLED;
    envelope_event_.NewData = true;
    survey_.OnlineStatus = true;
  }

  // Each entry names the subject without encoding suffix and the typed operations of one event.
  // The clients are captured by reference and must outlive the cases, which holds while api_ does.
  // The identifiers are captured by value because em and en end with this function.
  std::vector<EventCase> Cases() {
    api::ProcessStateClient& ps = *api_->ProcessState;
    api::CoreEventsClient& ce = *api_->CoreEvents;
    api::SentinelClient& se = *api_->Sentinel;
    const std::string d = "tovu.default.";
    const std::string em = emitter_, en = envelope_;
    return {
        MakeCase(
            "ProcessStateClient.EnvelopeStates", d + "processstate.envelopestates." + em + "." + en, &state_,
            [&ps, em, en] { return ps.EnvelopeStatesSubject(em, en); },
            [&ps, em, en](api::EventHandler<api::EmitterEnvelopeState> h) {
              return ps.EnvelopeStatesSubscribe(em, en, std::move(h));
            },
            [&ps, em, en] { return ps.EnvelopeStatesSubscribeSync(em, en); },
            [&ps, em, en] { return ps.EnvelopeStatesSubscribeChan(em, en); }),
        MakeCase(
            "CoreEventsClient.Actor", d + "core.events.actor", &actor_event_, [&ce] { return ce.ActorSubject(); },
            [&ce](api::EventHandler<api::CoreEvent> h) { return ce.ActorSubscribe(std::move(h)); },
            [&ce] { return ce.ActorSubscribeSync(); }, [&ce] { return ce.ActorSubscribeChan(); }),
        MakeCase(
            "CoreEventsClient.Process", d + "core.events.process", &process_event_,
            [&ce] { return ce.ProcessSubject(); },
            [&ce](api::EventHandler<api::CoreEvent> h) { return ce.ProcessSubscribe(std::move(h)); },
            [&ce] { return ce.ProcessSubscribeSync(); }, [&ce] { return ce.ProcessSubscribeChan(); }),
        MakeCase(
            "CoreEventsClient.ProcessNodeReady", d + "core.events.processnodeready", &node_ready_,
            [&ce] { return ce.ProcessNodeReadySubject(); },
            [&ce](api::EventHandler<api::ProcessNodeReadyEvent> h) {
              return ce.ProcessNodeReadySubscribe(std::move(h));
            },
            [&ce] { return ce.ProcessNodeReadySubscribeSync(); }, [&ce] { return ce.ProcessNodeReadySubscribeChan(); }),
        MakeCase(
            "CoreEventsClient.Envelope", d + "core.events.envelope", &envelope_event_,
            [&ce] { return ce.EnvelopeSubject(); },
            [&ce](api::EventHandler<api::EnvelopeEvent> h) { return ce.EnvelopeSubscribe(std::move(h)); },
            [&ce] { return ce.EnvelopeSubscribeSync(); }, [&ce] { return ce.EnvelopeSubscribeChan(); }),
        MakeCase(
            "SentinelClient.Survey", d + "sentinel.survey", &survey_, [&se] { return se.SurveySubject(); },
            [&se](api::EventHandler<api::SurveyRequest> h) { return se.SurveySubscribe(std::move(h)); },
            [&se] { return se.SurveySubscribeSync(); }, [&se] { return se.SurveySubscribeChan(); }),
    };
  }

  // Publishes from the peer's connection and waits until the server has it.
  void PublishEvent(const std::string& subject, const base::Bytes& payload) {
    ASSERT_FALSE(peer_conn_->Publish(subject, payload.view()));
    // The server handles a connection's commands in order, so its answer to the flush shows that
    // the publish was taken. It does not show that a subscriber has the event yet. A failed ASSERT
    // leaves only this helper; the calling test carries on.
    ASSERT_FALSE(peer_conn_->Flush(5s));
  }

  // Every form of every event receives the event, decoded.
  void RunEvents(const std::string& encoding) {
    // The loop keeps the returned vector alive until it ends, so c stays valid throughout the
    // body.
    for (const EventCase& c : Cases()) {
      SCOPED_TRACE(c.name + " " + encoding);
      // For JSON, "tovu.default.sentinel.survey" becomes "tovu.default.sentinel.survey.json"; the
      // protobuf subject has no suffix.
      std::string subject = encoding == "protobuf" ? c.subject : c.subject + "." + encoding;
      auto subj = c.subject_op();
      ASSERT_TRUE(subj) << subj.error().Message();
      EXPECT_EQ(*subj, subject);

      base::Chan<std::string> handled(16);
      // The three forms are subscribed to the same subject at the same time, so a single publish
      // has to reach each of them.
      auto sub = c.subscribe(handled);
      ASSERT_TRUE(sub) << sub.error().Message();
      EXPECT_EQ((*sub)->Subject(), subject);
      auto sync = c.subscribe_sync();
      ASSERT_TRUE(sync) << sync.error().Message();
      auto chan = c.subscribe_chan();
      ASSERT_TRUE(chan) << chan.error().Message();
      // Makes sure the server knows all three subscriptions before the event comes in on the other
      // connection.
      ASSERT_FALSE(conn_->Flush(5s));

      PublishEvent(subject, MustEncode(encoding, *c.event));
      // The expected value is always the binary form, even in the JSON run: each form decodes the
      // event and encodes it again with Wire.
      const std::string want = Wire(*c.event);
      auto by_handler = handled.RecvFor(5s);
      ASSERT_TRUE(by_handler);
      EXPECT_EQ(*by_handler, want);
      auto by_next = (*sync)(5s);
      ASSERT_TRUE(by_next) << by_next.error().Message();
      EXPECT_EQ(*by_next, want);
      auto by_chan = chan->next(5000ms);
      ASSERT_TRUE(by_chan);
      EXPECT_EQ(*by_chan, want);
      (*sub)->Unsubscribe();
      // The synchronous form needs no call here; its subscription is released when sync goes out
      // of scope at the end of the round.
      chan->sub->Unsubscribe();
    }
  }

  // The clients behind it take their encoding from here, which is how one SetEncoding call reaches
  // all events.
  std::unique_ptr<api::Client> api_;
  std::string emitter_, envelope_;
  api::EmitterEnvelopeState state_;
  // Both are of the same record type but carry different parts: one has an Actor, the other a
  // Process with its old status.
  api::CoreEvent actor_event_, process_event_;
  api::ProcessNodeReadyEvent node_ready_;
  api::EnvelopeEvent envelope_event_;
  api::SurveyRequest survey_;
};

TEST_F(ServiceEventsTest, EveryEventInEveryFormInProtobuf) { RunEvents("protobuf"); }

TEST_F(ServiceEventsTest, EveryEventInEveryFormInJSON) {
  // Set before RunEvents subscribes, as the encoding decides the subject a subscription is made
  // on.
  api_->SetEncoding("json");
  RunEvents("json");
}

// Covers the callback form only. The payload literal is written in two pieces because a hex escape
// takes in all hex digits that follow: "\x05ab" in one piece would be a single escape. The
// explicit length of 4 counts the two header bytes and the two letters.
TEST_F(ServiceEventsTest, APayloadThatDoesNotDecodeIsLoggedAndSkipped) {
  // Field 1, length-delimited, announcing 5 bytes of which 2 follow.
  const base::Bytes garbage =
      base::Bytes::FromString(std::string("\x0a\x05"
                                          "ab",
                                          4));
  for (const EventCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    base::Chan<std::string> handled(16);
    auto sub = c.subscribe(handled);
    ASSERT_TRUE(sub) << sub.error().Message();
    ASSERT_FALSE(conn_->Flush(5s));

    // Started after the subscription is in place and stopped after it has ended, so the log holds
    // what the delivery of these two payloads wrote.
    testsupport::StderrCapture capture;
    PublishEvent(c.subject, garbage);
    // Both payloads go out on one connection, so they arrive in this order and the good one proves
    // that the bad one has been dealt with.
    PublishEvent(c.subject, MustEncode("protobuf", *c.event));
    auto first = handled.RecvFor(5s);
    (*sub)->Unsubscribe();  // the bad one was handled before the good one
    std::string log = capture.Stop();

    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Wire(*c.event));  // the next event is delivered normally
    // The channel was given one event only; the bad payload must not turn up as an empty or
    // half-filled record.
    EXPECT_FALSE(handled.TryRecv());
    std::vector<std::string> lines = testsupport::SplitLines(log);
    // One bad payload gives one line, and the good one gives none.
    ASSERT_EQ(lines.size(), 1u) << log;
    // The standard logger's stamp, then the text.
    std::regex want("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + c.name + "Subscribe: Error decoding, .+$");
    // regex_match requires the whole line to fit, for example a date and time followed by
    // "SentinelClient.SurveySubscribe: Error decoding, " and some reason.
    EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
  }
}

TEST_F(ServiceEventsTest, NextWithoutAnEventTimesOut) {
  auto sub = api_->Sentinel->SurveySubscribeSync();
  ASSERT_TRUE(sub) << sub.error().Message();
  auto start = std::chrono::steady_clock::now();
  auto ev = sub->Next(100ms);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error(), nrpc::ErrTimeout);
  // Allows 10ms of timer inaccuracy under the 100ms asked for, while still showing that Next did
  // wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  // A time-out leaves the subscription usable, so unsubscribing must succeed, and only then does
  // it become invalid.
  EXPECT_FALSE(sub->Unsubscribe());
  EXPECT_FALSE((*sub)->IsValid());
}

// A synchronous subscription keeps the encoding it was made with; callback
// and channel subscriptions decode with the client's encoding in force when
// the event arrives. The subjects subscribed do not change.
TEST_F(ServiceEventsTest, AnEncodingChangeReachesCallbackAndChannelSubscriptionsOnly) {
  // All three subscriptions are made while the client still uses protobuf; the change comes
  // afterwards.
  api::CoreEventsClient& ce = *api_->CoreEvents;
  auto sync = ce.EnvelopeSubscribeSync();
  ASSERT_TRUE(sync);
  base::Chan<api::EnvelopeEvent> handled(16);
  auto sub = ce.EnvelopeSubscribe([handled](api::EnvelopeEvent r) { handled.TrySend(std::move(r)); });
  ASSERT_TRUE(sub);
  auto chan = ce.EnvelopeSubscribeChan();
  ASSERT_TRUE(chan);
  ASSERT_FALSE(conn_->Flush(5s));

  api_->SetEncoding("json");
  // Newly asked subjects follow the new encoding at once, while the existing subscription stays on
  // the one without suffix. That is why both events below are published there.
  EXPECT_EQ(*ce.EnvelopeSubject(), "tovu.default.core.events.envelope.json");
  EXPECT_EQ((*sub)->Subject(), "tovu.default.core.events.envelope");

  // Two events on the subscribed subject, told apart by their status.
  api::EnvelopeEvent as_json = envelope_event_, as_binary = envelope_event_;
  as_json.Status = api::EnvelopeEvent_Status::RECEIVING;
  as_binary.Status = api::EnvelopeEvent_Status::COMPLETE;
  testsupport::StderrCapture capture;
  // The subject says nothing about the encoding here, so what each form makes of a payload depends
  // only on the encoding it decodes with.
  PublishEvent("tovu.default.core.events.envelope", MustEncode("json", as_json));
  PublishEvent("tovu.default.core.events.envelope", MustEncode("protobuf", as_binary));

  // The callback and channel forms read the JSON one and drop the other.
  auto cb = handled.RecvFor(5s);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->Status, api::EnvelopeEvent_Status::RECEIVING);
  auto ch = chan->C.RecvFor(5s);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Status, api::EnvelopeEvent_Status::RECEIVING);
  // The second event must have been dropped. An absence can only be shown by waiting a while,
  // hence the short limit instead of 5s.
  EXPECT_FALSE(handled.RecvFor(200ms));
  EXPECT_FALSE(chan->C.RecvFor(200ms));
  // The synchronous form the other way round.
  EXPECT_FALSE(sync->Next(5s));
  // The failed call before this one consumed the JSON event, which does not decode as protobuf, so
  // the next call moves on to the binary one.
  auto next = sync->Next(5s);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Status, api::EnvelopeEvent_Status::COMPLETE);
  (*sub)->Unsubscribe();
  chan->Sub->Unsubscribe();
  std::string log = capture.Stop();
  // Each of the two logs the binary event it dropped. The synchronous form hands its decoding
  // error to the caller and adds no line.
  EXPECT_EQ(testsupport::SplitLines(log).size(), 2u) << log;  // callback and channel forms
}

TEST_F(ServiceEventsTest, ChannelDeliversInOrderAndUnsubscribingFreesAWaitingDelivery) {
  auto chan = api_->CoreEvents->EnvelopeSubscribeChan();
  ASSERT_TRUE(chan);
  ASSERT_FALSE(conn_->Flush(5s));
  for (int i = 0; i < 3; ++i) {
    api::EnvelopeEvent ev = envelope_event_;
    // The status doubles as a sequence number, 0, 1 and 2, by which the reader below checks the
    // order.
    ev.Status = static_cast<api::EnvelopeEvent_Status>(i);
    PublishEvent("tovu.default.core.events.envelope", MustEncode("protobuf", ev));
  }
  // Stops one short of what was published, so that one delivery is left pending.
  for (int i = 0; i < 2; ++i) {
    auto ev = chan->C.RecvFor(5s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(static_cast<int>(ev->Status), i);
  }
  // The third waits for a reader that never comes; unsubscribing must not
  // wait for it. (It came before the answer to this flush.)
  ASSERT_FALSE(conn_->Flush(5s));
  // The flush shows only that the event reached the connection. Once the other threads are asleep,
  // the delivery has got as far as it can without a reader.
  EXPECT_TRUE(testsupport::WaitOthersAsleep());
  base::Signal unsubscribed;
  base::Error err;
  // Unsubscribe runs on its own thread so that the test can give up on it after a limit. err is
  // written there and read only after Join, so the two threads never touch it at the same time.
  base::Task t([&] {
    err = chan->Sub->Unsubscribe();
    unsubscribed.Close();
  });
  bool prompt = unsubscribed.WaitFor(2s);
  // Must come before Join, which would otherwise wait forever for an Unsubscribe that is itself
  // stuck behind the delivery.
  if (!prompt) chan->C.Close();  // release the delivery so that the test ends
  t.Join();
  EXPECT_TRUE(prompt) << "Unsubscribe waited for a reader";
  EXPECT_FALSE(err);
  // The pending third event must not be handed over once unsubscribing is done.
  EXPECT_FALSE(chan->C.RecvFor(300ms));
}

}  // namespace
}  // namespace tovu::svctest
