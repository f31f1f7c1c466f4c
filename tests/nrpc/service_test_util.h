// Shared pieces of the service client tests: metric readers, records with
// content, the bus peer, and the check of a captured request against
// libprotobuf's reading of the schema.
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
