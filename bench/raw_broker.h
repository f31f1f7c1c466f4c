// The broker's "Output" method played over raw libnats for the benchmarks
// that send envelopes, and the raw baseline that sends the same requests.
//
//   RawBroker broker;
//   broker.Serve(env);   // env: a started BenchEnv
//   ... an output is sent ...
//   std::vector<base::Bytes> reqs = broker.TakeRequests();
//   RequestEach(raw, "bench.broker", reqs);   // the same bytes, raw
//   RunRawRequests(st, raw, broker, reqs, "run BM_SendOurs first");   // as a benchmark's loop
//
// Serve subscribes the environment's raw responder to the broker's "Output"
// requests of every client and to "bench.broker", the subject of the raw
// baseline. ServeBroker decodes each request (sharing one copy of it) and
// answers RECEIVING for a fragment that is not the last, ACCEPTED for the
// last one and for a close request; the broker keeps the requests of the
// current output.
//
// Thread safety: ServeBroker runs on the subscription's delivery thread;
// TakeRequests may be called from any thread.
#pragma once

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/tovu.rec.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"
#include "bench_env.h"

namespace tovu::bench {

struct RawBroker {
  base::Bytes receiving;
  base::Bytes accepted;
  std::mutex mu;
  std::vector<base::Bytes> requests;  // guarded by mu

  // Encodes the two acknowledgements.
  base::Error MakeAcks() {
    api::EnvelopeAck ack;
    ack.Status = api::EnvelopeAck_ReceptionStatus::RECEIVING;
    auto r = ack.Marshal();
    if (!r) return r.error();
    receiving = *r;
    ack.Status = api::EnvelopeAck_ReceptionStatus::ACCEPTED;
    auto a = ack.Marshal();
    if (!a) return a.error();
    accepted = *a;
    return nullptr;
  }

  // Makes the acknowledgements and subscribes env's raw responder.
  base::Error Serve(BenchEnv& env);

  std::vector<base::Bytes> TakeRequests() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(requests, {});
  }
};

inline void ServeBroker(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
  auto* b = static_cast<RawBroker*>(closure);
  api::OutputRequest req;
  base::Bytes data = base::Bytes::Copy(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
  bool last = true;
  if (!req.UnmarshalShared(data)) last = req.Close || (req.Envelope && req.Envelope->Last);
  {
    std::lock_guard<std::mutex> lock(b->mu);
    b->requests.push_back(std::move(data));
  }
  const base::Bytes& ack = last ? b->accepted : b->receiving;
  natsConnection_Publish(nc, natsMsg_GetReply(m), ack.data(), static_cast<int>(ack.size()));
  natsMsg_Destroy(m);
}

inline base::Error RawBroker::Serve(BenchEnv& env) {
  if (base::Error err = MakeAcks()) return err;
  if (base::Error err = env.Subscribe("bench.broker", ServeBroker, this)) return err;
  return env.Subscribe("tovu.default.broker.*.output", ServeBroker, this);
}

inline int64_t TotalSize(const std::vector<base::Bytes>& reqs) {
  int64_t n = 0;
  for (const base::Bytes& r : reqs) n += static_cast<int64_t>(r.size());
  return n;
}

// natsConnection_Request of each request on `subject`, one after the other,
// each reply awaited (at most 5 s) before the next is sent.
inline base::Error RequestEach(natsConnection* nc, const char* subject, const std::vector<base::Bytes>& reqs) {
  for (const base::Bytes& r : reqs) {
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, nc, subject, r.data(), static_cast<int>(r.size()), 5000);
    if (s != NATS_OK) return base::Errorf("raw request: %s", natsStatus_GetText(s));
    natsMsg_Destroy(reply);
  }
  return nullptr;
}

// The floor of requests whose replies come to subjects of their own, as ours
// do: each request's reply subject is a fresh inbox subscribed synchronously
// and limited to one message, one request ahead (subscribed while the
// previous request's reply travels), so that the connection carries the
// same lines as ours in the same order: the request, then SUB and UNSUB of
// the next reply subject, then the reply. The subscription made ahead is kept
// for the next call.
struct FreshInboxes {
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;  // subscribed for the next request
  natsInbox* inbox = nullptr;

