// Envelopes sent through the client's broker call to a broker played by the
// bus test peer over a real TLS nats-server on 127.0.0.1.
#include "client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "client/envelope_sender.h"
#include "client/logger.h"
#include "client_test_util.h"
#include "fragment_recorder.h"
#include "nrpc/nats_conn.h"
#include "nrpc/nats_errors.h"
#include "support/bus_peer.h"
#include "support/nats_server.h"
#include "support/test_certs.h"
#include "support/thread_states.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using testing::CheckFragments;
using testing::MakeItems;
using testsupport::BrokerOutput;

using testing::RecordingLogger;

// Drives the client's SendEnvelopeFragment through the answers a broker can give (accepted,
// receiving, refused, too busy, silence) and checks the requests made, the error returned and what
// is logged. SetUp starts the broker for a new actor ID. A test then scripts the answers before it
// sends, and sends either through an envelope sender built on Send() or by calling the client
// directly. Afterwards it reads the recorded requests from broker_ and the errors from log_. With
// a sender, failures surface from Close(), so the checks come after it.
class SendToBrokerTest : public testing::ConnectedClientTest {
 protected:
  void SetUp() override {
    ConnectedClientTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function; without this check the
    // lines below would go on to use a peer_ that may not be set.
    if (HasFatalFailure()) return;
    actor_ = *record::UUIDV4();
    auto broker = BrokerOutput::Start(*peer_, actor_.String());
    ASSERT_TRUE(broker) << broker.error().Message();
    broker_ = std::move(*broker);
  }

  void TearDown() override {
    // The client goes first so that nothing sends while the broker is torn down, and the broker
    // goes before the base teardown because it was started on peer_.
    client_.reset();
    broker_.reset();
    ConnectedClientTest::TearDown();
  }

  // The send function of an output "default" without processing context.
  SendEnvelopeFunc Send() {
    // Captures the fixture, so client_ is read at each call: a sender uses whichever client is in
    // place then, and must have finished before TearDown resets it.
    return [this](const base::ContextPtr& ctx, const api::Envelope* fragment) {
      return client_->SendEnvelopeFragment(ctx, actor_, nullptr, "default", fragment);
    };
  }

  std::vector<api::Envelope> SentFragments() {
    std::vector<api::Envelope> out;
    for (const auto& req : broker_->Requests()) {
      // Close requests carry no envelope and are skipped, so the result can be shorter than
      // Requests().
      if (req.Envelope) out.push_back(*req.Envelope);
    }
    return out;
  }

  std::unique_ptr<BrokerOutput> broker_;
  record::UUID actor_;
};

TEST_F(SendToBrokerTest, EnvelopeIsReceivedThenAccepted) {
  auto out = NewEnvelopeSender({"a", "b"}, record::EnvelopeMaxSize, Send());
  out->SetMaxDelay(EnvelopeSenderDefaultDelay);
  out->FreezeEventList();
  // 1500 items of 100 bytes are 150,000 bytes and 31 of 51,200 are 1,587,200. These 1,737,200
  // bytes have to leave in at least three requests.
  auto a = MakeItems(1500, 100, 'a');
  auto b = MakeItems(31, 51200, 'b');
  ASSERT_FALSE(out->AddItems("a", a));
  ASSERT_FALSE(out->AddItems("b", b));
  ASSERT_FALSE(out->Close());

  auto reqs = broker_->Requests();
  ASSERT_GE(reqs.size(), 3u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.Output, "default");
    EXPECT_FALSE(req.Close);
    EXPECT_FALSE(req.Context.has_value());
    ASSERT_TRUE(req.Envelope.has_value());
    // Every fragment carries the sender's ID, which is what ties the separate requests to one
    // envelope.
    EXPECT_EQ(req.Envelope->ID, out->GetID());
  }
  auto check = CheckFragments(SentFragments(), record::EnvelopeMaxSize, 1000);
  ASSERT_TRUE(check.Ok()) << check.Faults();
  // Event IDs follow the order of the types given to NewEnvelopeSender: index 0 is "a", index 1 is
  // "b".
  EXPECT_EQ(check.events[check.event_ids[0]].items, a);
  EXPECT_EQ(check.events[check.event_ids[1]].items, b);
  // What went over the wire reads the same with libprotobuf.
  auto raw = broker_->Raw();
  std::string diff;
  // Both lists were read after Close() had returned, so their last entries are the same request,
  // once decoded and once as bytes.
  EXPECT_TRUE(testsupport::SameAsOurs(reqs.back(), raw.back().data.view(), &diff)) << diff;
  EXPECT_TRUE(log_->Errors().empty());
}

