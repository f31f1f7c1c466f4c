// The bus test peer, as other tests use it: scripted answers to the
// runtime's calls, streams, silence, the broker's Output responder and the
// libprotobuf wire checks.

#include "support/bus_peer.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "actor_agent_test_util.h"
#include "nrpc/call.h"
#include "nrpc/encoding.h"
#include "nrpc/errors.h"
#include "nrpc/nats_errors.h"
#include "support/peer_failure.h"

namespace tovu::testsupport {
namespace {

using namespace std::chrono_literals;

// The tests script answers on peer_, make real nrpc calls over conn_, and then compare both the
// results and the messages the peer recorded. A script gives one answer to each request in order,
// and its last entry repeats once the others are used up. PeerFailureTest checks how a fault of
// the peer is reported, and WireChecks compares the program's encoding with libprotobuf, without a
// peer or a connection.
class BusPeerTest : public testutil::ActorAgentSuite<BusPeerTest> {
 protected:

};

// Ack({}) gives the status whose value is zero, for a record whose content the test does not look
// at.
api::EnvelopeAck Ack(api::EnvelopeAck_ReceptionStatus s, std::string reason = "") {
  api::EnvelopeAck a;
  a.Status = s;
  a.Reason = std::move(reason);
  return a;
}

// A fault of the peer itself fails the running test in every test program,
// wherever it is reported from.
TEST(PeerFailureTest, FailsTheRunningTest) {
  // The macro intercepts the failure, so it does not count against this test, and passes only if
  // exactly one non-fatal failure with this text occurs. The all-threads form is needed for the
  // second probe, which fails outside the test's thread.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(ReportPeerFailure("bus peer: a probe"), "bus peer: a probe");
  // The join belongs inside the statement: the thread has to report its failure before the macro
  // stops intercepting.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(std::thread([] { ReportPeerFailure("bus peer: from a thread"); }).join(),
                                         "bus peer: from a thread");
}

TEST_F(BusPeerTest, ScriptedAnswersInTurn) {
  const std::string subject = "tovu.default.director.x.processingend";
  // In NATS, ">" stands for one or more further tokens. One pattern thus puts both encodings under
  // the same script and the same list of messages.
  const std::string served = "tovu.default.director.x.>";  // with and without ".json"
  // These three answers cover the four calls below: an error, silence, ACCEPTED, and ACCEPTED
  // again.
  ASSERT_FALSE(peer_->Serve(served, {Answer::Error(nrpc::Error_Type::SERVERTOOBUSY, "busy"), Answer::Silence(),
                                     Answer::Record(Ack(api::EnvelopeAck_ReceptionStatus::ACCEPTED))}));
  api::ProcessingContext req;
  req.NodeID = "n";
  api::EnvelopeAck ack;

  base::Error err = nrpc::Call(req, &ack, *conn_, subject, "protobuf", 5s);
  const nrpc::Error* rec = nrpc::AsRPCError(err);
  // AsRPCError gives null for an error that is not an nrpc error record, such as a time-out, so
  // this tells an answered error from a call that got no answer.
  ASSERT_NE(rec, nullptr) << err.Message();
  EXPECT_EQ(rec->Type, nrpc::Error_Type::SERVERTOOBUSY);
  // The call waits out its whole time-out, hence the short 300 ms. It still uses up the Silence
  // entry, so the next call gets the third answer.
  EXPECT_EQ(nrpc::Call(req, &ack, *conn_, subject, "protobuf", 300ms), nrpc::ErrTimeout);
  EXPECT_FALSE(nrpc::Call(req, &ack, *conn_, subject, "protobuf", 5s));
  EXPECT_EQ(ack.Status, api::EnvelopeAck_ReceptionStatus::ACCEPTED);
  // The last answer repeats, in the request's encoding.
  EXPECT_FALSE(nrpc::Call(req, &ack, *conn_, subject, "json", 5s));
  EXPECT_EQ(ack.Status, api::EnvelopeAck_ReceptionStatus::ACCEPTED);

  // The unanswered request is recorded too, which makes the count four.
  ASSERT_TRUE(peer_->WaitForMessages(served, 4, 5s));
  std::vector<ReceivedMsg> got = peer_->Messages(served);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].subject, subject);
  EXPECT_EQ(got[3].subject, subject + ".json");
  EXPECT_TRUE(SameAsOurs(req, got[0].data.view()));
  // The zero identifier is written all the same: 16 zero bytes.
  std::string diff;
  std::string want;
  // This adds a backslash and a zero, not a zero byte. The protobuf text parser turns each such
  // pair into one byte, so sixteen of them make the 16-byte identifier.
  for (int i = 0; i < 16; ++i) want += "\\0";
  EXPECT_TRUE(
      SameAsText("tovu.ProcessingContext", "processID: \"" + want + "\" nodeID: \"n\"", got[2].data.view(), &diff))
      << diff;
  EXPECT_FALSE(got[0].reply.empty());
  // Each call waits on its own reply subject; with a shared one, a late answer could be taken for
  // the answer to another call.
  EXPECT_NE(got[0].reply, got[2].reply);
}

