#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
// <regex> of g++ 12 draws false -Wmaybe-uninitialized warnings under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "client/error_reporting_logger.h"
#include "client/logger.h"
#include "client/prefixed_logger.h"
#include "logger/line_logger.h"
#include "support/http_test_server.h"
#include "support/log_test_util.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::HttpTestServer;
using testsupport::FileText;
using testsupport::StderrCapture;
using testsupport::ExitRecorder;

LoggerOptions Options(std::string log_file, std::string remote, bool syslog, bool logtime, bool debug, bool trace) {
  LoggerOptions o;
  o.LogFile = std::move(log_file);
  o.RemoteSyslog = std::move(remote);
  o.Syslog = syslog;
  o.Logtime = logtime;
  o.Debug = debug;
  o.Trace = trace;
  return o;
}

std::string Pid() { return "[" + std::to_string(::getpid()) + "] "; }

std::shared_ptr<Logger> FileLogger(const std::string& path, bool debug = false) {
  auto log = logger::NewFileLogger(path, false, debug, false, true);
  EXPECT_TRUE(log.has_value());
  return *log;
}

std::shared_ptr<logger::ErrorReportClient> ClientFor(const std::string& dsn) {
  auto client = logger::ErrorReportClient::New(dsn);
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  return std::shared_ptr<logger::ErrorReportClient>(std::move(*client));
}

std::string DsnFor(const HttpTestServer& server) {
  return "http://pub:secret@127.0.0.1:" + std::to_string(server.port()) + "/3";
}

TEST(PrefixedLogger, PutsTheLiteralPrefixAfterTheLabel) {
  testsupport::ScratchDir dir;
  auto base = FileLogger(dir.File("a.log"), true);
  auto counter = NewPrefixedLogger("[actor/counter] ", base);
  counter->Noticef("started");
  counter->Debugf("tick %d", 2);
  counter->Tracef("trace stays off");
  // A name from the bus is text, not a format.
  auto odd = NewPrefixedLogger("[actor/100%s%d%n] ", base);
  odd->Errorf("value %d", 5);
  ExitRecorder exit;
  odd->Fatalf("stop");
  EXPECT_EQ(exit.status(), 1);
  const std::string p = Pid();
  EXPECT_EQ(FileText(dir.File("a.log")), p + "[INF] [actor/counter] started\n" + p + "[DBG] [actor/counter] tick 2\n" +
                                             p + "[ERR] [actor/100%s%d%n] value 5\n" + p +
                                             "[FTL] [actor/100%s%d%n] stop\n");
}

TEST(ErrorReportingLogger, WritesTheLineThenReportsItWithItsParts) {
  HttpTestServer server;
  testsupport::ScratchDir dir;
  auto base = FileLogger(dir.File("r.log"));
  auto client = ClientFor(DsnFor(server));
  auto reporting = NewErrorReportingLogger(client, base);
  // An actor's logger over the client's: the prefix reaches the event too.
  auto actor = NewPrefixedLogger("[actor/a%b] ", reporting);
  actor->Errorf("Could not process %s: %d", std::string("env"), 7);
  reporting->Noticef("not reported");
  reporting->Debugf("not reported");
  ExitRecorder exit;
  reporting->Fatalf("not reported either");
  ASSERT_TRUE(client->Flush(10s));

  const std::string p = Pid();
  EXPECT_EQ(FileText(dir.File("r.log")), p + "[INF] Errors will be sent to sentry\n" + p +
                                             "[ERR] [actor/a%b] Could not process env: 7\n" + p +
                                             "[INF] not reported\n" + p + "[FTL] not reported either\n");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  Json j = Json::parse(requests[0].body);
  EXPECT_EQ(j["message"], "[actor/a%b] Could not process env: 7");
  EXPECT_EQ(j["logentry"]["message"], "[actor/a%%b] Could not process %s: %d");
  EXPECT_EQ(j["logentry"]["params"], Json::array({"env", "7"}));
  EXPECT_FALSE(j.contains("tags"));
}

TEST(ErrorReportingLogger, AFailedReportIsLoggedOnTheWrappedLoggerOnly) {
  HttpTestServer failing(testsupport::HttpReply{500, "Internal Server Error", {}, "{}", 0ms});
  testsupport::ScratchDir dir;
  auto base = FileLogger(dir.File("f.log"));
  auto client = ClientFor(DsnFor(failing));
  auto reporting = NewErrorReportingLogger(client, base);
  reporting->Errorf("boom");
  ASSERT_TRUE(client->Flush(10s));
  ASSERT_TRUE(failing.WaitForRequests(1, 1s));
  std::string id = Json::parse(failing.requests()[0].body)["event_id"];
  const std::string p = Pid();
  EXPECT_EQ(FileText(dir.File("f.log")), p + "[INF] Errors will be sent to sentry\n" + p + "[ERR] boom\n" + p +
                                             "[ERR] Error sending " + id + " to sentry: HTTP status 500\n");
  EXPECT_EQ(failing.requests().size(), 1u);  // the failure line was not reported again
}

