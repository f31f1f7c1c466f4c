/*
 * Turns one bus message into a served request and settles its outcome. Take builds the request,
 * reads method and encoding from the subject, decodes the payload, then installs the closure that
 * calls the server and the one that records metrics; Handler queues or runs what Take returns.
 * Errors found while taking the message apart are answered inside Take, which then returns null,
 * so a non-null result is a request still waiting to run.
 */
#include "api/actor_agent_handler.h"

#include <utility>

#include "api/rpc_metrics.h"
#include "base/clock.h"
#include "base/format.h"
#include "logger/standard_log.h"
#include "nrpc/encoding.h"
#include "nrpc/errors.h"
#include "nrpc/server.h"
#include "nrpc/subject_parse.h"

namespace tovu::api {

namespace {

constexpr std::string_view kProcessMethod = "process";

void CountRequest(std::string_view method, std::string_view encoding, std::string_view result) {
  serverRequestsForActorAgent().Inc({method, encoding, result});
}

void ObserveTime(std::string_view method, base::Duration elapsed) {
  serverHETForActorAgent().Observe({method}, DurationSeconds(elapsed));
}

}  // namespace

// The comparison is exact and case-sensitive. Because other text collapses into one value,
// subjects sent by clients can't create new metric series.
std::string_view ActorAgentMethodLabel(std::string_view method) {
  return method == kProcessMethod ? kProcessMethod : kUnknownLabelValue;
}

// A known encoding comes back as a view of the argument, so the result must not outlive the
// caller's string.
std::string_view ActorAgentEncodingLabel(std::string_view encoding) {
  if (encoding.empty() || encoding == nrpc::kProtobufEncoding || encoding == nrpc::kJSONEncoding) return encoding;
  return kUnknownLabelValue;
}

// A null context is replaced by the background one, which is how the factory below can pass null.
ActorAgentHandler::ActorAgentHandler(base::ContextPtr ctx, std::shared_ptr<nrpc::WorkerPool> workers,
                                     nrpc::NatsConnPtr nc, std::shared_ptr<ActorAgentServer> server)
    : ctx_(ctx != nullptr ? std::move(ctx) : base::Context::Background()),
      workers_(std::move(workers)),
      nc_(std::move(nc)),
      server_(std::move(server)) {}

std::shared_ptr<ActorAgentHandler> NewActorAgentConcurrentHandler(std::shared_ptr<nrpc::WorkerPool> workers,
                                                                  nrpc::NatsConnPtr nc,
                                                                  std::shared_ptr<ActorAgentServer> server) {
  return std::make_shared<ActorAgentHandler>(nullptr, std::move(workers), std::move(nc), std::move(server));
}

// In the pattern, * stands for exactly one token, the actor ID, and > for the one or more tokens
// after it: the method and a possible encoding suffix.
std::string ActorAgentHandler::Subject() const {
  return std::string(kPackageSubject) + "." + std::string(kServiceSubject) + ".*.>";
}

void ActorAgentHandler::SetEncodings(std::vector<std::string> encodings) { encodings_ = std::move(encodings); }

void ActorAgentHandler::Handler(const nrpc::Msg& msg) {
  std::shared_ptr<nrpc::ServedRequest> req = Take(msg);
  if (req == nullptr) return;
  if (workers_ != nullptr) {
    // The queue shares ownership of the request, so it outlives this call. A queuing error is only
    // logged here.
    if (base::Error qerr = workers_->QueueRequest(req)) {
      logger::StandardLogf("nrpc: Error queuing the request: %s", qerr);
    }
  } else {
    // Without a pool the call blocks the calling thread until Process has finished.
    req->RunAndReply();
  }
}

std::shared_ptr<nrpc::ServedRequest> ActorAgentHandler::Take(const nrpc::Msg& msg) {
  base::TimePoint arrival = base::Clock::now();
  // With a pool, requests descend from the pool's context and ctx_ is ignored.
  base::ContextPtr base_ctx = workers_ != nullptr ? workers_->Context() : ctx_;
  // A request whose reply subject is not literal is refused (and logged)
  // here, before anything is parsed, counted or queued.
  auto made = nrpc::ServedRequest::New(base_ctx, nc_, msg, arrival);
  if (!made) return nullptr;
  std::shared_ptr<nrpc::ServedRequest> req = std::move(*made);

  auto parsed = nrpc::ParseSubject(kPackageSubject, 0, kServiceSubject, 1, msg.subject);
  if (!parsed) {
    logger::StandardLogf("ActorAgentHanlder: ActorAgent subject parsing failed: %v", parsed.error());
    return nullptr;
  }
  const std::string method = parsed->method;
  req->SetMethod(method, parsed->tail);
  // Index 0 is valid because ParseSubject was asked for one service parameter and succeeded.
  req->SetServiceParam("actorID", parsed->service_params[0]);

  nrpc::Error failure;
  if (method == kProcessMethod) {
    auto tail = nrpc::ParseSubjectTail(0, parsed->tail);
    if (!tail) {
      logger::StandardLogf("ProcessHanlder: Process subject parsing failed: %v", tail.error());
      return nullptr;
    }
    req->SetEncoding(tail->encoding);
    auto in = std::make_shared<ActorProcessRequest>();
    base::Error err = nrpc::Decode(req->Encoding(), req->Payload(), in.get());
    if (!err) {
      req->SetStreamed(true);
      std::shared_ptr<ActorAgentServer> server = server_;
      // The request owns its handler: the handler refers back to it weakly.
      std::weak_ptr<nrpc::ServedRequest> weak = req;
      // The closure shares ownership of the server and the decoded input, since it may run on a
      // worker long after Take has returned.
      req->SetHandler([server, in, weak](const base::ContextPtr& ctx, nrpc::ServedRequest&)
                          -> base::Result<std::unique_ptr<record::Message>> {
        ActorProcessReplyFunc reply = [weak](const ActorProcessingState& state) {
          // If the request is already gone, the state is silently discarded.
          if (auto r = weak.lock()) r->SendStreamedReply(state);
        };
        if (base::Error perr = server->Process(ctx, *in, reply)) return base::Fail(perr);
        // Success yields no record, because the states were already sent through reply.
        return nullptr;
      });
      // The request arrives as an argument, so no owning capture is needed. A failed reply counts
      // twice: a successful Process whose reply failed adds both sendreply_fail and success.
      req->SetAfterReply([](nrpc::ServedRequest& r, bool success, bool reply_success) {
        std::string_view m = ActorAgentMethodLabel(r.MethodName());
        std::string_view e = ActorAgentEncodingLabel(r.Encoding());
        if (!reply_success) CountRequest(m, e, "sendreply_fail");
        CountRequest(m, e, success ? "success" : "handler_fail");
        ObserveTime(m, r.Elapsed());
      });
      return req;
    }
    logger::StandardLogf("ProcessHandler: Process request unmarshal failed: %v", err);
    failure.Type = nrpc::Error_Type::CLIENT;
    failure.Message = "bad request received: " + err.Message();
    CountRequest("Process", ActorAgentEncodingLabel(req->Encoding()), "unmarshal_fail");
  } else {
    logger::StandardLogf("ActorAgentHandler: unknown name %q", method);
    failure.Type = nrpc::Error_Type::CLIENT;
    failure.Message = "unknown name: " + method;
    CountRequest("ActorAgent", ActorAgentEncodingLabel(req->Encoding()), "name_fail");
  }

  // The tail of an unknown method is not read, so its request names no
  // encoding: its error reply goes out in the default one. The metrics keep
  // the request's own (empty) encoding.
  const std::string enc_label(ActorAgentEncodingLabel(req->Encoding()));
  // enc_label is copied beforehand because this call replaces the encoding it was derived from.
  if (req->Encoding().empty()) req->SetEncoding(std::string(nrpc::kProtobufEncoding));
  if (base::Error err = req->SendFinalReply(nullptr, nrpc::NewRPCError(failure))) {
    logger::StandardLogf("ActorAgentHandler: ActorAgent handler failed to publish the response: %s", err);
    // This count comes on top of the unmarshal_fail or name_fail recorded above.
    CountRequest(ActorAgentMethodLabel(method), enc_label, "handler_fail");
  }
  // Requests answered with an error are timed too; dropped ones returned earlier.
  ObserveTime(ActorAgentMethodLabel(method), req->Elapsed());
  return nullptr;
}

}  // namespace tovu::api
