// Client: the control API aggregate: one client per control service over one
// connection, with the default encoding and call time-out they share.
//
//   auto control = control::NewClient(conn);   // all seven services filled
//   control->SetTimeout(10s);
//   auto accounts = control->Account->List(control::AccountListRequest{});
//
// An aggregate is made for one connection and replaced, never repaired, when
// the program reconnects; it holds the connection by a shared owner, so calls
// through an aggregate whose connection was closed fail with the
// closed-connection error.
//
// Thread safety: the setters write without a lock and are meant for a new
// aggregate before it is shared; after that any number of threads may use
// the aggregate and its clients at once.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "api/control/account_client.h"
#include "api/control/actor_client.h"
#include "api/control/envelope_client.h"
#include "api/control/logs_client.h"
#include "api/control/pipeline_client.h"
#include "api/control/pm_process_client.h"
#include "api/control/process_client.h"
#include "api/control/subjects.h"
#include "api/service_core.h"
#include "base/clock.h"
#include "nrpc/nats_conn.h"

namespace tovu::api::control {

class Client {
 public:
  explicit Client(nrpc::NatsConnPtr nc)
      : nc_(std::move(nc)),
        Account(std::make_unique<AccountClient>(nc_, pkgSubject_)),
        Actor(std::make_unique<ActorClient>(nc_, pkgSubject_)),
        Envelope(std::make_unique<EnvelopeClient>(nc_, pkgSubject_)),
        Pipeline(std::make_unique<PipelineClient>(nc_, pkgSubject_)),
        Logs(std::make_unique<LogsClient>(nc_, pkgSubject_)),
        PMProcess(std::make_unique<PMProcessClient>(nc_, pkgSubject_)),
        Process(std::make_unique<ProcessClient>(nc_, pkgSubject_)) {}

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sets the default encoding and the encoding of every service client. The
  // value is not checked (a call with an unknown one fails).
  void SetEncoding(const std::string& encoding) {
    defaultEncoding_ = encoding;
    ForEachSlot([&](ServiceClientBase& c) { c.SetEncoding(encoding); });
  }

  // Sets the default time-out and the time-out of every service client.
  void SetTimeout(base::Duration timeout) {
    defaultTimeout_ = timeout;
    ForEachSlot([&](ServiceClientBase& c) { c.Timeout = timeout; });
  }

  const nrpc::NatsConnPtr& nc() const { return nc_; }
  const std::string& defaultEncoding() const { return defaultEncoding_; }
  base::Duration defaultTimeout() const { return defaultTimeout_; }
  const std::string& pkgSubject() const { return pkgSubject_; }

 private:
  nrpc::NatsConnPtr nc_;
  std::string defaultEncoding_{kDefaultEncoding};
  base::Duration defaultTimeout_ = kDefaultTimeout;
  std::string pkgSubject_{kControlPkgSubject};

 public:
  // One client per control service, all filled when the aggregate is made.
  std::unique_ptr<AccountClient> Account;
  std::unique_ptr<ActorClient> Actor;
  std::unique_ptr<EnvelopeClient> Envelope;
  std::unique_ptr<PipelineClient> Pipeline;
  std::unique_ptr<LogsClient> Logs;
  std::unique_ptr<PMProcessClient> PMProcess;
  std::unique_ptr<ProcessClient> Process;

 private:
  template <class F>
  void ForEachSlot(F&& f) {
    ServiceClientBase* slots[] = {Account.get(), Actor.get(),     Envelope.get(), Pipeline.get(),
                                  Logs.get(),    PMProcess.get(), Process.get()};
    for (ServiceClientBase* c : slots) {
      if (c != nullptr) f(*c);
    }
  }
};

// A new aggregate over the connection: "protobuf", 5 s,
// "tovu.default.control", and the seven service clients.
inline std::unique_ptr<Client> NewClient(nrpc::NatsConnPtr nc) { return std::make_unique<Client>(std::move(nc)); }

}  // namespace tovu::api::control