TEST_F(BusPeerTest, StreamsWithDelaysAndHeartbeats) {
  const std::string subject = "tovu.default.storage.retrieve";
  std::vector<api::EnvelopeAck> recs = {Ack(api::EnvelopeAck_ReceptionStatus::RECEIVING),
                                        Ack(api::EnvelopeAck_ReceptionStatus::ACCEPTED)};
  // Gaps of 2.5 s hold a heartbeat (one a second) even when a loaded
  // machine delivers the records closer together than they were sent.
  ASSERT_FALSE(peer_->Serve(subject, {Answer::Stream(recs).After(200ms).Every(2500ms)}));
  // The watch has to be in place before the call starts, because core NATS does not keep messages
  // for later subscribers. The "*" stands for the single token that identifies the inbox.
  ASSERT_FALSE(peer_->Watch("_INBOX.*.heartbeat"));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  api::ProcessingContext req;
  // The 20 s of silence allowed is well above the 2.5 s gap between records, so the gap cannot end
  // the stream.
  auto s = nrpc::StreamCall(ctx, conn_, subject, req, "protobuf", 20s);
  ASSERT_TRUE(s) << s.error().Message();
  api::EnvelopeAck a;
  EXPECT_FALSE((*s)->Next(&a));
  EXPECT_EQ(a.Status, api::EnvelopeAck_ReceptionStatus::RECEIVING);
  EXPECT_FALSE((*s)->Next(&a));
  EXPECT_EQ(a.Status, api::EnvelopeAck_ReceptionStatus::ACCEPTED);
  EXPECT_EQ((*s)->Next(&a), nrpc::ErrEndOfStream);
  // The caller's heartbeats went to its inbox while it waited (the peer
  // may still be taking them in).
  ASSERT_TRUE(peer_->WaitForMessages("_INBOX.*.heartbeat", 1, 20s));
  std::vector<ReceivedMsg> beats = peer_->Messages("_INBOX.*.heartbeat");
  ASSERT_GE(beats.size(), 1u);
  // The watched pattern would match any caller's heartbeats, so the subject is compared with this
  // stream's own inbox.
  EXPECT_EQ(beats[0].subject, (*s)->Inbox() + ".heartbeat");
  cancel();
}

TEST_F(BusPeerTest, StreamEndingWithAWrongCount) {
  const std::string subject = "tovu.default.storage.retrieve";
  nrpc::Error end;
  end.Type = nrpc::Error_Type::EOS;
  // The end record claims three messages while the script sends one, so the reader's own count of
  // 1 disagrees with it.
  end.MsgCount = 3;
  ASSERT_FALSE(peer_->Serve(subject, {Answer::Stream(std::vector<api::EnvelopeAck>{Ack({})}).EndWith(end)}));
  api::ProcessingContext req;
  auto s = nrpc::StreamCall(base::Context::Background(), conn_, subject, req, "protobuf", 5s);
  ASSERT_TRUE(s) << s.error().Message();
  api::EnvelopeAck a;
  // The record is handed over normally, because the count can be checked only when the end record
  // arrives.
  EXPECT_FALSE((*s)->Next(&a));
  EXPECT_EQ((*s)->Next(&a), nrpc::ErrStreamInvalidMsgCount);
}

