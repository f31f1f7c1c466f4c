/*
 * Picks the reply subject of a request, then hands the work to the wrapped connection. The
 * custom-prefix adapter goes through replies_, which calls back into NewInbox for its subjects,
 * while WhoAmIConn derives the subject from the request and needs no state. ReplyInboxFor reuses
 * NewInbox, so streamed calls land under the same prefix as plain requests.
 */
#include "tools/inbox_adapters.h"

#include "nrpc/reply_inbox.h"
#include "nrpc/secure_id.h"
#include "nrpc/subject_token.h"

namespace tovu::tools {

base::Result<std::string> CustomInboxPrefixConn::NewInbox() const {
  auto id = nrpc::NewSecureID();
  if (!id) return base::Fail(id.error());
  // The prefix already ends in a dot, so "_INBOX.abc.in." and identifier X give "_INBOX.abc.in.X".
  return inbox_prefix_ + *id;
}

base::Result<nrpc::Msg> CustomInboxPrefixConn::Request(const std::string& subject, base::ByteView data,
                                                       std::chrono::nanoseconds timeout) {
  // Shares replies_ with RequestWithContext; the null context leaves only the timeout as a limit
  // set here.
  return replies_.Request(nullptr, *Conn(), subject, data, timeout);
}

base::Result<nrpc::Msg> CustomInboxPrefixConn::RequestWithContext(const base::ContextPtr& ctx,
                                                                  const std::string& subject, base::ByteView data,
                                                                  std::chrono::nanoseconds timeout) {
  return replies_.Request(ctx, *Conn(), subject, data, timeout);
}

base::Result<std::shared_ptr<CustomInboxPrefixConn>> NewClientConn(nrpc::NatsConnPtr conn,
                                                                   std::string_view identity) {
  // Checked before the prefix is built, since an identity like "a.b" would add a subject level.
  if (base::Error err = nrpc::CheckSubjectToken(identity)) return base::Fail(err);
  return std::make_shared<CustomInboxPrefixConn>(std::move(conn), "_INBOX." + std::string(identity) + ".in.");
}

base::Result<nrpc::Msg> WhoAmIConn::Request(const std::string& subject, base::ByteView data,
                                            std::chrono::nanoseconds timeout) {
  return RequestWithInbox(*Conn(), subject, subject + ".reply", data, timeout);
}

base::Result<nrpc::Msg> WhoAmIConn::RequestWithContext(const base::ContextPtr& ctx, const std::string& subject,
                                                       base::ByteView data, std::chrono::nanoseconds timeout) {
  return nrpc::RequestWithReply(ctx, *Conn(), subject, subject + ".reply", data, timeout);
}

base::Result<nrpc::Msg> RequestWithInbox(nrpc::NatsConn& conn, const std::string& subject, const std::string& inbox,
                                         base::ByteView data, std::chrono::nanoseconds timeout) {
  return nrpc::RequestWithReply(conn, subject, inbox, data, timeout);
}

base::Result<std::string> ReplyInboxFor(nrpc::NatsConn& conn) {
  // The cast sees only the outermost object: a CustomInboxPrefixConn inside another adapter gets
  // the default inbox.
  if (auto* custom = dynamic_cast<CustomInboxPrefixConn*>(&conn)) return custom->NewInbox();
  return nrpc::DefaultReplyInbox(conn);
}

void InstallReplyInboxRule() { nrpc::SetReplyInboxRule(&ReplyInboxFor); }

}  // namespace tovu::tools
