// Connection adapters that choose the reply subjects of requests.
//
// CustomInboxPrefixConn keeps every reply subject of a connection under a
// prefix naming the connection's identity: "_INBOX.<identity>.in." followed
// by a new unpredictable identifier. WhoAmIConn answers the identity call on
// its request subject followed by ".reply". Both replace Request only and
// forward every other operation to the connection they wrap.
//
// InstallReplyInboxRule makes streamed calls (nrpc/call.h) take their inbox
// the same way: under the prefix of a CustomInboxPrefixConn, "_INBOX." and
// an identifier for any other connection. The program calls it once at
// start-up, before any call.
//
//   auto conn = tools::NewClientConn(plain, account_id);   // "_INBOX.<id>.in."
//   api::Client client(*conn);
//
// Thread safety: adapters may be used from any number of threads at once;
// each request has its own subscription and identifier.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "nrpc/nats_conn.h"

namespace tovu::tools {

// Forwards every operation of NatsConn to the wrapped connection.
class ForwardingConn : public nrpc::NatsConn {
 public:
  explicit ForwardingConn(nrpc::NatsConnPtr conn) : conn_(std::move(conn)) {}

  base::Result<nrpc::SubscriptionPtr> ChanSubscribe(const std::string& subject, base::Chan<nrpc::Msg> ch) override {
    return conn_->ChanSubscribe(subject, std::move(ch));
  }
  base::Error Publish(const std::string& subject, base::ByteView data) override {
    return conn_->Publish(subject, data);
  }
  base::Error PublishRequest(const std::string& subject, const std::string& reply, base::ByteView data) override {
    return conn_->PublishRequest(subject, reply, data);
  }
  base::Result<nrpc::Msg> Request(const std::string& subject, base::ByteView data,
                                  std::chrono::nanoseconds timeout) override {
    return conn_->Request(subject, data, timeout);
  }
  base::Result<nrpc::Msg> RequestWithContext(const base::ContextPtr& ctx, const std::string& subject,
                                             base::ByteView data, std::chrono::nanoseconds timeout) override {
    return conn_->RequestWithContext(ctx, subject, data, timeout);
  }
  base::Result<nrpc::SubscriptionPtr> Subscribe(const std::string& subject, nrpc::MsgHandler handler) override {
    return conn_->Subscribe(subject, std::move(handler));
  }
  base::Result<nrpc::SubscriptionPtr> QueueSubscribe(const std::string& subject, const std::string& queue,
                                                     nrpc::MsgHandler handler) override {
    return conn_->QueueSubscribe(subject, queue, std::move(handler));
  }
  base::Result<nrpc::SubscriptionPtr> SubscribeSync(const std::string& subject) override {
    return conn_->SubscribeSync(subject);
  }
  base::Result<nrpc::SubscriptionPtr> QueueSubscribeSync(const std::string& subject,
                                                         const std::string& queue) override {
    return conn_->QueueSubscribeSync(subject, queue);
  }
  base::Error Flush(std::chrono::nanoseconds timeout) override { return conn_->Flush(timeout); }
  void Close() override { conn_->Close(); }
  bool IsClosed() const override { return conn_->IsClosed(); }
  uint64_t Generation() const override { return conn_->Generation(); }
  int64_t MaxPayload() const override { return conn_->MaxPayload(); }

  // The wrapped connection.
  const nrpc::NatsConnPtr& Conn() const { return conn_; }

 private:
  const nrpc::NatsConnPtr conn_;
};

// Replies come to InboxPrefix() followed by a new identifier.
class CustomInboxPrefixConn final : public ForwardingConn {
 public:
  // `inbox_prefix` ends in a dot. Prefer NewClientConn, which checks the
  // identity.
  CustomInboxPrefixConn(nrpc::NatsConnPtr conn, std::string inbox_prefix)
      : ForwardingConn(std::move(conn)),
        inbox_prefix_(std::move(inbox_prefix)),
        replies_([this] { return NewInbox(); }) {}

  const std::string& InboxPrefix() const { return inbox_prefix_; }

  // A new reply subject: InboxPrefix() and an identifier.
  base::Result<std::string> NewInbox() const;

  // Replies to a new NewInbox() subject, subscribed one request ahead
  // (nrpc::RepliesAhead).
  base::Result<nrpc::Msg> Request(const std::string& subject, base::ByteView data,
                                  std::chrono::nanoseconds timeout) override;
  base::Result<nrpc::Msg> RequestWithContext(const base::ContextPtr& ctx, const std::string& subject,
                                             base::ByteView data, std::chrono::nanoseconds timeout) override;

 private:
  const std::string inbox_prefix_;
  nrpc::RepliesAhead replies_;
};

// An adapter with InboxPrefix "_INBOX." + identity + ".in.". The identity
// (an account ID, or "anon-" and a user name) must be one subject token:
// otherwise "Invalid subject parameter %q".
base::Result<std::shared_ptr<CustomInboxPrefixConn>> NewClientConn(nrpc::NatsConnPtr conn,
                                                                   std::string_view identity);

// Replies come to the request subject followed by ".reply".
class WhoAmIConn final : public ForwardingConn {
 public:
  explicit WhoAmIConn(nrpc::NatsConnPtr conn) : ForwardingConn(std::move(conn)) {}

  base::Result<nrpc::Msg> Request(const std::string& subject, base::ByteView data,
                                  std::chrono::nanoseconds timeout) override;
  base::Result<nrpc::Msg> RequestWithContext(const base::ContextPtr& ctx, const std::string& subject,
                                             base::ByteView data, std::chrono::nanoseconds timeout) override;
};

// One request whose reply comes to `inbox`: the subscription of the inbox
// exists before the request is published, ends after one message and is
// gone when this returns. "nats: timeout" when no reply came in time.
base::Result<nrpc::Msg> RequestWithInbox(nrpc::NatsConn& conn, const std::string& subject, const std::string& inbox,
                                         base::ByteView data, std::chrono::nanoseconds timeout);

// The reply-inbox rule of the program (see the file comment).
base::Result<std::string> ReplyInboxFor(nrpc::NatsConn& conn);

// Installs ReplyInboxFor as the rule of streamed calls.
void InstallReplyInboxRule();

}  // namespace tovu::tools
