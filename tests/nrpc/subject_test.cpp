// Building subjects with checked parameters, and parsing them on the
// serving side.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nrpc/subject.h"
#include "nrpc/subject_parse.h"

namespace tovu::nrpc {
namespace {

TEST(BuildSubjectTest, ParametersAreSingleTokens) {
  // A Fixed part may hold several tokens joined by dots, while a Param must be exactly one.
  auto ok = BuildSubject({Fixed("tovu.default.client"), Param("0f8fad5b-d9cb-469f-a165-70867728950e"),
                          Fixed("getactors")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "tovu.default.client.0f8fad5b-d9cb-469f-a165-70867728950e.getactors");
  // An empty Fixed part is left out altogether, so no doubled dot appears between "default" and
  // "core". An empty Param, in contrast, is refused below.
  EXPECT_EQ(*BuildSubject({Fixed("tovu.default"), Fixed(""), Fixed("core.events"), Fixed("actor")}),
            "tovu.default.core.events.actor");

  // Each value would change the subject's shape: an empty token, an extra one, a wildcard, or
  // whitespace and control characters. CR LF ends a line of the NATS protocol, so it must not get
  // into a subject. The last string is given its length of 3, since otherwise it would stop at the
  // NUL and be a valid "a".
  for (std::string bad : {std::string(), std::string("a.b"), std::string("*"), std::string("a>"), std::string("a b"),
                          std::string("a\tb"), std::string("a\r\nPUB x 1"), std::string("a\0b", 3)}) {
    auto r = BuildSubject({Fixed("tovu.default.client.whoami"), Param(bad)});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Message().find("Invalid subject parameter"), std::string::npos);
  }
}

// A literal subject has no wildcards, no whitespace and no empty tokens, whether at the start, in
// the middle or at the end.
TEST(IsLiteralSubjectTest, Table) {
  EXPECT_TRUE(IsLiteralSubject("_INBOX.abc.in.XYZ"));
  EXPECT_TRUE(IsLiteralSubject("a"));
  for (const char* bad : {"", "a.*", ">", "a.>", "a..b", ".a", "a.", "a b", "a*b"}) {
    EXPECT_FALSE(IsLiteralSubject(bad)) << bad;
  }
}

TEST(ParseSubjectTest, Table) {
  struct Case {
    std::string subject;
    std::string error;  // "" = parses
    std::string param;
    std::string method;
    // How many tokens are left after the method name. ParseSubject leaves them uninterpreted, so
    // even the two in "json.x" parse here.
    size_t tail = 0;
  } cases[] = {
      {"tovu.default.actoragent.A", "Invalid subject len. Expects number of parts >= 5, got 4", "", "", 0},
      {"tovu.other.actoragent.A.process", "Invalid subject prefix. Expected 'default', got 'other'", "", "", 0},
      {"x.default.actoragent.A.process", "Invalid subject prefix. Expected 'tovu', got 'x'", "", "", 0},
      {"tovu.default.broker.A.process", "Invalid subject. Service should be 'actoragent', got 'broker'", "", "", 0},
      {"tovu.default.actoragent.A.process", "", "A", "process", 0},
      {"tovu.default.actoragent.A.process.json", "", "A", "process", 1},
      {"tovu.default.actoragent.A.Process.json.x", "", "A", "Process", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    // No package parameters and one service parameter: two prefix tokens, the service, its
    // parameter and the method give the minimum of 5 parts in the first case's error.
    auto r = ParseSubject("tovu.default", 0, "actoragent", 1, c.subject);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->package_params.empty());
    ASSERT_EQ(r->service_params.size(), 1u);
    EXPECT_EQ(r->service_params[0], c.param);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->tail.size(), c.tail);
  }

  // Package parameters and an empty package subject.
  auto p = ParseSubject("", 1, "svc", 0, "P.svc.m");
  // With an empty package subject the package parameter comes first: "P" is the parameter, "svc"
  // the service and "m" the method.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->package_params, std::vector<std::string>{"P"});
  EXPECT_EQ(p->method, "m");
  // An empty subject counts as 0 parts, not as one empty part; the minimum of 2 is the service and
  // the method.
  EXPECT_EQ(ParseSubject("", 0, "svc", 0, "").error().Message(),
            "Invalid subject len. Expects number of parts >= 2, got 0");
}

TEST(ParseSubjectTailTest, Table) {
  using V = std::vector<std::string>;
  auto none = ParseSubjectTail(0, V{});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->encoding, "protobuf");
  EXPECT_EQ(ParseSubjectTail(0, V{"json"})->encoding, "json");
  EXPECT_EQ(ParseSubjectTail(0, V{"xml"})->encoding, "xml");  // checked when decoding
  EXPECT_EQ(ParseSubjectTail(0, V{"json", "x"}).error().Message(),
            "Invalid subject tail length. Expects 0 or 1 parts, got 2");
  // The first two tokens are the method's parameters and the one left over is the encoding, so 2
  // or 3 tokens are accepted.
  auto two = ParseSubjectTail(2, V{"a", "b", "json"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->method_params, (V{"a", "b"}));
  EXPECT_EQ(two->encoding, "json");
  EXPECT_EQ(ParseSubjectTail(2, V{"a"}).error().Message(),
            "Invalid subject tail length. Expects 2 or 3 parts, got 1");
}

}  // namespace
}  // namespace tovu::nrpc
