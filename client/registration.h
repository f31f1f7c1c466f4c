// Registration of an account with the bus: the anonymous connection that a
// client without a certificate uses, and the registration exchange that
// sends the account's signing request and configured actors and keeps what
// the reply gives back (the account ID, the signed certificate and the
// server CA, the account's actor list).
//
//   auto anon = ConnectAnonymous(opts, conn_name, nullptr, log);   // "Anonymous connection"
//   CreateIdentity(opts.TLS, false, hosts, "tovu", "tovuctl", false);
//   auto status = Register(opts, *anon->api, /*authenticated=*/false, log);
//
// The anonymous connection trusts tls.rootca for the server certificate
// when it is configured. The NATS client always loads the system's trust
// store as well, so the system roots are trusted beside it; without
// tls.rootca they alone are.
//
// Thread safety: no lock. Register changes the options it is given and runs
// on the one task that registers, while no actor service runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/control/client.h"
#include "api/tovu.rec.h"
#include "base/result.h"
#include "client/actor_options.h"
#include "client/coptions.h"
#include "client/logger.h"
#include "nrpc/nats_conn.h"

namespace tovu {

// The connection options of anonymous mode: opts.ConnOptions with the
// connection name `name`, the user name `user`, no client certificate, the
// disconnection handler `on_disconnected` (may be empty), and every root CA
// of opts.TLS trusted for the server.
nrpc::ConnectOptions AnonymousConnectOptions(const COptions& opts, std::string name, std::string user,
                                             nrpc::DisconnectHandler on_disconnected);

// The reply-inbox identity of an anonymous connection made under `user`:
// its replies come to "_INBOX.anon-<user>.in." and an identifier.
std::string AnonymousIdentity(const std::string& user);

// The two aggregates of one connection, each over its own reply-inbox
// adapter.
struct Aggregates {
  std::shared_ptr<api::Client> api;
  std::shared_ptr<api::control::Client> control;
};

// The API and control aggregates over `conn`, replies under
// "_INBOX.<identity>.in.", with `timeout` as their call time-out when it is
// not zero (else their own 5 s). Fails with the adapter's error for an
// identity that cannot stand in a subject.
base::Result<Aggregates> NewAggregates(const nrpc::NatsConnPtr& conn, const std::string& identity,
                                       base::Duration timeout);

struct AnonymousConnection {
  nrpc::NatsConnPtr conn;                        // the plain connection
  std::string user;                              // its random user name (22 letters and digits)
  std::shared_ptr<api::Client> api;              // the API aggregate, over a reply-inbox adapter
  std::shared_ptr<api::control::Client> control;  // the control aggregate, over another one
};

// Logs the notice "Anonymous connection", then connects with
// AnonymousConnectOptions under a fresh unique user name and builds the
// aggregates (NewAggregates) for AnonymousIdentity(user) with
// opts.NatsTimeout. The NATS client's connection failure is returned as it
// is.
base::Result<AnonymousConnection> ConnectAnonymous(const COptions& opts, std::string name,
                                                   nrpc::DisconnectHandler on_disconnected, Logger& log);

// The registration request. Authenticated (the connection presented a
// certificate): only the actor list. Otherwise also the account name, which
// must pass CheckAccountName, the account type, and the stored signing
// request as one "CERTIFICATE REQUEST" PEM block; without a stored request
// it fails with "No certificate signing request to send". The actor list is
// the bus Actor record of every configured actor, in list order.
base::Result<api::RegistrationRequest> BuildRegistrationRequest(const COptions& opts, bool authenticated);

// The actor list after a registration: for each actor of the reply, in the
// reply's order, the configured options of that name (of two with the same
// name the later one; empty options when none) with the reply's record as
// their bus Actor. Configured actors absent from the reply are dropped.
std::vector<ActorOptions> MergeRegisteredActors(const std::vector<ActorOptions>& configured,
                                                const std::vector<api::Actor>& reply);

// Sends the registration request (BuildRegistrationRequest) through the
// aggregate's registration client: Update under the account ID (opts.ID in
// its text form) when authenticated, Register otherwise. Then, from the
// reply, whatever its status:
//   1. checks its certificate and CA (CheckReplyMaterial); a reply that fails
//      the checks changes nothing and its error is returned;
//   2. adopts the reply's account ID when opts.ID is zero and the reply's is
//      not;
//   3. stores the certificate and the CA (StoreReplyMaterial, which logs the
//      CA's fingerprint);
//   4. replaces opts.ActorList by MergeRegisteredActors.
// Returns the reply's status, whatever value it has; a request, call or
// write-back failure is returned instead (what was stored before a
// write-back failure stays stored).
base::Result<api::Registration_Status> Register(COptions& opts, const api::Client& api, bool authenticated,
                                                Logger& log);

}  // namespace tovu
