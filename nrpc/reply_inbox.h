// The reply-inbox rule: which subject a streamed call receives its replies
// on.
//
// The default gives "_INBOX." followed by a new unpredictable identifier
// (secure_id.h). The program replaces it once at start-up, before any call,
// with the rule of its connection adapters (tools/inbox_adapters.h), which
// keeps every reply subject of a connection under the connection's prefix.
//
// Thread safety: NewReplyInbox may be called from any thread. The rule is
// held atomically, but is meant to be set once before the first call.
#pragma once

#include <string>

#include "base/result.h"
#include "nrpc/nats_conn.h"

namespace tovu::nrpc {

using ReplyInboxRule = base::Result<std::string> (*)(NatsConn& conn);

// Installs `rule`; nullptr restores the default.
void SetReplyInboxRule(ReplyInboxRule rule);

// The inbox subject for a new streamed call over `conn`, from the rule in
// force.
base::Result<std::string> NewReplyInbox(NatsConn& conn);

// The default rule: "_INBOX." and a new identifier, whatever the connection.
base::Result<std::string> DefaultReplyInbox(NatsConn& conn);

}  // namespace tovu::nrpc