TEST_F(SendToBrokerTest, ProcessingContextAndOutputNameAreCarried) {
  api::ProcessingContext pctx;
  pctx.ProcessID = *record::UUIDV4();
  pctx.NodeID = "node-7";
  api::Envelope frag;
  frag.ID = *record::UUIDV4();
  frag.Last = true;
  // Calls the client directly because Send() passes a null processing context and a fixed output
  // name.
  auto status = client_->SendEnvelopeFragment(base::Context::Background(), actor_, &pctx, "request", &frag);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, api::EnvelopeAck_ReceptionStatus::ACCEPTED);
  auto reqs = broker_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_TRUE(reqs[0].Context.has_value());
  EXPECT_EQ(reqs[0].Context->ProcessID, pctx.ProcessID);
  EXPECT_EQ(reqs[0].Context->NodeID, "node-7");
  EXPECT_EQ(reqs[0].Output, "request");
}

TEST_F(SendToBrokerTest, OutputWithoutItemsIsOneCloseRequest) {
  auto out = NewEnvelopeSender({"a", "b"}, record::EnvelopeMaxSize, Send());
  out->FreezeEventList();
  // Neither declared event got an item, so there is no fragment to send, yet the broker must still
  // learn that the output has ended.
  ASSERT_FALSE(out->Close());
  auto reqs = broker_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].Close);
  EXPECT_FALSE(reqs[0].Envelope.has_value());
  EXPECT_EQ(reqs[0].Output, "default");
}

TEST_F(SendToBrokerTest, RefusalIsTheErrorWithTheReasonAndIsNotLogged) {
  broker_->SetScript({BrokerOutput::Refused("actor has no output 'default'")});
  auto out = NewEnvelopeSender({"a"}, record::EnvelopeMaxSize, Send());
  out->FreezeEventList();
  // These 30 bytes are far below the limit, so adding them reports no error; the refusal comes
  // back from Close().
  ASSERT_FALSE(out->AddItems("a", MakeItems(3, 10)));
  base::Error err = out->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "actor has no output 'default'");
  // A refusal is the broker's decision and can be told apart from a failed call, which would be
  // logged as an error.
  EXPECT_TRUE(IsEnvelopeRefusal(err));
  EXPECT_EQ(broker_->Requests().size(), 1u);
  EXPECT_TRUE(log_->Errors().empty());
}

TEST_F(SendToBrokerTest, RefusedEnvelopeGetsNoFurtherFragment) {
  broker_->SetScript({BrokerOutput::Refused("quota exceeded")});
  auto out = NewEnvelopeSender({"a"}, 1000, Send());
  out->FreezeEventList();
  // The adds still succeed after the first cut is refused: the sender keeps the error for Close()
  // and sends nothing more, hence the single request below.
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(out->AddItems("a", MakeItems(1, 100)));  // three cuts' worth
  base::Error err = out->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "quota exceeded");
  EXPECT_EQ(broker_->Requests().size(), 1u);
}

TEST_F(SendToBrokerTest, FinalFragmentAnsweredReceivingFailsTheSend) {
  // RECEIVING means the broker expects more, which contradicts a fragment marked last, so the
  // sender must not take it for success.
  broker_->SetScript({BrokerOutput::Receiving()});
  auto out = NewEnvelopeSender({"a"}, record::EnvelopeMaxSize, Send());
  out->FreezeEventList();
  ASSERT_FALSE(out->AddItems("a", MakeItems(2, 10)));
  base::Error err = out->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "legacy sender expects final status to be 'ACCEPTED', got 'RECEIVING'");
}

