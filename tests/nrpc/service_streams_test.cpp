// The streamed methods of the bus service clients against the bus peer over
// a real TLS nats-server: subjects, requests, the records handed to the
// callback up to the end of the stream, the endings that are errors, and
// the call metrics.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "nrpc/errors.h"
#include "nrpc/nats_errors.h"
#include "service_test_util.h"

namespace tovu::svctest {
namespace {

using rpctest::RpcTest;

// Collects what a streamed method hands to its callback: the records, in
// binary form, and the context each came with.
struct CollectedWithContexts {
  // Callback() appends to both vectors once per record, so records[i] and contexts[i] belong to
  // the same delivery and RunStreams can check them by one index.
  std::vector<std::string> records;
  std::vector<base::ContextPtr> contexts;
  template <class R>
  api::StreamCallback<R> Callback() {
    // The lambda keeps a raw `this`, so the collector must stay in place and outlive the call it
    // is handed to. The record is kept in its marshalled form, which lets records of different
    // types share one vector and be compared as strings.
    return [this](const base::ContextPtr& ctx, R rec) {
      contexts.push_back(ctx);
      records.push_back(Wire(rec));
    };
  }
};

// SetUp fills the member records, Cases() pairs each streamed method with pointers to them, and
// RunStreams() plays that table for one encoding. The single tests below go through Retrieve() or
// call a method directly, mostly to see how a stream ends other than by a clean end. They compare
// metrics as differences between two Counts() readings.
class ServiceStreamsTest : public RpcTest {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    api_ = api::NewClient(conn_);
    peer_ = MustConnectPeer(*server_, *certs_);
    ASSERT_NE(peer_, nullptr);
    actor_ = NewID().String();
    emitter_ = NewID().String();
    envelope_ = NewID();

    process_req_.Context = Context(NewID(), "node-1");
    api::ActorProcessRequest_Input in;
    in.Name = "in";
    in.Envelope = Fragment("t", "first");
    process_req_.Inputs = {in};
    // Taken after Context and Inputs are filled in, so the second request needs only another node
    // ID to be a distinct record in the stream.
    process_req2_ = process_req_;
    process_req2_.Context->NodeID = "node-2";

    position_.EnvelopeID = envelope_;
    position_.Start = true;
    api::EventPosition ep;
    ep.EventID = NewID();
    ep.Index = 3;
    ep.ItemCount = 2;
    position_.EventPositions = {ep};
    frag1_.Fragment = Fragment("t", "a");
    frag1_.Position = position_;
    // Position stays unset here and set in frag1_, so the Retrieve stream carries the record both
    // with and without it.
    frag2_.Fragment = Fragment("t", "b");

    filter_.ID = {NewID(), NewID()};
    filter_.Status = {api::Process_Status::RUNNING, api::Process_Status::DONE};
    filter_.ResultAcked = {true, false};
    api::EmitterEnvelopeState s;
    s.ProcessID = NewID();
    s.Status = api::Process_Status::RUNNING;
    list1_.List = {s};
    // `s` is reused after list1_ has taken its copy: list1_ holds one RUNNING entry, list2_ holds
    // two DONE entries for the same process ID.
    s.Status = api::Process_Status::DONE;
    list2_.List = {s, s};

    actors1_.Actors = {ActorRec("x")};
    actors2_.Actors = {ActorRec("y"), ActorRec("z", api::Actor_Kind::CONSUMER)};

    // Dereferences the optional-like Context of process_req_, so this has to come after that field
    // is assigned above.
    state1_.Context = *process_req_.Context;
    state1_.Status = api::ActorProcessingState_Status::RUNNING;
    state2_.Context = *process_req_.Context;
    state2_.Status = api::ActorProcessingState_Status::SUCCESS;
    state2_.Messages = {LogLine("done", api::LogLevel::NOTICE)};
  }

