#include "nrpc/nats_status.h"

#include <limits>
#include <string>
#include <string_view>

#include "base/format.h"
#include "nrpc/nats_errors.h"

namespace tovu::nrpc::detail {

namespace {

// The NATS client's last error text without its "(file.c:123): " origin.
std::string LastErrorText() {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (text == nullptr || *text == '\0') return std::string();
  std::string_view v(text);
  if (!v.empty() && v.front() == '(') {
    size_t end = v.find("): ");
    if (end != std::string_view::npos) v.remove_prefix(end + 3);
  }
  return std::string(v);
}

}  // namespace

base::Error StatusError(natsStatus s, bool detail) {
  switch (s) {
    case NATS_OK:
      return nullptr;
    case NATS_TIMEOUT:
      return ErrTimeout;
    case NATS_INVALID_SUBSCRIPTION:
      return ErrInvalidSubscription;
    case NATS_CONNECTION_CLOSED:
      return ErrConnectionClosed;
    case NATS_SLOW_CONSUMER:
      return ErrSlowConsumer;
    case NATS_NO_SERVER:
      return ErrNoServers;
    case NATS_STALE_CONNECTION:
      return ErrStaleConnection;
    case NATS_IO_ERROR:
      // What the client knows of the failure is kept where it is asked for
      // (a connection being made); a publish or request that failed on a
      // lost path gets the value its callers compare.
      if (detail) break;
      return ErrIO;
    default:
      break;
  }
  const char* text = natsStatus_GetText(s);
  std::string status = text != nullptr ? text : "unknown status";
  if (detail) {
    std::string more = LastErrorText();
    if (!more.empty() && more != status) return base::Errorf("nats: %s: %s", status, more);
  }
  return base::Errorf("nats: %s", status);
}

int64_t TimeoutMillis(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms < 1) return 1;
  return ms;
}

}  // namespace tovu::nrpc::detail