  FreshInboxes() = default;
  FreshInboxes(const FreshInboxes&) = delete;
  FreshInboxes& operator=(const FreshInboxes&) = delete;
  ~FreshInboxes() { Drop(); }

  void Drop() {
    natsSubscription_Destroy(sub);
    natsInbox_Destroy(inbox);
    sub = nullptr;
    inbox = nullptr;
  }

  natsStatus Prepare() {
    natsStatus s = natsInbox_Create(&inbox);
    if (s == NATS_OK) s = natsConnection_SubscribeSync(&sub, nc, inbox);
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, 8, -1);
    if (s == NATS_OK) s = natsSubscription_AutoUnsubscribe(sub, 1);
    return s;
  }

  // Each request of `reqs` on `subject`, one after the other, each reply
  // awaited (at most 5 s) before the next is sent.
  base::Error RequestEach(natsConnection* conn, const char* subject, const std::vector<base::Bytes>& reqs) {
    nc = conn;
    for (const base::Bytes& r : reqs) {
      natsStatus s = sub == nullptr ? Prepare() : NATS_OK;
      natsSubscription* mine = std::exchange(sub, nullptr);
      natsInbox* reply_to = std::exchange(inbox, nullptr);
      if (s == NATS_OK) s = natsConnection_PublishRequest(nc, subject, reply_to, r.data(), static_cast<int>(r.size()));
      if (s == NATS_OK) s = Prepare();
      natsMsg* reply = nullptr;
      if (s == NATS_OK) s = natsSubscription_NextMsg(&reply, mine, 5000);
      natsMsg_Destroy(reply);
      natsSubscription_Destroy(mine);
      natsInbox_Destroy(reply_to);
      if (s != NATS_OK) {
        Drop();
        return base::Errorf("raw request on a fresh inbox: %s", natsStatus_GetText(s));
      }
    }
    return nullptr;
  }
};

// The fragments of one output and their bytes per iteration as the run's
// counters.
inline void CountRequests(benchmark::State& st, const std::vector<base::Bytes>& reqs) {
  st.counters["fragments"] = static_cast<double>(reqs.size());
  st.SetBytesProcessed(st.iterations() * TotalSize(reqs));
}

// The loop of a baseline: each iteration sends every request of `reqs` with
// send(reqs) (requests on "bench.broker", whose broker then forgets them).
// Fails the run with `missing` when there are no requests to send.
template <class Send>
void RunRequests(benchmark::State& st, RawBroker& broker, const std::vector<base::Bytes>& reqs, const char* missing,
                 Send send) {
  if (reqs.empty()) {
    st.SkipWithError(missing);
    return;
  }
  std::string failure;
  for (auto _ : st) {
    if (base::Error err = send(reqs)) {
      failure = err.Message();
      st.SkipWithError(failure.c_str());
      return;
    }
    broker.TakeRequests();
  }
  CountRequests(st, reqs);
}

// The raw baseline: natsConnection_Request of each request.
inline void RunRawRequests(benchmark::State& st, natsConnection* raw, RawBroker& broker,
                           const std::vector<base::Bytes>& reqs, const char* missing) {
  RunRequests(st, broker, reqs, missing,
              [raw](const std::vector<base::Bytes>& r) { return RequestEach(raw, "bench.broker", r); });
}

// The floor: each request answered on a fresh inbox of its own.
inline void RunFloorRequests(benchmark::State& st, natsConnection* raw, RawBroker& broker,
                             const std::vector<base::Bytes>& reqs, const char* missing) {
  FreshInboxes inboxes;
  RunRequests(st, broker, reqs, missing,
              [&](const std::vector<base::Bytes>& r) { return inboxes.RequestEach(raw, "bench.broker", r); });
}

}  // namespace tovu::bench
