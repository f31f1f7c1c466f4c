/*
 * Connects a client that has no certificate and carries out the registration exchange.
 * ConnectAnonymous yields the API client that Register can use with authenticated false; with
 * authenticated true the same exchange goes through Update under the known account ID. Register
 * builds its request from the options, checks the reply before it changes anything, and then
 * writes the ID, certificate material and actor list back into those options.
 */
#include "client/registration.h"

#include <map>

#include "base/format.h"
#include "client/account_name.h"
#include "client/certificates.h"
#include "tools/inbox_adapters.h"
#include "tools/pem.h"

namespace tovu {

nrpc::ConnectOptions AnonymousConnectOptions(const COptions& opts, std::string name, std::string user,
                                             nrpc::DisconnectHandler on_disconnected) {
  nrpc::ConnectOptions o = opts.ConnOptions;
  o.name = std::move(name);
  o.user = std::move(user);
  // The options are a copy that may hold a client certificate, so it is cleared here. The root CAs
  // are replaced by those of opts.TLS, not added to.
  o.cert_pem.clear();
  o.key_pem.clear();
  o.root_ca_pems.clear();
  for (const base::Bytes& der : opts.TLS.RootCAs) o.root_ca_pems.push_back(tools::EncodePEM("CERTIFICATE", der.view()));
  o.on_disconnected = std::move(on_disconnected);
  return o;
}

std::string AnonymousIdentity(const std::string& user) { return "anon-" + user; }

base::Result<AnonymousConnection> ConnectAnonymous(const COptions& opts, std::string name,
                                                   nrpc::DisconnectHandler on_disconnected, Logger& log) {
  log.Noticef("Anonymous connection");
  AnonymousConnection out;
  out.user = nrpc::NewUniqueID();
  // The user name is copied, not moved, because the reply-inbox identity below is built from it.
  auto conn = nrpc::Connect(AnonymousConnectOptions(opts, std::move(name), out.user, std::move(on_disconnected)));
  if (!conn) return base::Fail(conn.error());
  out.conn = std::move(*conn);
  auto adapter = tools::NewClientConn(out.conn, AnonymousIdentity(out.user));
  if (!adapter) {
    // The caller gets no connection on this path, so it is closed here.
    out.conn->Close();
    return base::Fail(adapter.error());
  }
  out.api = api::NewClient(std::move(*adapter));
  if (opts.NatsTimeout.count() != 0) out.api->SetTimeout(opts.NatsTimeout);
  return out;
}

base::Result<api::RegistrationRequest> BuildRegistrationRequest(const COptions& opts, bool authenticated) {
  api::RegistrationRequest req;
  if (!authenticated) {
    if (base::Error err = CheckAccountName(opts.Name)) return base::Fail(err);
    if (opts.TLS.CSR.empty()) return base::Fail(base::Error::New("No certificate signing request to send"));
    req.Name = opts.Name;
    req.Type = opts.Type;
    req.CSR = tools::EncodePEM("CERTIFICATE REQUEST", opts.TLS.CSR.view());
  }
  req.ActorList.reserve(opts.ActorList.size());
  for (const ActorOptions& a : opts.ActorList) req.ActorList.push_back(a.Actor);
  return req;
}

std::vector<ActorOptions> MergeRegisteredActors(const std::vector<ActorOptions>& configured,
                                                const std::vector<api::Actor>& reply) {
  std::map<std::string, const ActorOptions*, std::less<>> by_name;
  // The map points into configured, which must stay unchanged until the loop below has copied from
  // it. Take configured a, b and a second a, and a reply of c, a: the result is c with empty
  // options, then a with the second a's options.
  for (const ActorOptions& a : configured) by_name[a.Actor.Name] = &a;  // the later one wins
  std::vector<ActorOptions> out;
  out.reserve(reply.size());
  for (const api::Actor& actor : reply) {
    auto it = by_name.find(actor.Name);
    ActorOptions a = it != by_name.end() ? *it->second : ActorOptions{};
    a.Actor = actor;
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<api::Registration_Status> Register(COptions& opts, const api::Client& api, bool authenticated,
                                                Logger& log) {
  auto req = BuildRegistrationRequest(opts, authenticated);
  if (!req) return base::Fail(req.error());
  if (!api.SvcRegistration) return base::Fail(base::Error::New("No registration service client"));
  auto reply = authenticated ? api.SvcRegistration->Update(opts.ID.String(), *req) : api.SvcRegistration->Register(*req);
  if (!reply) return base::Fail(reply.error());

  auto material = CheckReplyMaterial(opts.TLS, reply->SignedCertificate, reply->ServerCA);
  if (!material) return base::Fail(material.error());
  // An ID that is already set is kept, even when the reply carries another one.
  if (opts.ID.IsZero() && !reply->ID.IsZero()) opts.ID = reply->ID;
  if (base::Error err = StoreReplyMaterial(opts.TLS, *material, log)) return base::Fail(err);
  // The merge reads the old list by reference and builds a separate one, so the old list is
  // replaced only once the new one is complete.
  opts.ActorList = MergeRegisteredActors(opts.ActorList, reply->ActorList);
  return reply->RegistrationStatus;
}

}  // namespace tovu
