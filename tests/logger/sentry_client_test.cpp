#include "logger/sentry_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/http_test_server.h"
#include "support/log_test_util.h"

namespace tovu::logger {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpTestServer;
using Json = nlohmann::json;

std::string DsnFor(const HttpTestServer& server, const std::string& userinfo = "pub:topsecret") {
  return "http://" + userinfo + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
}

ErrorEvent Event(std::string message) {
  ErrorEvent e;
  e.message = std::move(message);
  e.format = "%s";
  e.params = {e.message};
  return e;
}

// Completions as they arrive on the worker.
struct Results {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // event id, error text ("" = sent)
  ErrorReportClient::Completion Callback() {
    return [this](const std::string& id, const base::Error& err) {
      std::lock_guard<std::mutex> lock(mu);
      got.emplace_back(id, err ? err.Message() : "");
    };
  }
  std::vector<std::pair<std::string, std::string>> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }
};

TEST(Dsn, ParsesItsPartsAndNamesWhatIsWrong) {
  auto d = ParseDsn("https://pub:sec@errors.example:9000/prefix/path/1234");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->scheme, "https");
  EXPECT_EQ(d->public_key, "pub");
  EXPECT_EQ(d->secret_key, "sec");
  EXPECT_EQ(d->host, "errors.example");
  EXPECT_EQ(d->port, 9000);
  EXPECT_EQ(d->path, "/prefix/path");
  EXPECT_EQ(d->project_id, "1234");
  EXPECT_EQ(d->StoreUrl(), "https://errors.example:9000/prefix/path/api/1234/store/");
  EXPECT_EQ(d->String(), "https://pub@errors.example:9000/prefix/path/1234");

  auto v6 = ParseDsn("HTTP://k@[::1]/7");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->StoreUrl(), "http://[::1]:80/api/7/store/");
  EXPECT_EQ(v6->secret_key, "");

  const std::pair<std::string, std::string> bad[] = {
      {"errors.example/1", "invalid DSN: missing scheme"},
      {"ftp://pub:sec@h/1", "invalid DSN: scheme must be http or https"},
      {"https://h/1", "invalid DSN: missing public key"},
      {"https://:sec@h/1", "invalid DSN: missing public key"},
      {"https://pub:sec@/1", "invalid DSN: missing host"},
      {"https://pub:sec@h:99999/1", "invalid DSN: bad port"},
      {"https://pub:sec@h:x1/1", "invalid DSN: bad port"},
      {"https://pub:sec@h", "invalid DSN: missing project ID"},
      {"https://pub:sec@h/", "invalid DSN: missing project ID"},
  };
  for (const auto& [dsn, error] : bad) {
    auto r = ParseDsn(dsn);
    ASSERT_FALSE(r.has_value()) << dsn;
    EXPECT_EQ(r.error().Message(), error) << dsn;
    EXPECT_EQ(r.error().Message().find("sec"), std::string::npos);
  }
  auto client = ErrorReportClient::New("https://h/1");
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Message(), "invalid DSN: missing public key");
}

