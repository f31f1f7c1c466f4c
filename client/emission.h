// Emission: one envelope sent by an emitter actor on its own initiative.
//
//   auto em = actor->CustomEmission(ctx, env, /*request=*/true);
//   if (base::Error err = em->Wait()) ...          // the send's result
//   if (base::Error err = em->WaitCompletion()) ... // the process it triggered
//   auto response = em->GetResponse();             // its response envelope
//
// A task of the emission runs the send pump over the envelope (786432 bytes
// and DefaultMaxChunksByFragment items per fragment, flushed after
// EnvelopeSenderDefaultDelay) to the actor's output "default" or "request".
// WaitCompletion follows the envelope's process through the bus's
// process-state service: it subscribes to the envelope's state events before
// asking for the current state, so no state published in between is lost,
// and returns at DONE, or at ERROR with ErrProcessFailed.
//
// The emission's context derives from the caller's; Close cancels it and
// waits for the send task. Dropping an emission without Close only waits for
// its send task (which ends with the caller's context): the response
// envelope of Request keeps arriving under the emission's context.
//
// Thread safety: Wait, WaitCompletion and GetResponse are meant for one task,
// in that order; Close may be called from any task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/tovu.rec.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "envelope/envelope.h"

namespace tovu {

class Actor;

// The fragment byte limit of emissions.
inline constexpr int64_t kEmissionMaxSize = 786432;

// The error of a process that ended in ERROR: "Process failed: " and the
// texts of its error messages joined with "; ".
class ErrProcessFailed final : public base::ErrorObject {
 public:
  explicit ErrProcessFailed(std::vector<api::LogMessage> errors);
  std::string Message() const override { return msg_; }
  const std::vector<api::LogMessage>& Errors() const { return errors_; }

 private:
  std::string msg_;
  std::vector<api::LogMessage> errors_;
};

base::Error NewErrProcessFailed(std::vector<api::LogMessage> errors);

class Emission {
  struct Private {};

 public:
  Emission(Private, const base::ContextPtr& ctx, Actor* actor, envelope::EnvelopePtr env, bool request);
  ~Emission();
  Emission(const Emission&) = delete;
  Emission& operator=(const Emission&) = delete;

  // Makes the emission and starts its send task; never fails.
  static std::shared_ptr<Emission> New(const base::ContextPtr& ctx, Actor* actor, envelope::EnvelopePtr env,
                                       bool request);

  // The send's result, or the context's error (the envelope is then closed
  // with it); no error once taken.
  base::Error Wait();
  // Waits for the end of the triggered process.
  base::Error WaitCompletion();
  // The response envelope of the ended process, arriving as it is read.
  base::Result<envelope::EnvelopePtr> GetResponse();
  // Cancels the emission's context and waits for the send task.
  void Close();

  const std::string& Output() const { return output_; }
  // The final state seen by WaitCompletion.
  const std::optional<api::EmitterEnvelopeState>& FinalState() const { return final_state_; }

 private:
  base::Error Settle(const api::EmitterEnvelopeState& state, bool* ended);

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  Actor* const actor_;
  const envelope::EnvelopePtr envelope_;
  const std::string output_;
  const base::Chan<base::Error> result_{1};
  std::optional<api::EmitterEnvelopeState> final_state_;
  base::Task send_;
};

}  // namespace tovu
