// The administration calls of Client (declared in client/client.h): each
// takes the control aggregate once, at its start, and makes its one control
// call through it; what the services leave to the caller (finding one record
// by a text, fixed status values, a pipeline that is not valid as an error,
// streamed replies collected or handed to a callback) is done here.
#include <utility>

#include "base/format.h"
#include "client/client.h"
#include "client/errors.h"
#include "tools/csr.h"

namespace tovu {

namespace {

using ControlPtr = std::shared_ptr<api::control::Client>;

// Wraps a list in the request type that the create, delete, query and update calls share. Taking
// the list by value lets callers move theirs in.
api::control::ActorRequest ActorsRequest(std::vector<api::Actor> actors) {
  api::control::ActorRequest req;
  req.ActorList = std::move(actors);
  return req;
}

// The one-actor update of accept and reject.
base::Result<api::Actor> SetActorStatus(const ControlPtr& control, const record::UUID& id, api::Actor_Status status) {
  // Only the ID and the new status are filled in; the other fields keep their initial values.
  api::Actor actor;
  actor.ID = id;
  actor.Status = status;
  auto reply = control->Actor->Update(ActorsRequest({actor}));
  if (!reply) return base::Fail(reply.error());
  // The reply is searched for the requested ID instead of taking its first entry, so a reply
  // without that actor ends as ErrNotFound and not as some other actor's record.
  for (api::Actor& a : reply->ActorList) {
    if (a.ID == id) return std::move(a);
  }
  return base::Fail(ErrNotFound);
}

// The reply is the account itself, so it is returned as it comes, error included, without the
// search that SetActorStatus needs.
base::Result<api::Account> SetAccountStatus(const ControlPtr& control, const record::UUID& id,
                                            api::Account_Status status, base::Time expire) {
  api::control::AccountUpdateRequest req;
  req.Account.ID = id;
  req.Account.Status = status;
  req.Expire = expire;
  return control->Account->Update(req);
}

api::control::AccountIDRequest AccountID(const record::UUID& id) {
  api::control::AccountIDRequest req;
  req.AccountID = id;
  return req;
}

}  // namespace

// ---- Actors ----

base::Result<std::vector<api::Actor>> Client::ActorCreate(const std::vector<api::Actor>& actors) {
  // The result is tested before use, and a failure to get the control aggregate is returned
  // without any call being made. The local then holds the aggregate until the method returns; the
  // other methods below follow the same pattern.
  auto control = ControlOrFail();
  if (!control) return base::Fail(control.error());
  auto reply = (*control)->Actor->Create(ActorsRequest(actors));
  if (!reply) return base::Fail(reply.error());
  // This is the list from the service's reply, not the argument, so callers should continue with
  // these records.
  return std::move(reply->ActorList);
}

base::Error Client::ActorDelete(const std::vector<record::UUID>& ids) {
  auto control = ControlOrFail();
  if (!control) return control.error();
  // Actors are named for deletion by ID alone: three ids give three records with only the ID set.
  // An empty list of ids still sends a request.
  std::vector<api::Actor> actors(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) actors[i].ID = ids[i];
  // ErrorOf reduces the reply to its error, as the caller gets no records back from a deletion.
  return base::ErrorOf((*control)->Actor->Delete(ActorsRequest(std::move(actors))));
}

// An empty reply list is a success here; turning "nothing found" into an error is left to callers
// such as ActorFind.
base::Result<std::vector<api::Actor>> Client::ActorList(const std::vector<api::Actor>& search) {
  auto control = ControlOrFail();
  if (!control) return base::Fail(control.error());
  auto reply = (*control)->Actor->Query(ActorsRequest(search));
  if (!reply) return base::Fail(reply.error());
  return std::move(reply->ActorList);
}

base::Result<api::Actor> Client::ActorFind(std::string_view text) {
  api::Actor search;
  // Text that parses as a UUID is searched as an ID only. An actor whose name has the form of a
  // UUID is therefore not found by that name.
  if (auto id = record::UUIDFromString(text)) {
    search.ID = *id;
  } else {
    search.Name = std::string(text);
  }
  auto actors = ActorList({search});
  if (!actors) return base::Fail(actors.error());
  if (actors->empty()) return base::Fail(ErrNotFound);
  // Two actors with the same name make the search fail instead of picking one; the caller can
  // repeat it with the UUID.
  if (actors->size() > 1) return base::Fail(base::Errorf("received multiple actors for %s", text));
  return std::move(actors->front());
}

base::Result<api::Actor> Client::ActorAccept(const record::UUID& id) {
  auto control = ControlOrFail();
  if (!control) return base::Fail(control.error());
  // Accepting and rejecting an actor are the same update with a different fixed status, ENABLED
  // here and REJECTED below.
  return SetActorStatus(*control, id, api::Actor_Status::ENABLED);
}

base::Result<api::Actor> Client::ActorReject(const record::UUID& id) {
  auto control = ControlOrFail();
  if (!control) return base::Fail(control.error());
  return SetActorStatus(*control, id, api::Actor_Status::REJECTED);
}

// ---- Envelopes ----

base::Error Client::EnvelopePurge(const base::ContextPtr& ctx, const std::function<void(uint32_t)>& progress) {
  auto control = ControlOrFail();
  if (!control) return control.error();
  // The lambda borrows `progress` by reference, so it relies on Purge making no callback after it
  // has returned.
  return (*control)->Envelope->Purge(ctx, [&](const base::ContextPtr&, api::control::TaskProgress p) {
    // An empty `progress` is allowed: the purge runs all the same and its reports are dropped.
    if (progress) progress(p.Progression);
  });
}

// ---- Pipelines ----

base::Result<std::vector<api::PipelineInfo>> Client::PipelineQuery(std::string_view name) {
  auto control = ControlOrFail();
  if (!control) return base::Fail(control.error());
  api::control::PipelineQueryRequest req;
  req.Name = std::string(name);
  auto reply = (*control)->Pipeline->Query(req);
  if (!reply) return base::Fail(reply.error());
  return std::move(reply->PipelineList);
}

// Returns a pair because an invalid graph gives both parts: the service's reply, which the caller
// can inspect, and ErrInvalidGraph. When control or the call itself fails, the reply part is just
// an empty value.
std::pair<api::control::PipelineSaveReply, base::Error> Client::PipelineSave(const api::PipelineInfo& info,
                                                                             std::string_view graph) {
  auto control = ControlOrFail();
  if (!control) return {{}, control.error()};
  api::control::PipelineSaveRequest req;
  req.Info = info;
  req.Graph = std::string(graph);
  auto reply = (*control)->Pipeline->Save(req);
  if (!reply) return {{}, reply.error()};
  // IsValid has to be read before the next line moves the reply out.
  base::Error err = reply->IsValid ? base::Error() : ErrInvalidGraph;
  return {std::move(*reply), err};
}

std::pair<api::PipelineInfo, base::Error> Client::PipelineSetStatus(const api::PipelineInfo& info) {
  auto control = ControlOrFail();
  if (!control) return {{}, control.error()};
  auto reply = (*control)->Pipeline->SetStatus(info);
  if (!reply) return {{}, reply.error()};
  base::Error err;
  // The validation messages travel inside the error as a ValidationMessagesList value. Only that
  // member is moved from, so reply->Info is still intact for the return below, and the caller gets
  // it along with the error.
  if (!reply->IsValid) err = base::MakeValueError(ValidationMessagesList{std::move(reply->ValidationMessages)});
  return {std::move(reply->Info), err};
}

base::Result<std::string> Client::PipelineGet(const api::PipelineInfo& info) {
  auto control = ControlOrFail();
  if (!control) return base::Fail(control.error());
  auto reply = (*control)->Pipeline->GetGraph(info);
  if (!reply) return base::Fail(reply.error());
  return std::move(reply->Value);
}

// ---- Processes ----

base::Error Client::ProcessQuery(const base::ContextPtr& ctx, const api::ProcessFilter& filter,
                                 const std::function<void(std::vector<api::Process>)>& cb) {
  // Checked first, before control is taken. Unlike the optional progress functions, this callback
  // is the only way the processes reach the caller, and calling an empty std::function would
  // throw.
  if (!cb) return base::Error::New("ProcessQuery needs a callback");
  auto control = ControlOrFail();
  if (!control) return control.error();
  api::control::ProcessQueryRequest req;
  req.Filter = filter;
  // The callback runs once per streamed reply and gets that reply's processes only, so a caller
  // who wants the full list must gather the parts. The lambda borrows `cb`, which must outlast the
  // query.
  return (*control)->Process->Query(
      ctx, req, [&](const base::ContextPtr&, api::control::ProcessQueryReply r) { cb(std::move(r.ProcessList)); });
}

base::Error Client::ProcessControl(const record::UUID& id, api::control::ProcessControlRequest_Command command) {
  auto control = ControlOrFail();
  if (!control) return control.error();
  api::control::ProcessControlRequest req;
  req.ProcessID = id;
  req.Command = command;
  return (*control)->Process->Control(req);
}

base::Result<std::vector<std::string>> Client::ProcessExport(const std::vector<record::UUID>& ids) {
  auto control = ControlOrFail();
  if (!control) return base::Fail(control.error());
  api::control::ProcessExportRequest req;
  req.ProcessIDs = ids;
  // The log level is fixed for exports; callers cannot choose another.
  req.LogLevel = api::LogLevel::NOTICE;
  auto reply = (*control)->Process->Export(req);
  if (!reply) return base::Fail(reply.error());
  return std::move(reply->ProcessList);
}

base::Error Client::ProcessPurge(const base::ContextPtr& ctx, const std::vector<record::UUID>& ids,
                                 const std::function<void(uint32_t, uint32_t)>& progress) {
  auto control = ControlOrFail();
  if (!control) return control.error();
  api::control::ProcessPurgeRequest req;
  req.ProcessIDs = ids;
  // Works as EnvelopePurge does, but passes on the maximum too, so the caller can show progress as
  // a share of the whole.
  return (*control)->Process->Purge(ctx, req, [&](const base::ContextPtr&, api::control::TaskProgress p) {
    if (progress) progress(p.Progression, p.MaxProgression);
  });
}

// ---- Accounts ----

base::Result<std::vector<api::Account>> Client::AccountList() {
  auto control = ControlOrFail();
  if (!control) return base::Fail(control.error());
  auto reply = (*control)->Account->List(api::control::AccountListRequest{});
  if (!reply) return base::Fail(reply.error());
  return std::move(reply->AccountList);
}

// The matching is done here over the complete account list, so every lookup fetches all accounts.
base::Result<api::Account> Client::AccountFind(std::string_view text) {
  auto accounts = AccountList();
  if (!accounts) return base::Fail(accounts.error());
  // Fingerprints over every account first: a name never hides an account
  // whose request has that fingerprint.
  const api::Account* by_csr = nullptr;
  const api::Account* by_name = nullptr;
  // The counters tell a single match from several, while the pointers keep the first match of each
  // sort. The pointers refer into `accounts`, which must stay unchanged until the return.
  int csr_matches = 0;
  int name_matches = 0;
  for (const api::Account& a : *accounts) {
    // An account that matches by fingerprint is not also counted by name, so one account never
    // adds to both counters.
    if (tools::GetCSRHash(a.CSR, true) == text) {
      if (csr_matches++ == 0) by_csr = &a;
    } else if (a.Name == text) {
      if (name_matches++ == 0) by_name = &a;
    }
  }
  // Several name matches matter only without a fingerprint match. One fingerprint and two names
  // return the fingerprint's account; no fingerprint and two names fail; two fingerprints fail
  // whatever the names are.
  if (csr_matches > 1 || (csr_matches == 0 && name_matches > 1)) {
    return base::Fail(base::Errorf("received multiple accounts for %s", text));
  }
  // Returns a copy, as the pointer is to a const element of the local list.
  if (by_csr != nullptr) return *by_csr;
  if (by_name != nullptr) return *by_name;
  return base::Fail(ErrNotFound);
}

base::Result<api::Account> Client::AccountAccept(const record::UUID& id, base::Time expire) {
  auto control = ControlOrFail();
  if (!control) return base::Fail(control.error());
  // The caller's expiry goes to the service as given, with no check here against the current time.
  return SetAccountStatus(*control, id, api::Account_Status::ENABLED, expire);
}

base::Result<api::Account> Client::AccountReject(const record::UUID& id) {
  auto control = ControlOrFail();
  if (!control) return base::Fail(control.error());
  // A rejected account becomes DISABLED, where a rejected actor becomes REJECTED. The default time
  // fills the expiry field, as the caller has none to give.
  return SetAccountStatus(*control, id, api::Account_Status::DISABLED, base::Time());
}

base::Error Client::AccountDelete(const record::UUID& id) {
  auto control = ControlOrFail();
  if (!control) return control.error();
  return (*control)->Account->Delete(AccountID(id));
}

base::Result<api::Account> Client::AccountRenewAPIKey(const record::UUID& id) {
  auto control = ControlOrFail();
  if (!control) return base::Fail(control.error());
  return (*control)->Account->RenewAPIKey(AccountID(id));
}

// ---- Process management entries ----

std::pair<std::vector<api::PMProcess>, base::Error> Client::PMProcessQuery(const base::ContextPtr& ctx,
                                                                           api::LogLevel level, bool include_closed,
                                                                           const std::vector<record::UUID>& ids,
                                                                           bool return_logs) {
  auto control = ControlOrFail();
  if (!control) return {{}, control.error()};
  api::control::PMProcessQueryRequest req;
  req.Level = level;
  req.IncludeClosed = include_closed;
  req.ProcessIDs = ids;
  req.ReturnLogs = return_logs;
  std::vector<api::PMProcess> all;
  base::Error err = (*control)->PMProcess->Query(ctx, req, [&](const base::ContextPtr&, api::control::PMProcessQueryReply r) {
    // Entries are appended in the order the replies arrive, without sorting or removing
    // duplicates.
    for (api::PMProcess& p : r.PMProcessList) all.push_back(std::move(p));
  });
  // If the query fails part way, the entries received so far are returned with the error, so the
  // list is complete only when the error is empty.
  return {std::move(all), err};
}

base::Error Client::PMProcessSetStatus(const record::UUID& id, api::PMProcess_Status status,
                                       std::string_view comment) {
  auto control = ControlOrFail();
  if (!control) return control.error();
  api::control::PMProcessSetStatusRequest req;
  req.ProcessID = id;
  req.Status = status;
  req.Comment = std::string(comment);
  return (*control)->PMProcess->SetStatus(req);
}

// ---- Logs ----

std::pair<int64_t, base::Error> Client::LogsPurge(const base::ContextPtr& ctx, base::Time before) {
  auto control = ControlOrFail();
  if (!control) return {0, control.error()};
  api::control::LogsPurgeRequest req;
  req.Before = before;
  int64_t count = 0;
  base::Error err = (*control)->Logs->Purge(ctx, req, [&](const base::ContextPtr&, api::control::LogsPurgeReply r) {
    // Each reply replaces the count instead of adding to it: replies of 10 and then 25 give 25.
    // With no reply it stays 0, and after an error it holds the last count received.
    count = r.Count;
  });
  return {count, err};
}

}  // namespace tovu