TEST_F(SendToBrokerTest, BusyBrokerIsWaitedOutWithTheSameRequest) {
  broker_->SetScript(
      {BrokerOutput::TooBusy(), BrokerOutput::TooBusy(), BrokerOutput::TooBusy(), BrokerOutput::Accepted()});
  api::Envelope frag;
  frag.ID = *record::UUIDV4();
  frag.Last = true;
  auto status = client_->SendEnvelopeFragment(base::Context::Background(), actor_, nullptr, "default", &frag);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, api::EnvelopeAck_ReceptionStatus::ACCEPTED);
  auto raw = broker_->Raw();
  ASSERT_EQ(raw.size(), 4u);
  // Each pause is one and a half times the one before: 50 ms, 75 ms, 112.5 ms. Four requests leave
  // three gaps, so raw[i] is checked against pauses[i - 1].
  const base::Duration pauses[] = {50ms, 75ms, 112500us};
  for (size_t i = 1; i < raw.size(); ++i) {
    // A retry repeats the very same bytes, so the broker sees one fragment offered again and not a
    // new one.
    EXPECT_EQ(raw[i].data, raw[0].data);
    // Each call waits for the previous answer, then pauses at least this long.
    EXPECT_GE(raw[i].at - raw[i - 1].at, pauses[i - 1] - 1ms) << i;
  }
  EXPECT_TRUE(log_->Errors().empty());
}

TEST_F(SendToBrokerTest, CancelInterruptsABusyBroker) {
  broker_->SetScript({BrokerOutput::TooBusy()});
  auto out = NewEnvelopeSender({"a"}, 100, Send());
  out->FreezeEventList();
  ASSERT_FALSE(out->AddItems("a", MakeItems(20, 10)));  // over the byte limit: a cut, waiting out "busy"
  // The single scripted answer also serves the later requests; a third request shows that the
  // retry loop is running before it is cancelled.
  ASSERT_TRUE(broker_->WaitForRequests(3, 10s));
  out->Cancel();
  base::Error err = out->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err, base::ErrCanceled);
  // What was sent before the cancel has reached the broker (the server
  // answers a connection's ping after what it took or forwarded before) and
  // the broker's threads wait again.
  ASSERT_FALSE(client_->GetConn()->Flush(5s));
  ASSERT_FALSE(peer_->Conn()->Flush(5s));
  ASSERT_TRUE(testsupport::WaitOthersAsleep());
  // By the growth checked in the test above, 112.5 ms are due after the third request and 168.75
  // ms after a fourth, so a retry that survived the cancel would show within 300 ms.
  const size_t made = broker_->Requests().size();
  std::this_thread::sleep_for(300ms);  // longer than the pause that was due
  EXPECT_EQ(broker_->Requests().size(), made);
  EXPECT_TRUE(log_->Errors().empty());
}

TEST_F(SendToBrokerTest, CancelEndsACallTheBrokerNeverAnswers) {
  broker_->SetScript({BrokerOutput::Silence()});
  StartClient(60s);  // far longer than the cancellation may take
  auto out = NewEnvelopeSender({"a"}, 100, Send());
  out->FreezeEventList();
  ASSERT_FALSE(out->AddItems("a", MakeItems(20, 10)));  // over the byte limit: a cut is sent at once
  ASSERT_TRUE(broker_->WaitForRequests(1, 20s));         // its call waits for the answer
  const base::TimePoint start = base::Clock::now();
  out->Cancel();
  base::Error err = out->Close();
  // The call's own time-out is 60 s, so an end within 20 s must come from Cancel().
  EXPECT_LT(base::Clock::now() - start, 20s);
  EXPECT_EQ(err, base::ErrCanceled) << err.Message();
  EXPECT_EQ(broker_->Requests().size(), 1u);
  EXPECT_TRUE(log_->Errors().empty());  // a cancelled call is no failed send
}

TEST_F(SendToBrokerTest, SilentBrokerIsATimeOutThatIsLogged) {
  broker_->SetScript({BrokerOutput::Silence()});
  StartClient(200ms);
  auto out = NewEnvelopeSender({"a"}, record::EnvelopeMaxSize, Send());
  out->FreezeEventList();
  ASSERT_FALSE(out->AddItems("a", MakeItems(2, 10)));
  base::Error err = out->Close();
  EXPECT_EQ(err, nrpc::ErrTimeout);
  auto errors = log_->Errors();
  // Unlike a refusal or a cancelled call, a time-out is a failed send and is logged, exactly once.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Error sending envelope: nats: timeout");
}

TEST_F(SendToBrokerTest, ClosedConnectionFailsTheSend) {
  client_->GetConn()->Close();
  auto out = NewEnvelopeSender({"a"}, record::EnvelopeMaxSize, Send());
  // Even without items Close() has a request to make, so the closed connection shows up here as
  // its error.
  base::Error err = out->Close();  // no item: the close request
  EXPECT_EQ(err, nrpc::ErrConnectionClosed);
  EXPECT_EQ(log_->Errors(), std::vector<std::string>{"Error sending envelope: nats: connection closed"});
}

}  // namespace
}  // namespace tovu