TEST_F(BusPeerTest, BrokerOutputAcknowledgesByDefaultAndFollowsScripts) {
  auto broker = BrokerOutput::Start(*peer_, "actor-1");
  ASSERT_TRUE(broker) << broker.error().Message();
  const std::string subject = "tovu.default.broker.actor-1.output";
  // With close set, the request carries no envelope and last is ignored. A failed call comes back
  // as a failed result, and a silent answer costs the full 2 s.
  auto send = [&](bool last, bool close) -> base::Result<api::EnvelopeAck> {
    api::OutputRequest req;
    req.Output = "default";
    req.Close = close;
    if (!close) {
      req.Envelope.emplace();
      req.Envelope->Last = last;
    }
    api::EnvelopeAck ack;
    if (base::Error err = nrpc::Call(req, &ack, *conn_, subject, "protobuf", 2s)) return base::Fail(err);
    return ack;
  };
  // A failed call becomes NOSTATUS, so the comparisons below fail cleanly instead of reading an
  // empty result.
  auto status = [](const base::Result<api::EnvelopeAck>& r) {
    return r ? r->Status : api::EnvelopeAck_ReceptionStatus::NOSTATUS;
  };
  // Without a script the answer depends on the request: RECEIVING for an envelope that is not the
  // last, ACCEPTED for the last one or for a close.
  EXPECT_EQ(status(send(false, false)), api::EnvelopeAck_ReceptionStatus::RECEIVING);
  EXPECT_EQ(status(send(true, false)), api::EnvelopeAck_ReceptionStatus::ACCEPTED);
  EXPECT_EQ(status(send(false, true)), api::EnvelopeAck_ReceptionStatus::ACCEPTED);

  (*broker)->SetScript({BrokerOutput::TooBusy(), BrokerOutput::Refused("no such output"), BrokerOutput::Silence()});
  auto r = send(false, false);
  ASSERT_FALSE(r);
  const nrpc::Error* rec = nrpc::AsRPCError(r.error());
  ASSERT_NE(rec, nullptr) << r.error().Message();
  EXPECT_EQ(rec->Type, nrpc::Error_Type::SERVERTOOBUSY);
  r = send(true, false);
  // A refusal is an ordinary acknowledgement with status ERROR, so the call itself succeeds.
  // TooBusy above is an error record, which makes the call fail.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, api::EnvelopeAck_ReceptionStatus::ERROR);
  EXPECT_EQ(r->Reason, "no such output");
  for (int i = 0; i < 2; ++i) {  // the last answer repeats
    r = send(true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), nrpc::ErrTimeout);
  }

  std::vector<api::OutputRequest> got = (*broker)->Requests();
  // Three requests came before the script, two were answered from it and two met silence, which
  // makes seven; unanswered requests are kept as well.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_TRUE(got[2].Close);
  EXPECT_FALSE(got[2].Envelope.has_value());
  EXPECT_TRUE(got[1].Envelope->Last);
  EXPECT_EQ(got[0].Output, "default");
}

TEST(WireChecks, LibprotobufReadsAndWrites) {
  api::EnvelopeAck ack = Ack(api::EnvelopeAck_ReceptionStatus::ERROR, "bad");
  auto bytes = ack.Marshal();
  ASSERT_TRUE(bytes);
  std::string text = DecodeWithLibprotobuf("tovu.EnvelopeAck", bytes->view());
  EXPECT_NE(text.find("status: ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("reason: \"bad\""), std::string::npos) << text;
  EXPECT_NE(DecodeJSONWithLibprotobuf("tovu.EnvelopeAck", bytes->view()).find("\"reason\":\"bad\""),
            std::string::npos);
  EXPECT_TRUE(SameAsOurs(ack, bytes->view()));

  std::string diff;
  // The bytes hold the reason "bad" and the record holds "other", so the comparison fails and diff
  // has to name the field.
  EXPECT_FALSE(SameAsOurs(Ack(api::EnvelopeAck_ReceptionStatus::ERROR, "other"), bytes->view(), &diff));
  EXPECT_NE(diff.find("reason"), std::string::npos) << diff;
  // Decoding reports failure through the returned text, which then starts with "decode error: ".
  // Here the record name is unknown.
  EXPECT_TRUE(DecodeWithLibprotobuf("tovu.NoSuchRecord", bytes->view()).starts_with("decode error: "));
  // The byte 0x12 is the tag of field 2 with a length-delimited value (2 * 8 + 2 = 18). No length
  // follows it, so the message is cut short.
  EXPECT_TRUE(DecodeWithLibprotobuf("tovu.EnvelopeAck", base::Bytes::FromString("\x12").view())
                  .starts_with("decode error: "));

  // This is the opposite direction: libprotobuf writes the bytes from its text format, and
  // nrpc::Decode has to read them.
  auto theirs = EncodeWithLibprotobuf("tovu.EnvelopeAck", "status: ACCEPTED reason: \"ok\"");
  ASSERT_TRUE(theirs) << theirs.error().Message();
  api::EnvelopeAck back;
  ASSERT_FALSE(nrpc::Decode("protobuf", theirs->view(), &back));
  EXPECT_EQ(back.Status, api::EnvelopeAck_ReceptionStatus::ACCEPTED);
  EXPECT_EQ(back.Reason, "ok");
}

}  // namespace
}  // namespace tovu::testsupport
