// Taking a request's subject apart on the serving side.
//
// A subject is the package subject, the package parameters, the service
// subject, the service parameters, the method name and a tail: the method
// parameters and, for an encoding other than "protobuf", the encoding.
//
//   auto p = nrpc::ParseSubject("tovu.default", 0, "actoragent", 1, msg.subject);
//   // p->service_params[0] is the actor ID, p->method "process"
//   auto t = nrpc::ParseSubjectTail(0, p->tail);   // t->encoding "protobuf" or "json"
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovu::nrpc {

struct ParsedSubject {
  std::vector<std::string> package_params;
  std::vector<std::string> service_params;
  std::string method;              // as written in the subject
  std::vector<std::string> tail;   // the tokens after the method
};

// Errors: "Invalid subject len. Expects number of parts >= %d, got %d",
// "Invalid subject prefix. Expected '%s', got '%s'",
// "Invalid subject. Service should be '%s', got '%s'".
base::Result<ParsedSubject> ParseSubject(std::string_view package_subject, int package_params,
                                         std::string_view service_subject, int service_params,
                                         std::string_view subject);

struct ParsedTail {
  std::vector<std::string> method_params;
  std::string encoding;  // "protobuf" when the tail names none; not checked here
};

// Error: "Invalid subject tail length. Expects %d or %d parts, got %d".
base::Result<ParsedTail> ParseSubjectTail(int method_params, const std::vector<std::string>& tail);

}  // namespace tovu::nrpc
