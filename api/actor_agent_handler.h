// The serving side of the actor-agent service: the bus asks an actor to
// process its inputs with a streamed `Process` request on
// "tovu.default.actoragent.<actor ID>.process" (".json" appended for JSON).
//
//   auto pool = nrpc::WorkerPool::New(base::Context::Background(), 1, 0, 1s);
//   if (!pool) return pool.error();
//   auto handler = api::NewActorAgentConcurrentHandler(*pool, conn, server);
//   conn->QueueSubscribe("tovu.default.actoragent." + id + ".>", id,
//                        [handler](nrpc::Msg m) { handler->Handler(std::move(m)); });
//
// The actor runtime lets the pool receive instead (WorkerPool::Serve, with
// a synchronous queue subscription and Take), so that a request that finds
// the worker idle runs on the thread that received it.
//
// Handler() takes one message apart: a request whose reply subject is not a
// literal subject, or whose subject does not parse, is logged and dropped
// (no reply, no metric); an unknown method or an undecodable payload is
// answered with a CLIENT error record at once; a valid request is queued to
// the worker pool, whose worker calls the server's Process with the stream
// context and a reply function that publishes each ActorProcessingState as
// one streamed reply. The serving side then ends the stream with EOS or the
// error record. Requests are counted and timed in the ActorAgent vectors of
// api/rpc_metrics.h; a method name or encoding taken from the subject that
// the service does not know is recorded as kUnknownLabelValue.
//
// Thread safety: Handler runs on the delivery thread of the subscription,
// Take on the pool's receiving thread; neither waits for the worker (a full
// pool answers "too many pending requests" itself). The handler keeps no
// state between messages; Handler and Take may run on several threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/tovu.rec.h"
#include "base/context.h"
#include "base/error.h"
#include "nrpc/nats_conn.h"
#include "nrpc/worker_pool.h"

namespace tovu::api {

// Publishes one streamed reply of the request being processed. It may be
// called from any thread while Process runs; a failure to publish cancels
// the context given to Process.
using ActorProcessReplyFunc = std::function<void(const ActorProcessingState&)>;

// What processes the requests (the actor runtime's implementation).
class ActorAgentServer {
 public:
  virtual ~ActorAgentServer() = default;
  // Processes one request; `ctx` ends when the caller cancels, stops
  // sending heartbeats, or a reply cannot be published. An error is sent to
  // the caller as the stream's error record (an nrpc::Error record as it is,
  // any other error as a CLIENT record with its text).
  virtual base::Error Process(const base::ContextPtr& ctx, const ActorProcessRequest& req,
                              const ActorProcessReplyFunc& reply) = 0;
};

class ActorAgentHandler {
 public:
  // The package and service subjects of the actor-agent service.
  static constexpr std::string_view kPackageSubject = "tovu.default";
  static constexpr std::string_view kServiceSubject = "actoragent";

  ActorAgentHandler(base::ContextPtr ctx, std::shared_ptr<nrpc::WorkerPool> workers, nrpc::NatsConnPtr nc,
                    std::shared_ptr<ActorAgentServer> server);

  // "tovu.default.actoragent.*.>": the requests of every actor.
  std::string Subject() const;

  // Stores the list (it is not consulted).
  void SetEncodings(std::vector<std::string> encodings);

  // Serves one arriving message: Take, then the request it made is queued
  // to the pool (run on the spot without one).
  void Handler(const nrpc::Msg& msg);

  // Takes one arriving message apart as Handler does, up to the queuing:
  // the request ready to be queued, or null when the message was answered
  // (an error record) or dropped. For a pool that receives itself:
  //   pool->Serve(sub, [handler](const nrpc::Msg& m) { return handler->Take(m); });
  std::shared_ptr<nrpc::ServedRequest> Take(const nrpc::Msg& msg);

 private:
  const base::ContextPtr ctx_;  // the base context when there is no pool
  const std::shared_ptr<nrpc::WorkerPool> workers_;
  const nrpc::NatsConnPtr nc_;
  const std::shared_ptr<ActorAgentServer> server_;
  std::vector<std::string> encodings_;
};

// A handler whose requests run on `workers` (without a pool they would run
// on the subscription's delivery thread, with the background context).
std::shared_ptr<ActorAgentHandler> NewActorAgentConcurrentHandler(std::shared_ptr<nrpc::WorkerPool> workers,
                                                                  nrpc::NatsConnPtr nc,
                                                                  std::shared_ptr<ActorAgentServer> server);

// The metric label of a method name or an encoding taken from a served
// request's subject: itself when the service knows it, else
// kUnknownLabelValue. The empty encoding (not read yet) is kept.
std::string_view ActorAgentMethodLabel(std::string_view method);
std::string_view ActorAgentEncodingLabel(std::string_view encoding);

}  // namespace tovu::api