  // Builds the table from the fixture's current members. The request and reply pointers refer to
  // those members and the call lambdas capture `this`, so a case is valid only while the fixture
  // lives, and SetUp must have run first.
  std::vector<StreamCase<CollectedWithContexts>> Cases() {
    // The common start of the expected subjects. Method parameters follow the method name, as in
    // "tovu.default.processstate.list.<emitter>", while the ActorAgent service's own parameter
    // comes before it, as in "tovu.default.actoragent.<actor>.process".
    const std::string d = "tovu.default.";
    return {
        {"GetRunningActorRequestList",
         "Director",
         d + "director.getrunningactorrequestlist." + actor_,
         &void_,
         {&process_req_, &process_req2_},
         testsupport::Answer::Stream(std::vector{process_req_, process_req2_}),
         [this](const base::ContextPtr& ctx, CollectedWithContexts& c) {
           return api_->Director->GetRunningActorRequestList(ctx, actor_, c.Callback<api::ActorProcessRequest>());
         }},
        {"Retrieve",
         "EnvelopeStorage",
         d + "envelopestorage.retrieve.actor." + actor_,
         &position_,
         {&frag1_, &frag2_},
         testsupport::Answer::Stream(std::vector{frag1_, frag2_}),
         [this](const base::ContextPtr& ctx, CollectedWithContexts& c) {
           return api_->EnvelopeStorage->Retrieve(ctx, "actor", actor_, position_,
                                                  c.Callback<api::EnvelopeFragmentAndPosition>());
         }},
        {"List",
         "ProcessState",
         d + "processstate.list." + emitter_,
         &filter_,
         {&list1_, &list2_},
         testsupport::Answer::Stream(std::vector{list1_, list2_}),
         [this](const base::ContextPtr& ctx, CollectedWithContexts& c) {
           return api_->ProcessState->List(ctx, emitter_, filter_, c.Callback<api::EmitterEnvelopeStateList>());
         }},
        {"ListActors",
         "Sentinel",
         d + "sentinel.listactors",
         &void_,
         {&actors1_, &actors2_},
         testsupport::Answer::Stream(std::vector{actors1_, actors2_}),
         [this](const base::ContextPtr& ctx, CollectedWithContexts& c) {
           return api_->Sentinel->ListActors(ctx, c.Callback<api::ClientGetActorsReply>());
         }},
        {"Process",
         "ActorAgent",
         d + "actoragent." + actor_ + ".process",
         &process_req_,
         {&state1_, &state2_},
         testsupport::Answer::Stream(std::vector{state1_, state2_}),
         [this](const base::ContextPtr& ctx, CollectedWithContexts& c) {
           // Process() takes no actor argument, so the actor token of its subject has to be set on
           // the client before the call.
           api_->SetActorAgentParams(actor_);
           return api_->ActorAgent->Process(ctx, process_req_, c.Callback<api::ActorProcessingState>());
         }},
    };
  }

