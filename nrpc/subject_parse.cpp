/*
 * Splits a dotted subject into tokens and walks them once from left to right, matching the fixed
 * texts and copying the parameters. ParseSubject leaves whatever follows the method in the tail,
 * uninterpreted. ParseSubjectTail then needs the method's parameter count to divide that tail into
 * parameters and encoding.
 */
#include "nrpc/subject_parse.h"

#include "base/format.h"
#include "nrpc/encoding.h"

namespace tovu::nrpc {

namespace {

std::vector<std::string> SplitTokens(std::string_view s) {
  std::vector<std::string> out;
  // Without this, an empty text would give one empty token, and an empty package subject would
  // raise the minimum length by one.
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

base::Result<ParsedSubject> ParseSubject(std::string_view package_subject, int package_params,
                                         std::string_view service_subject, int service_params,
                                         std::string_view subject) {
  const std::vector<std::string> pkg = SplitTokens(package_subject);
  const std::vector<std::string> svc = SplitTokens(service_subject);
  const std::vector<std::string> tokens = SplitTokens(subject);
  const size_t pkg_n = package_params > 0 ? static_cast<size_t>(package_params) : 0;
  const size_t svc_n = service_params > 0 ? static_cast<size_t>(service_params) : 0;

  // The 1 is the method name. "tovu.default" with 0 parameters and "actoragent" with 1 need 2 + 0
  // + 1 + 1 + 1 = 5 tokens. The check below keeps each later tokens[i] in range.
  const size_t min = pkg.size() + pkg_n + svc.size() + svc_n + 1;
  if (tokens.size() < min) {
    return base::Fail(base::Errorf("Invalid subject len. Expects number of parts >= %d, got %d", min,
                                   tokens.size()));
  }
  size_t i = 0;
  for (const std::string& want : pkg) {
    if (tokens[i] != want) {
      return base::Fail(base::Errorf("Invalid subject prefix. Expected '%s', got '%s'", want, tokens[i]));
    }
    ++i;
  }
  ParsedSubject out;
  for (size_t k = 0; k < pkg_n; ++k) out.package_params.push_back(tokens[i++]);
  for (const std::string& want : svc) {
    if (tokens[i] != want) {
      return base::Fail(base::Errorf("Invalid subject. Service should be '%s', got '%s'", want, tokens[i]));
    }
    ++i;
  }
  for (size_t k = 0; k < svc_n; ++k) out.service_params.push_back(tokens[i++]);
  out.method = tokens[i++];
  out.tail.assign(tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.end());
  return out;
}

base::Result<ParsedTail> ParseSubjectTail(int method_params, const std::vector<std::string>& tail) {
  const size_t m = method_params > 0 ? static_cast<size_t>(method_params) : 0;
  // One token beyond the parameters is the encoding. With m = 0, an empty tail gives the default
  // and {"json"} gives "json"; two tokens fail.
  if (tail.size() != m && tail.size() != m + 1) {
    return base::Fail(
        base::Errorf("Invalid subject tail length. Expects %d or %d parts, got %d", m, m + 1, tail.size()));
  }
  ParsedTail out;
  out.method_params.assign(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(m));
  out.encoding = tail.size() == m + 1 ? tail[m] : std::string(kProtobufEncoding);
  return out;
}

}  // namespace tovu::nrpc
