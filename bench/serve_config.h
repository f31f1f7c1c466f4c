// The files that `tovu-client --config <dir>/serve.yaml serve` reads for an
// account with one worker "hello" of service "demo.hello": the
// configuration and the account's certificate file beside it, holding only
// the bus's CA until registration adds the account's key and certificate.
//
// Thread safety: no state; callers writing the same folder take turns.
#pragma once

#include <string>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace tovu::bench {

// Writes <dir>/serve.yaml for `account_name` at `url` and
// <dir>/<account_name>.certs trusting `ca_pem`; the configuration's path.
inline base::Result<std::string> WriteHelloServeConfig(const testsupport::TempDir& dir,
                                                       const std::string& account_name, const std::string& url,
                                                       const std::string& worker_id, const std::string& ca_pem) {
  if (base::Error err = dir.Write("serve.yaml", base::Sprintf("account-name: %s\n"
                                                              "nats-url: %s\n"
                                                              "actors:\n"
                                                              "  hello:\n"
                                                              "    id: %s\n"
                                                              "    kind: worker\n"
                                                              "    service:\n"
                                                              "      type: demo.hello\n",
                                                              account_name, url, worker_id))) {
    return base::Fail(err);
  }
  if (base::Error err = dir.Write(account_name + ".certs", testsupport::RootCaCertsFile(ca_pem))) {
    return base::Fail(err);
  }
  return dir.File("serve.yaml");
}

}  // namespace tovu::bench