  // `encoding` only shapes what is expected here: the subject, the metric label and how the
  // request is read. The client must already be set to the same encoding, or its request goes to a
  // subject the peer does not serve.
  void RunStreams(const std::string& encoding) {
    for (const StreamCase<CollectedWithContexts>& c : Cases()) {
      SCOPED_TRACE(c.method + " " + encoding);
      // Protobuf is the default and adds no token; another encoding is appended as the last one,
      // so ListActors in JSON is expected on "tovu.default.sentinel.listactors.json".
      std::string subject = encoding == "protobuf" ? c.subject : c.subject + "." + encoding;
      // The peer has to be serving the subject before the call is made. A true base::Error means
      // failure, hence ASSERT_FALSE.
      ASSERT_FALSE(peer_->Serve(subject, {c.answer}));
      // The counters are cumulative, so the checks at the end of the loop compare against this
      // reading and not against zero.
      CallCounts before = Counts(c.service, c.method, encoding);

      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      CollectedWithContexts got;
      base::Error err = c.call(ctx, got);
      cancel();
      ASSERT_FALSE(err) << err.Message();
      // Asserted before the loop below, which indexes `got` by the positions of the expected
      // replies.
      ASSERT_EQ(got.records.size(), c.replies.size());
      for (size_t i = 0; i < c.replies.size(); ++i) {
        EXPECT_EQ(got.records[i], Wire(*c.replies[i])) << "record " << i;
        EXPECT_EQ(got.contexts[i], ctx);  // the call's own context
      }

      std::vector<testsupport::ReceivedMsg> msgs = peer_->Messages(subject);
      // However many records come back, a streamed call publishes a single request.
      ASSERT_EQ(msgs.size(), 1u);
      const testsupport::ReceivedMsg* req = &msgs[0];
      EXPECT_EQ(req->subject, subject);
      // The reply subject is where the peer sends the stream, so a request without one could not
      // be answered.
      EXPECT_FALSE(req->reply.empty());
      if (encoding == "protobuf") {
        ExpectSameRecord(req->data, *c.request);
      } else {
        // New() gives a record of the request's own type to decode into. JSON text is not compared
        // directly; both sides are marshalled to binary, so its formatting does not matter.
        std::unique_ptr<record::Message> back = c.request->New();
        ASSERT_FALSE(nrpc::Decode(encoding, req->data.view(), back.get())) << req->data.str();
        EXPECT_EQ(Wire(*back), Wire(*c.request));
      }

      CallCounts after = Counts(c.service, c.method, encoding);
      EXPECT_EQ(after.success, before.success + 1);
      EXPECT_EQ(after.observed, before.observed + 1);
      EXPECT_EQ(after.error, before.error);
    }
  }

  // A Retrieve whose peer answers with `answer`.
  base::Error Retrieve(testsupport::Answer answer, CollectedWithContexts& got, base::ContextPtr ctx = nullptr) {
    // A failure to serve comes back through the same return value as the call's own error, so a
    // test that expects a particular error still fails if the peer could not be set up.
    if (base::Error err = peer_->Serve("tovu.default.envelopestorage.retrieve.actor." + actor_, {answer})) {
      return err;
    }
    // `ctx` is null unless the test passes one, so these calls also cover a streamed method called
    // without a context.
    return api_->EnvelopeStorage->Retrieve(ctx, "actor", actor_, position_,
                                           got.Callback<api::EnvelopeFragmentAndPosition>());
  }

