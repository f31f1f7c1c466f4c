// Shared pieces of the service client tests: metric readers, records with
// content, the bus peer, the check of a captured request against
// libprotobuf's reading of the schema, and the tables of methods to call.
//
// Thread safety: for the test thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/message.h"
#include "api/rpc_metrics.h"
#include "api/tovu.rec.h"
#include "record/uuid.h"
#include "base/bytes.h"
#include "base/chan.h"
#include "base/context.h"
#include "nrpc/encoding.h"
#include "nrpc/nats_conn.h"
#include "nrpc/nrpc.rec.h"
#include "rpc_test_env.h"
#include "support/bus_peer.h"

namespace tovu::svctest {

using namespace std::chrono_literals;

// The error of a result; none for a value.
template <class T>
base::Error ErrOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

inline base::Bytes MustEncode(std::string_view encoding, const record::Message& m) {
  auto b = nrpc::Encode(encoding, m);
  EXPECT_TRUE(b) << b.error().Message();
  return b ? *b : base::Bytes();
}

inline std::string Wire(const record::Message& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b) << b.error().Message();
  return b ? b->ToString() : std::string();
}

// The binary form of a call's reply ("" for Void), or its error.
template <class T>
base::Result<std::string> WireOf(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return Wire(*r);
}
inline base::Result<std::string> WireOf(const base::Error& err) {
  if (err) return base::Fail(err);
  return std::string();
}

inline record::UUID NewID() {
  auto id = record::UUIDV4();
  EXPECT_TRUE(id);
  return id ? *id : record::UUID();
}

// The client-side metric series of one service.
struct CallCounts {
  double success = 0, call_fail = 0, error = 0;
  uint64_t observed = 0;
};
inline CallCounts Counts(std::string_view service, std::string_view method, std::string_view encoding = "protobuf") {
  const api::RpcMetricVectors* v = api::BusRpcMetrics(service);
  EXPECT_NE(v, nullptr) << service;
  CallCounts c;
  if (v == nullptr) return c;
  c.success = v->clientCalls->Value({method, encoding, "success"}).value_or(0);
  c.call_fail = v->clientCalls->Value({method, encoding, "call_fail"}).value_or(0);
  c.error = v->clientCalls->Value({method, encoding, "error"}).value_or(0);
  c.observed = v->clientRCT->Count({method}).value_or(0);
  return c;
}

// Expects libprotobuf to read the payload as the same record as `want`: its
// type and every field.
inline void ExpectSameRecord(const base::Bytes& payload, const record::Message& want) {
  std::string diff;
  EXPECT_TRUE(testsupport::SameAsOurs(want, payload.view(), &diff)) << want.FullName() << ": " << diff;
}

// A bus peer on the test's server.
inline std::unique_ptr<testsupport::BusPeer> MustConnectPeer(const testsupport::NatsServer& server,
                                                             const testsupport::TestCerts& certs) {
  auto peer = testsupport::BusPeer::Connect(testsupport::PeerOptions(server, certs));
  EXPECT_TRUE(peer) << peer.error().Message();
  return peer ? std::move(*peer) : nullptr;
}

// ---- Tables of methods ------------------------------------------------------

// One request/reply method: what it must send and what the peer answers.
struct UnaryCase {
  std::string method;              // schema name: the metric label
  std::string service;             // metric service
  std::string subject;             // expected, without the encoding token
  const record::Message* request;  // expected request
  const record::Message* reply;    // the peer's answer; nullptr for Void
  testsupport::Answer answer;      // the same, for the peer
  // Makes the call; the reply received, in its binary form ("" for Void).
  std::function<base::Result<std::string>()> call;
};

// One streamed method: what it must send, what the peer streams back, and
// the call, which hands the records to a `Collector`.
template <class Collector>
struct StreamCase {
  std::string method;
  std::string service;
  std::string subject;
  const record::Message* request;
  std::vector<const record::Message*> replies;
  testsupport::Answer answer;  // the same replies, for the peer
  std::function<base::Error(const base::ContextPtr&, Collector&)> call;
};

// ---- Records with content ---------------------------------------------------

inline api::ProcessingContext Context(const record::UUID& process, std::string node) {
  api::ProcessingContext c;
  c.ProcessID = process;
  c.NodeID = std::move(node);
  return c;
}

inline api::LogMessage LogLine(std::string text, api::LogLevel level = api::LogLevel::WARNING) {
  api::LogMessage m;
  m.Level = level;
  m.Text = std::move(text);
  return m;
}

inline api::Actor ActorRec(std::string name, api::Actor_Kind kind = api::Actor_Kind::WORKER) {
  api::Actor a;
  a.ID = NewID();
  a.Name = std::move(name);
  a.Kind = kind;
  a.Roles = {"r1"};
  return a;
}

inline api::Envelope Fragment(std::string type, std::string item) {
  api::Envelope e;
  e.ID = NewID();
  api::Event ev;
  ev.ID = NewID();
  ev.Type = std::move(type);
  ev.ItemCount = 1;
  ev.Items = {base::Bytes::FromString(item)};
  e.EventIDs = {ev.ID};
  e.Events = {ev};
  e.Last = true;
  return e;
}

}  // namespace tovu::svctest
