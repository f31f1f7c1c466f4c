/*
 * Checks syslog URL parsing, record formatting and the remote loggers that NewRemoteSysLogger
 * returns, using real sockets opened by the tests. The delivery tests set up the receiving socket
 * before the logger, because the logger connects while it is being created. They then log a few
 * messages, read the raw bytes back and match them against RecordShape, which builds the expected
 * pattern from priority, host and message. Datagram tests take one record per datagram, while
 * stream tests split what they receive at line feeds.
 */
#include "logger/sys_logger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

// <regex> of g++ 12 draws false -Wmaybe-uninitialized warnings under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "logger/syslog_sender.h"
#include "support/log_test_util.h"

namespace tovu::logger {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackSocket;
using testsupport::ReceiveDatagram;
using testsupport::ExitRecorder;
using testsupport::ScratchDir;

std::string HostName() {
  // The buffer is zeroed and gethostname is told it is one byte shorter, so the name ends in a NUL
  // even when it is cut off.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// "<PRI>Mmm dd hh:mm:ss HOST gnatsd[PID]: MSG", HOST left out when empty.
std::regex RecordShape(int priority, const std::string& host, const std::string& msg) {
  // Dots and hyphens are escaped to match literally, so "my-box.lan" becomes "my\-box\.lan". The
  // space belongs to the host part, so that an empty host leaves no double space.
  std::string h = host.empty() ? "" : std::regex_replace(host, std::regex(R"([.\-])"), R"(\$&)") + " ";
  // The message goes in as a pattern, not as literal text. The day may start with a space, as in "
  // 2", and the PID is our own because the logger runs inside the test process.
  return std::regex("^<" + std::to_string(priority) + ">[A-Z][a-z]{2} [ 1-3][0-9] \\d\\d:\\d\\d:\\d\\d " + h +
                    "gnatsd\\[" + std::to_string(::getpid()) + "\\]: " + msg + "$");
}

TEST(SyslogUrl, ParsesTransportsAndRejectsOthers) {
  struct Case {
    std::string url;
    std::string error;  // empty: parses
    SyslogTransport transport;
    std::string host, path;
  };
  // The "TCP" row shows that the case of the scheme does not matter. Rows with an error leave the
  // transport as {}, which is not compared.
  const Case cases[] = {
      {"udp://127.0.0.1:514", "", SyslogTransport::kUdp, "127.0.0.1:514", ""},
      {"TCP://logs.example:6514", "", SyslogTransport::kTcp, "logs.example:6514", ""},
      {"tcp://[::1]:514", "", SyslogTransport::kTcp, "[::1]:514", ""},
      {"unix:///dev/log", "", SyslogTransport::kUnix, "", "/dev/log"},
      {"ftp://example:21", "error invalid network type: \"ftp\"", {}, "", ""},
      {"http://x:1", "error invalid network type: \"http\"", {}, "", ""},
      {"no-scheme", "invalid URL \"no-scheme\": missing scheme", {}, "", ""},
      {"udp://h:1\n", "invalid URL \"udp://h:1\\n\": invalid control character", {}, "", ""},
  };
  for (const Case& c : cases) {
    auto a = ParseSyslogUrl(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(a.has_value()) << c.url;
      EXPECT_EQ(a.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.url << ": " << a.error().Message();
    EXPECT_EQ(a->transport, c.transport) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->path, c.path) << c.url;
  }
}

TEST(SyslogRecord, FormatsPriorityLocalTimeHostTagAndPid) {
  struct tm tm {};
  // tm_year counts from 1900 and tm_mon from 0, so 106 and 0 stand for January 2006.
  tm.tm_year = 2006 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 15;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // With -1, mktime works out daylight saving itself, so the record shows 15:04:05 again in the
  // machine's own time zone.
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(mktime(&tm));
  EXPECT_EQ(FormatSyslogRecord(5, t, "box", "gnatsd", 4711, "hello"), "<5>Jan  2 15:04:05 box gnatsd[4711]: hello");
  // An empty host takes its space with it, and the message loses its final line feed.
  EXPECT_EQ(FormatSyslogRecord(2, t, "", "gnatsd", 1, "bye\n"), "<2>Jan  2 15:04:05 gnatsd[1]: bye");
  tm.tm_mday = 25;
  tm.tm_mon = 11;
  t = std::chrono::system_clock::from_time_t(mktime(&tm));
  // The "%s" must come out unchanged: the message is plain text here, not a format.
  EXPECT_EQ(FormatSyslogRecord(31, t, "h", "gnatsd", 2, "100%s"), "<31>Dec 25 15:04:05 h gnatsd[2]: 100%s");
}

TEST(RemoteSysLogger, UdpRecordsCarrySeveritiesAndFatalExits) {
  LoopbackSocket server(SOCK_DGRAM);
  // The flags are debug, then trace, so Debugf must send nothing here while Tracef does.
  auto log = NewRemoteSysLogger("udp://127.0.0.1:" + std::to_string(server.port()), false, true);
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  // Has to exist before Fatalf is called, as it catches the exit that would otherwise end the test
  // program.
  ExitRecorder exit;
  (*log)->Noticef("notice %d", 1);
  (*log)->Errorf("error %s", std::string("two"));
  (*log)->Debugf("debug is off");
  (*log)->Tracef("trace is on");
  (*log)->Fatalf("fatal %d", 4);
  EXPECT_EQ(exit.status(), 1);
  const std::string host = HostName();
  // Listed in the order of logging. The priorities are bare severities (facility 0), and trace
  // shares 5 with notice.
  const std::pair<int, std::string> want[] = {
      {5, "notice 1"}, {3, "error two"}, {5, "trace is on"}, {2, "fatal 4"}};
  for (const auto& [priority, msg] : want) {
    auto got = ReceiveDatagram(server.fd(), 5s);
    ASSERT_TRUE(got.has_value()) << msg;
    EXPECT_TRUE(std::regex_match(*got, RecordShape(priority, host, msg))) << *got;
  }
  // A short extra wait shows that no fifth datagram follows, such as one for the debug message.
  EXPECT_FALSE(ReceiveDatagram(server.fd(), 100ms).has_value());
}

TEST(RemoteSysLogger, TcpRecordsEndWithALineFeedAndSurviveAReconnect) {
  LoopbackSocket server(SOCK_STREAM);
  auto log = NewRemoteSysLogger("tcp://127.0.0.1:" + std::to_string(server.port()), true, false);
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  // Nothing has been logged yet, so this accept succeeds only if creating the logger already
  // connects.
  int conn = testsupport::AcceptWithin(server.fd(), 5s);
  ASSERT_GE(conn, 0);
  (*log)->Debugf("first %d", 1);
  (*log)->Noticef("second");
  (*log)->Tracef("trace is off");
  std::string got = testsupport::ReceiveLines(conn, 2, 5s);
  auto lines = testsupport::SplitLines(got);
  ASSERT_EQ(lines.size(), 2u) << got;
  EXPECT_TRUE(std::regex_match(lines[0], RecordShape(7, HostName(), "first 1"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], RecordShape(5, HostName(), "second"))) << lines[1];
  ::close(conn);

  // The server dropped the connection: a later record is sent again on a new
  // one. Records written into the dead connection before the sender notices
  // are lost, so write until one arrives (bounded).
  int conn2 = -1;
  // Each round waits up to 100 ms in the accept, which also spaces out the records: 50 rounds give
  // the sender about 5 s to reconnect.
  for (int i = 0; i < 50 && conn2 < 0; ++i) {
    (*log)->Errorf("after reconnect %d", i);
    conn2 = testsupport::AcceptWithin(server.fd(), 100ms);
  }
  ASSERT_GE(conn2, 0);
  std::string again = testsupport::ReceiveLines(conn2, 1, 5s);
  // A search, since more than one record may have arrived. The ^ still demands that the new
  // connection starts with a whole record, and the number is left open because earlier ones may be
  // lost.
  EXPECT_TRUE(std::regex_search(again, std::regex(R"(^<3>.* gnatsd\[\d+\]: after reconnect \d+\n)"))) << again;
  ::close(conn2);
}

TEST(RemoteSysLogger, UnixDatagramRecordsHaveNoHost) {
  ScratchDir dir;
  std::string path = dir.File("log.sock");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // sun_path is a small fixed array and snprintf cuts a longer path short, so the scratch path has
  // to fit for the logger to find this socket.
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  auto log = NewRemoteSysLogger("unix://" + path, false, false);
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  (*log)->Noticef("local %s", std::string("socket"));
  auto got = ReceiveDatagram(fd, 5s);
  ::close(fd);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::regex_match(*got, RecordShape(5, "", "local socket"))) << *got;
}

TEST(RemoteSysLogger, UnixStreamRecordsEndWithALineFeed) {
  ScratchDir dir;
  std::string path = dir.File("stream.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  // A stream connect is refused until the socket listens, so this must come before the logger is
  // made.
  ASSERT_EQ(::listen(fd, 4), 0);
  // The URL has the same form as for the datagram socket, so the logger has to find out the socket
  // type by itself.
  auto log = NewRemoteSysLogger("unix://" + path, false, false);
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  int conn = testsupport::AcceptWithin(fd, 5s);
  ASSERT_GE(conn, 0);
  (*log)->Errorf("one");
  (*log)->Noticef("two");
  std::string got = testsupport::ReceiveLines(conn, 2, 5s);
  ::close(conn);
  ::close(fd);
  auto lines = testsupport::SplitLines(got);
  ASSERT_EQ(lines.size(), 2u) << got;
  EXPECT_TRUE(std::regex_match(lines[0], RecordShape(3, "", "one"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], RecordShape(5, "", "two"))) << lines[1];
}

TEST(RemoteSysLogger, UnreachableServersAreConnectionErrors) {
  // Opened just to obtain a port number. Once it is closed, nobody listens there and a connect is
  // refused.
  LoopbackSocket closed(SOCK_STREAM);
  std::string port = std::to_string(closed.port());
  closed.Close();
  struct Case {
    std::string url, error;
  };
  // A missing port is reported as a connection error, whereas an unknown scheme keeps its plain
  // parse error without the "error connecting to syslog" prefix.
  const Case cases[] = {
      {"tcp://127.0.0.1:" + port,
       "error connecting to syslog: \"connect tcp 127.0.0.1:" + port + ": Connection refused\""},
      {"unix:///nonexistent/log.sock",
       "error connecting to syslog: \"connect unix /nonexistent/log.sock: No such file or directory\""},
      {"udp://127.0.0.1", "error connecting to syslog: \"connect udp 127.0.0.1: missing port in address\""},
      {"gopher://x:70", "error invalid network type: \"gopher\""},
  };
  for (const Case& c : cases) {
    auto log = NewRemoteSysLogger(c.url, false, false);
    ASSERT_FALSE(log.has_value()) << c.url;
    EXPECT_EQ(log.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace tovu::logger
