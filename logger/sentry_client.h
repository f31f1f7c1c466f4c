// ErrorReportClient: sends error events to a Sentry error-reporting service
// over its HTTP store API (libcurl).
//
//   auto client = ErrorReportClient::New(dsn);   // fails on a bad DSN
//   client.value()->Capture(event, [](const std::string& id, const base::Error& err) { ... });
//   client.value()->Flush(std::chrono::seconds(2));
//
// Capture never waits for the network: it puts the event on a bounded queue
// and returns its identifier. One worker thread, owned by the client, sends
// the queued events one after the other and then runs each event's
// completion with the sending error (nullptr on success). When the queue is
// full the event is dropped, counted, and Capture says so; its completion is
// not run. Each send is bounded by a time-out. The destructor stops the
// worker (cutting short a send in progress), completes the events not sent
// with an error, and joins it.
//
// The DSN's secret key is never logged or written into an error text; it is
// sent only over https.
//
// Thread safety: Capture, Flush and Dropped may be called from any thread,
// also from a completion.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tovu::logger {

// The parts of a DSN: "https://PUBLIC:SECRET@HOST:PORT/PATH/PROJECT".
struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;
  std::string secret_key;  // may be empty
  std::string host;        // as written (an IPv6 address keeps its brackets)
  int port = 0;            // the scheme's default when the DSN names none
  std::string path;        // the path before the project ID, "" or "/prefix"
  std::string project_id;

  // The store endpoint: "SCHEME://HOST:PORT/PATH/api/PROJECT/store/".
  std::string StoreUrl() const;
  // The DSN without its secret key, for messages.
  std::string String() const;
};

// Parses a DSN. Errors name the missing or bad part, never the DSN itself.
base::Result<Dsn> ParseDsn(std::string_view text);

// One event as the caller describes it.
struct ErrorEvent {
  std::string message;              // the formatted text
  std::string format;               // the message part: the format text...
  std::vector<std::string> params;  // ...and the text of each argument
  std::string level = "error";
};

// The JSON body of an event: event_id, timestamp (UTC, microseconds), level,
// platform, server_name, message, logentry (message, params, formatted) and
// extra. No tags.
std::string EncodeEventJson(const ErrorEvent& event, std::string_view event_id,
                            std::chrono::system_clock::time_point timestamp, std::string_view server_name,
                            const std::vector<std::pair<std::string, std::string>>& extra);

// A new random event identifier: 32 lower-case hexadecimal digits.
std::string NewEventId();

struct ErrorReportClientOptions {
  size_t queue_capacity = 100;                       // events waiting to be sent
  std::chrono::milliseconds send_timeout{10000};     // one whole send
  std::chrono::milliseconds connect_timeout{5000};
};

class ErrorReportClient {
 public:
  // Runs on the worker thread once the event is sent (err nullptr) or has
  // failed.
  using Completion = std::function<void(const std::string& event_id, const base::Error& err)>;

  struct Captured {
    std::string event_id;
    base::Error error;  // nullptr when queued; else why the event was dropped
  };

  static base::Result<std::unique_ptr<ErrorReportClient>> New(std::string_view dsn,
                                                              const ErrorReportClientOptions& options = {});
  ~ErrorReportClient();
  ErrorReportClient(const ErrorReportClient&) = delete;
  ErrorReportClient& operator=(const ErrorReportClient&) = delete;

  // Queues the event for sending; never blocks on the network.
  Captured Capture(ErrorEvent event, Completion done);

  // Waits until every event captured before the call has been sent or has
  // failed, and its completion has run. False when the time-out passed first.
  bool Flush(std::chrono::milliseconds timeout);

  // Events dropped because the queue was full.
  uint64_t Dropped() const;

  const Dsn& dsn() const { return dsn_; }

 private:
  struct Pending {
    std::string event_id;
    std::chrono::system_clock::time_point timestamp;
    ErrorEvent event;
    Completion done;
  };
  struct Transport;  // libcurl state, touched only by the worker

  ErrorReportClient(Dsn dsn, const ErrorReportClientOptions& options);
  void Run();
  base::Error Send(const Pending& p);
  void Finish(Pending& p, const base::Error& err);

  const Dsn dsn_;
  const ErrorReportClientOptions options_;
  const std::string store_url_;
  const std::string server_name_;
  std::vector<std::pair<std::string, std::string>> default_extra_;
  std::unique_ptr<Transport> transport_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a new event or stop_
  std::condition_variable done_cv_;  // finished_ grew
  std::deque<Pending> queue_;        // guarded by mu_
  uint64_t queued_total_ = 0;        // guarded by mu_: events ever queued
  uint64_t finished_total_ = 0;      // guarded by mu_: events sent or failed, completion run
  uint64_t dropped_ = 0;             // guarded by mu_
  bool stop_ = false;                // guarded by mu_
  std::atomic<bool> stopping_{false};  // stop_ as the worker's send loop sees it
  std::thread worker_;
};

}  // namespace tovu::logger