TEST(ErrorReportingLogger, AnUnreachableServiceIsReportedLater) {
  testsupport::LoopbackSocket closed(SOCK_STREAM);
  std::string dsn = "http://pub@127.0.0.1:" + std::to_string(closed.port()) + "/3";
  closed.Close();
  testsupport::ScratchDir dir;
  auto client = ClientFor(dsn);
  auto reporting = NewErrorReportingLogger(client, FileLogger(dir.File("u.log")));
  reporting->Errorf("lost %d", 1);
  ASSERT_TRUE(client->Flush(10s));
  auto lines = testsupport::SplitLines(FileText(dir.File("u.log")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], Pid() + "[ERR] lost 1");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(^\[\d+\] \[ERR\] Error sending [0-9a-f]{32} to sentry: .+$)")))
      << lines[2];
}

TEST(ErrorReportingLogger, ASlowServiceDoesNotHoldTheCaller) {
  HttpTestServer slow(testsupport::HttpReply{200, "OK", {}, "{}", 2000ms});
  testsupport::ScratchDir dir;
  auto client = ClientFor(DsnFor(slow));
  auto reporting = NewErrorReportingLogger(client, FileLogger(dir.File("s.log")));
  for (int i = 0; i < 3; ++i) reporting->Errorf("slow %d", i);
  // Every line is written although no report has been answered yet.
  EXPECT_FALSE(client->Flush(0ms));
  const std::string p = Pid();
  EXPECT_EQ(FileText(dir.File("s.log")),
            p + "[INF] Errors will be sent to sentry\n" + p + "[ERR] slow 0\n" + p + "[ERR] slow 1\n" + p + "[ERR] slow 2\n");
}

TEST(GetLogger, DefaultsToStandardErrorWithPidAndPlainLabels) {
  StderrCapture capture;
  auto log = GetLogger({});
  log->Noticef("Now Running");
  log->Debugf("off");
  log->Tracef("off");
  auto debug = GetLogger(Options("", "", false, false, true, true));
  debug->Debugf("on");
  debug->Tracef("on");
  const std::string p = Pid();
  EXPECT_EQ(capture.Stop(), p + "[INF] Now Running\n" + p + "[DBG] on\n" + p + "[TRC] on\n");
}

TEST(GetLogger, ChoosesTheFileFirstThenTheRemoteServer) {
  testsupport::ScratchDir dir;
  testsupport::LoopbackSocket udp(SOCK_DGRAM);
  std::string remote = "udp://127.0.0.1:" + std::to_string(udp.port());
  StderrCapture capture;
  GetLogger(Options(dir.File("x.log"), remote, true, true, false, false))->Noticef("to file");
  GetLogger(Options("", remote, true, false, false, false))->Noticef("to remote");
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_TRUE(std::regex_match(FileText(dir.File("x.log")),
                               std::regex(R"(^\[\d+\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[INF\] to file\n$)")));
  auto got = testsupport::ReceiveDatagram(udp.fd(), 5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::regex_match(*got, std::regex(R"(^<5>.* gnatsd\[\d+\]: to remote$)"))) << *got;
}

TEST(GetLogger, ABackEndThatCannotBeMadeIsFatal) {
  testsupport::ScratchDir dir;
  const std::pair<LoggerOptions, std::string> cases[] = {
      {Options(dir.File("no/such/dir.log"), "", false, false, false, false),
       "error opening file: open " + dir.File("no/such/dir.log") + ": No such file or directory"},
      {Options("", "ftp://h:1", false, false, false, false), "error invalid network type: \"ftp\""},
      {Options("", "unix:///nonexistent/sock", false, false, false, false),
       "error connecting to syslog: \"connect unix /nonexistent/sock: No such file or directory\""},
  };
  for (const auto& [options, want] : cases) {
    ExitRecorder exit;
    StderrCapture capture;
    auto log = GetLogger(options);
    std::string err = capture.Stop();
    EXPECT_EQ(exit.status(), 1) << want;
    EXPECT_NE(log, nullptr);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$)"))) << err;
    EXPECT_EQ(m[1].str(), want);
  }
}

}  // namespace
}  // namespace tovu
