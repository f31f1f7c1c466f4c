// The request/reply call made on behalf of a context (call.h): the
// connection's RequestWithContext, whose wait the context's end cuts short.
#include <string>

#include "base/format.h"
#include "logger/standard_log.h"
#include "nrpc/call.h"

namespace tovu::nrpc::detail {

base::Error CallImpl(const base::ContextPtr& ctx, const record::Message& request, record::Message* reply,
                     bool no_reply, NatsConn& conn, std::string_view subject, std::string_view encoding,
                     base::Duration timeout) {
  if (ctx == nullptr || ctx == base::Context::Background()) {
    return CallImpl(request, reply, no_reply, conn, subject, encoding, timeout);
  }
  if (base::Error err = ctx->Err()) return err;
  if (no_reply) return CallImpl(request, reply, no_reply, conn, subject, encoding, timeout);
  if (reply == nullptr) return base::Error::New("nrpc: a call that expects a reply needs a reply record");

  auto payload = Encode(encoding, request);
  if (!payload) {
    logger::StandardLogf("nrpc: inner request marshal failed: %v", payload.error());
    return payload.error();
  }
  auto msg = conn.RequestWithContext(ctx, SubjectWithEncoding(subject, encoding), payload->view(), timeout);
  if (!msg) {
    // An ended context is no failure of the connection.
    if (msg.error() != ctx->Err()) logger::StandardLogf("nrpc: nats request failed: %v", msg.error());
    return msg.error();
  }
  base::Error err = DecodeReply(encoding, msg->data, reply);
  if (err && AsRPCError(err) == nullptr) logger::StandardLogf("nrpc: response unmarshal failed: %v", err);
  return err;
}

}  // namespace tovu::nrpc::detail
