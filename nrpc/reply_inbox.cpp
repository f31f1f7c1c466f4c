/*
 * Reply subjects come from a function held in one atomic pointer, null meaning the default.
 */
#include "nrpc/reply_inbox.h"

#include <atomic>

#include "nrpc/secure_id.h"

namespace tovu::nrpc {

namespace {

std::atomic<ReplyInboxRule> g_rule{nullptr};

}  // namespace

void SetReplyInboxRule(ReplyInboxRule rule) { g_rule.store(rule, std::memory_order_release); }

base::Result<std::string> NewReplyInbox(NatsConn& conn) {
  // Loaded once, so the null test and the call use the same rule.
  ReplyInboxRule rule = g_rule.load(std::memory_order_acquire);
  return rule != nullptr ? rule(conn) : DefaultReplyInbox(conn);
}

base::Result<std::string> DefaultReplyInbox(NatsConn&) {
  auto id = NewSecureID();
  if (!id) return base::Fail(id.error());
  return "_INBOX." + *id;
}

}  // namespace tovu::nrpc