TEST(EventJson, HoldsMessagePartsExtraAndNoTags) {
  ErrorEvent e;
  e.message = "bad \"thing\"\n\x01 \xff end";
  e.format = "bad %q\n%s";
  e.params = {"\"thing\"", "\x01 \xff end"};
  auto t = std::chrono::system_clock::from_time_t(1136214245) + std::chrono::microseconds(123456);
  std::string body = EncodeEventJson(e, "0123456789abcdef0123456789abcdef", t, "box", {{"pid", "7"}});
  Json j = Json::parse(body);  // throws on invalid JSON or UTF-8
  EXPECT_EQ(j["event_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(j["timestamp"], "2006-01-02T15:04:05.123456Z");
  EXPECT_EQ(j["level"], "error");
  EXPECT_EQ(j["server_name"], "box");
  EXPECT_EQ(j["message"], "bad \"thing\"\n\x01 \xef\xbf\xbd end");
  EXPECT_EQ(j["logentry"]["message"], "bad %q\n%s");
  EXPECT_EQ(j["logentry"]["params"], Json::array({"\"thing\"", "\x01 \xef\xbf\xbd end"}));
  EXPECT_EQ(j["logentry"]["formatted"], j["message"]);
  EXPECT_EQ(j["extra"], Json({{"pid", "7"}}));
  EXPECT_FALSE(j.contains("tags"));
}

TEST(EventId, IsThirtyTwoRandomHexDigits) {
  std::string a = NewEventId(), b = NewEventId();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(ErrorReportClient, PostsTheEventToTheStoreEndpoint) {
  HttpTestServer server;
  ASSERT_TRUE(server.ok());
  auto client = ErrorReportClient::New(DsnFor(server));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  Results results;
  ErrorEvent e;
  e.message = "Error starting: boom 3";
  e.format = "Error starting: %s %d";
  e.params = {"boom", "3"};
  auto captured = (*client)->Capture(e, results.Callback());
  ASSERT_FALSE(captured.error);
  ASSERT_TRUE((*client)->Flush(10s));
  EXPECT_EQ(results.Get(), (std::vector<std::pair<std::string, std::string>>{{captured.event_id, ""}}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/42/store/");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  const std::string& auth = r.headers.at("x-sentry-auth");
  EXPECT_EQ(auth.rfind("Sentry sentry_version=7, ", 0), 0u) << auth;
  EXPECT_NE(auth.find("sentry_key=pub"), std::string::npos) << auth;
  // Over plain http the secret stays home.
  EXPECT_EQ(auth.find("topsecret"), std::string::npos) << auth;
  Json j = Json::parse(r.body);
  EXPECT_EQ(j["event_id"], captured.event_id);
  EXPECT_EQ(j["message"], "Error starting: boom 3");
  EXPECT_EQ(j["logentry"]["message"], "Error starting: %s %d");
  EXPECT_EQ(j["logentry"]["params"], Json::array({"boom", "3"}));
  EXPECT_EQ(j["extra"]["pid"], std::to_string(::getpid()));
  EXPECT_FALSE(j.contains("tags"));
}

TEST(ErrorReportClient, FailedSendsCompleteWithTheCause) {
  HttpTestServer rejecting(HttpTestServer::Reply{500, "Internal Server Error", {"X-Sentry-Error: project disabled"}, "{}", 0ms});
  HttpTestServer limited(HttpTestServer::Reply{429, "Too Many Requests", {}, "{}", 0ms});
  testsupport::LoopbackSocket closed(SOCK_STREAM);
  std::string closed_dsn = "http://pub@127.0.0.1:" + std::to_string(closed.port()) + "/1";
  closed.Close();
  const std::pair<std::string, std::string> cases[] = {
      {DsnFor(rejecting), "HTTP status 500: project disabled"},
      {DsnFor(limited), "HTTP status 429"},
      {closed_dsn, "Failed to connect to 127.0.0.1 port "},  // the start of the HTTP library's words
  };
  for (const auto& [dsn, want] : cases) {
    auto client = ErrorReportClient::New(dsn);
    ASSERT_TRUE(client.has_value());
    Results results;
    auto captured = (*client)->Capture(Event("x"), results.Callback());
    ASSERT_TRUE((*client)->Flush(10s));
    auto got = results.Get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, captured.event_id);
    if (dsn == closed_dsn) {
      EXPECT_EQ(got[0].second.rfind(want, 0), 0u) << got[0].second;
    } else {
      EXPECT_EQ(got[0].second, want);
    }
  }
}

TEST(ErrorReportClient, FlushWaitsWithATimeOut) {
  HttpTestServer slow(HttpTestServer::Reply{200, "OK", {}, "{}", 2000ms});
  auto client = ErrorReportClient::New(DsnFor(slow));
  ASSERT_TRUE(client.has_value());
  Results results;
  EXPECT_TRUE((*client)->Flush(0ms));  // nothing captured yet
  (*client)->Capture(Event("one"), results.Callback());
  (*client)->Capture(Event("two"), results.Callback());
  EXPECT_FALSE((*client)->Flush(200ms));  // the endpoint takes 2 s per event
  EXPECT_TRUE(results.Get().empty());
  EXPECT_TRUE((*client)->Flush(20s));
  auto got = results.Get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, "");
  EXPECT_EQ(got[1].second, "");
  auto requests = slow.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Json::parse(requests[0].body)["message"], "one");  // in capture order
  EXPECT_EQ(Json::parse(requests[1].body)["message"], "two");
}

TEST(ErrorReportClient, AFullQueueDropsAndCountsInsteadOfWaiting) {
  HttpTestServer slow(HttpTestServer::Reply{200, "OK", {}, "{}", 2000ms});
  ErrorReportClientOptions options;
  options.queue_capacity = 2;
  auto client = ErrorReportClient::New(DsnFor(slow), options);
  ASSERT_TRUE(client.has_value());
  Results results;
  auto first = (*client)->Capture(Event("in flight"), results.Callback());
  ASSERT_TRUE(slow.WaitForRequests(1, 10s));  // the worker holds it: the queue is empty again
  EXPECT_FALSE((*client)->Capture(Event("queued 1"), results.Callback()).error);
  EXPECT_FALSE((*client)->Capture(Event("queued 2"), results.Callback()).error);
  auto dropped = (*client)->Capture(Event("dropped"), results.Callback());
  ASSERT_TRUE(dropped.error);
  EXPECT_EQ(dropped.error.Message(), "error-reporting queue is full, 1 events dropped");
  EXPECT_EQ(dropped.event_id.size(), 32u);
  EXPECT_EQ((*client)->Dropped(), 1u);
  ASSERT_TRUE((*client)->Flush(30s));
  EXPECT_EQ(results.Get().size(), 3u);  // the dropped event has no completion
  EXPECT_EQ(slow.requests().size(), 3u);
}

TEST(ErrorReportClient, DestructionCutsASlowSendShortAndCompletesEveryEvent) {
  HttpTestServer slow(HttpTestServer::Reply{200, "OK", {}, "{}", 60000ms});
  Results results;
  {
    auto client = ErrorReportClient::New(DsnFor(slow));
    ASSERT_TRUE(client.has_value());
    (*client)->Capture(Event("in flight"), results.Callback());
    ASSERT_TRUE(slow.WaitForRequests(1, 10s));
    (*client)->Capture(Event("waiting"), results.Callback());
  }  // would take a minute if the send were not cut short
  auto got = results.Get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, "error-reporting client closed during the send");
  EXPECT_EQ(got[1].second, "error-reporting client closed before sending");
}

TEST(ErrorReportClient, ACompletionMayCaptureAgain) {
  HttpTestServer server(HttpTestServer::Reply{503, "Unavailable", {}, "{}", 0ms});
  auto client = ErrorReportClient::New(DsnFor(server));
  ASSERT_TRUE(client.has_value());
  ErrorReportClient* c = client->get();
  std::atomic<int> calls{0};
  std::function<void(const std::string&, const base::Error&)> again = [&](const std::string&, const base::Error&) {
    if (calls.fetch_add(1) == 0) c->Capture(Event("second"), again);
  };
  c->Capture(Event("first"), again);
  ASSERT_TRUE(server.WaitForRequests(2, 10s));
  ASSERT_TRUE(c->Flush(10s));
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace tovu::logger