  std::unique_ptr<api::Client> api_;
  std::unique_ptr<testsupport::BusPeer> peer_;
  std::string actor_, emitter_;
  record::UUID envelope_;
  nrpc::Void void_;
  api::ActorProcessRequest process_req_, process_req2_;
  api::EnvelopePosition position_;
  api::EnvelopeFragmentAndPosition frag1_, frag2_;
  api::ProcessFilter filter_;
  api::EmitterEnvelopeStateList list1_, list2_;
  api::ClientGetActorsReply actors1_, actors2_;
  api::ActorProcessingState state1_, state2_;
};

TEST_F(ServiceStreamsTest, EveryStreamedMethodInProtobufEndsAtEOS) { RunStreams("protobuf"); }

TEST_F(ServiceStreamsTest, EveryStreamedMethodInJSONEndsAtEOS) {
  // Must come before RunStreams(), which does not touch the client's encoding itself.
  api_->SetEncoding("json");
  RunStreams("json");
}

TEST_F(ServiceStreamsTest, AnErrorRecordAfterRecordsIsReturnedAndTheCallStillCountsSuccess) {
  CallCounts before = Counts("EnvelopeStorage", "Retrieve");
  CollectedWithContexts got;
  nrpc::Error end;
  end.Type = nrpc::Error_Type::SERVER;
  end.Message = "disk gone";
  // The peer streams frag1_ and then ends with the SERVER error in place of a normal end of
  // stream.
  base::Error err = Retrieve(testsupport::Answer::Stream(std::vector{frag1_}).EndWith(end), got);
  ASSERT_TRUE(err);
  const nrpc::Error* rec = nrpc::AsRPCError(err);
  ASSERT_NE(rec, nullptr) << err.Message();
  EXPECT_EQ(rec->Type, nrpc::Error_Type::SERVER);
  EXPECT_EQ(err.Message(), "SERVER error: disk gone");
  ASSERT_EQ(got.records.size(), 1u);  // the record before the error was delivered
  EXPECT_EQ(got.records[0], Wire(frag1_));
  CallCounts after = Counts("EnvelopeStorage", "Retrieve");
  // A stream that began counts as a success and is timed, even though the caller gets an error
  // from its end.
  EXPECT_EQ(after.success, before.success + 1);
  EXPECT_EQ(after.observed, before.observed + 1);
}

TEST_F(ServiceStreamsTest, AnEOSWithTheWrongCountIsAnError) {
  CollectedWithContexts got;
  nrpc::Error end;
  end.Type = nrpc::Error_Type::EOS;
  // Two records are streamed but the end claims three, which is the mismatch the client must
  // report.
  end.MsgCount = 3;
  base::Error err = Retrieve(testsupport::Answer::Stream(std::vector{frag1_, frag2_}).EndWith(end), got);
  EXPECT_EQ(err, nrpc::ErrStreamInvalidMsgCount);
  // The count can be compared only once the end arrives, by which time both records have already
  // gone to the callback.
  EXPECT_EQ(got.records.size(), 2u);
}

TEST_F(ServiceStreamsTest, SilenceTimesOutAndTheCallStillCountsSuccess) {
  // Short enough to keep the test quick; the peer stays silent, so this timeout is what ends the
  // call.
  api_->SetTimeout(300ms);
  CallCounts before = Counts("EnvelopeStorage", "Retrieve");
  CollectedWithContexts got;
  auto start = std::chrono::steady_clock::now();
  base::Error err = Retrieve(testsupport::Answer::Silence(), got);
  EXPECT_EQ(err, nrpc::ErrTimeout);
  // The bound is 50 ms below the timeout to leave room for timer differences, while still showing
  // that the call really waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(got.records.empty());
  CallCounts after = Counts("EnvelopeStorage", "Retrieve");
  EXPECT_EQ(after.success, before.success + 1);
  EXPECT_EQ(after.observed, before.observed + 1);
  EXPECT_EQ(after.error, before.error);
}

TEST_F(ServiceStreamsTest, CancellingTheContextEndsTheCall) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // One record, then the stream stays open (a long interval before its end).
  ASSERT_FALSE(peer_->Serve("tovu.default.envelopestorage.retrieve.actor." + actor_,
                            {testsupport::Answer::Stream(std::vector{frag1_, frag2_}).Every(30s)}));
  // The callback cancels the context on the first record. With 30 s between messages, the second
  // record cannot be what ends the call, so exactly one delivery is expected.
  int calls = 0;
  base::Error err = api_->EnvelopeStorage->Retrieve(ctx, "actor", actor_, position_,
                                                    [&](const base::ContextPtr&, api::EnvelopeFragmentAndPosition) {
                                                      ++calls;
                                                      cancel();
                                                    });
  EXPECT_EQ(err, nrpc::ErrCallCanceled);
  EXPECT_EQ(calls, 1);
}

TEST_F(ServiceStreamsTest, AStreamThatCannotStartCountsErrorAndObservesNothing) {
  CallCounts before = Counts("Sentinel", "ListActors");
  // Closing the client's connection before the call makes the request itself fail, so no stream
  // ever begins.
  conn_->Close();
  int calls = 0;
  base::Error err =
      api_->Sentinel->ListActors(nullptr, [&](const base::ContextPtr&, api::ClientGetActorsReply) { ++calls; });
  EXPECT_EQ(err, nrpc::ErrConnectionClosed);
  EXPECT_EQ(calls, 0);
  CallCounts after = Counts("Sentinel", "ListActors");
  // The opposite of the tests above, where the stream began and then ended badly: here the error
  // counter rises, and neither a success nor a duration is recorded.
  EXPECT_EQ(after.error, before.error + 1);
  EXPECT_EQ(after.success, before.success);
  EXPECT_EQ(after.observed, before.observed);
}

}  // namespace
}  // namespace tovu::svctest
