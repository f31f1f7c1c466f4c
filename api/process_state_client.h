// ProcessStateClient: the client of the bus's process-state service: the
// state of an emitted envelope's process, its acknowledgement, the list of
// an emitter's processes, and the envelope-state events.
//
//   ProcessStateClient ps(conn);
//   auto states = ps.EnvelopeStatesSubscribeChan(emitter_id, envelope_id);
//   auto state = ps.GetEnvelopeState(emitter_id, req);
//
// Thread safety: see service_core.h.
#pragma once

#include <string>
#include <string_view>

#include "api/service_core.h"
#include "api/tovu.rec.h"

namespace tovu::api {

// The synchronous subscription to EnvelopeStates events.
using ProcessStateEnvelopeStatesSubscription = EventSubscription<EmitterEnvelopeState>;

// Each public method only builds a subject and hands it to a calling pattern of the base class. An
// ID that MethodSubject refuses travels on as a failed Result, so the pattern returns that error
// and nothing is sent.
class ProcessStateClient : public ServiceClientBase {
 public:
  // The metrics name must match an entry of kBusServices exactly; for another name BusRpcMetrics
  // gives nullptr and the calls go unrecorded without an error.
  explicit ProcessStateClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kBusPkgSubject),
                              std::string subject = "processstate")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), BusRpcMetrics("ProcessState")) {}

  // ---- EnvelopeStates events:
  // tovu.default.processstate.envelopestates.<emitterID>.<envelopeID>

  base::Result<std::string> EnvelopeStatesSubject(std::string_view emitterID, std::string_view envelopeID) const {
    // With IDs E1 and V1 and the encoding "json" this gives
    // tovu.default.processstate.envelopestates.E1.V1.json; under "protobuf" the last token is
    // absent.
    return EventSubject(EnvelopeStatesBase(emitterID, envelopeID), Encoding());
  }
  base::Result<ProcessStateEnvelopeStatesSubscription> EnvelopeStatesSubscribeSync(std::string_view emitterID,
                                                                                   std::string_view envelopeID) const {
    // One reading of the encoding serves both the subject and the decoding, so a later SetEncoding
    // does not touch this subscription.
    return SubscribeSyncFor<EmitterEnvelopeState>(EnvelopeStatesBase(emitterID, envelopeID));
  }
  base::Result<nrpc::SubscriptionPtr> EnvelopeStatesSubscribe(std::string_view emitterID, std::string_view envelopeID,
                                                              EventHandler<EmitterEnvelopeState> handler) const {
    // The subject keeps the encoding token of this moment while decoding follows later changes, so
    // set the encoding before subscribing.
    return SubscribeFor<EmitterEnvelopeState>(EnvelopeStatesBase(emitterID, envelopeID),
                                              "ProcessStateClient.EnvelopeStatesSubscribe", std::move(handler));
  }
  base::Result<EventChan<EmitterEnvelopeState>> EnvelopeStatesSubscribeChan(std::string_view emitterID,
                                                                            std::string_view envelopeID) const {
    // An event waiting for a reader rechecks every 100 ms whether the subscription has ended.
    return SubscribeChanFor<EmitterEnvelopeState>(EnvelopeStatesBase(emitterID, envelopeID),
                                                  "ProcessStateClient.EnvelopeStatesSubscribe");
  }

  // tovu.default.processstate.getenvelopestate.<emitterID>
  base::Result<EmitterEnvelopeState> GetEnvelopeState(std::string_view emitterID,
                                                      const GetEnvelopeStateRequest& req) const {
    // The completion time is observed only when the call succeeds; a failure is just counted, as
    // "call_fail".
    return CallFor<EmitterEnvelopeState>("GetEnvelopeState",
                                         MethodSubject({nrpc::Fixed("getenvelopestate"), nrpc::Param(emitterID)}), req);
  }

  // tovu.default.processstate.ackresult.<emitterID>
  base::Error AckResult(std::string_view emitterID, const AckResultRequest& req) const {
    // Waits for the empty reply, so a missing answer comes back as an error.
    return CallVoid("AckResult", MethodSubject({nrpc::Fixed("ackresult"), nrpc::Param(emitterID)}), req);
  }

  // tovu.default.processstate.list.<emitterID>, streamed.
  base::Error List(base::ContextPtr ctx, std::string_view emitterID, const ProcessFilter& req,
                   const StreamCallback<EmitterEnvelopeStateList>& cb) const {
    // Timeout limits the gap between messages, not the whole stream: at 5 s, a record every 4 s
    // keeps it going.
    return StreamFor<EmitterEnvelopeStateList>(std::move(ctx), "List",
                                               MethodSubject({nrpc::Fixed("list"), nrpc::Param(emitterID)}), req, cb);
  }

 private:
  // Leaves out the encoding token, which EventSubject adds.
  base::Result<std::string> EnvelopeStatesBase(std::string_view emitterID, std::string_view envelopeID) const {
    return MethodSubject({nrpc::Fixed("envelopestates"), nrpc::Param(emitterID), nrpc::Param(envelopeID)});
  }
};

}  // namespace tovu::api
