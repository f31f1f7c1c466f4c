/*
 * Runs one registration exchange over a single client: connect, settle the key and signing
 * request, send, then turn the returned status into log lines and an exit status. Each step
 * returns 1 on failure, so a later step can rely on the earlier ones.
 */
#include "client/certificates.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "cmd/registration_text.h"

namespace tovu::cmd {

int DoRegister(bool new_key, bool renew) {
  Logger& log = *Log();
  auto client = GetClient(true);
  if (!client) {
    log.Errorf("%s", client.error());
    return 1;
  }
  if (base::Error err = (*client)->Connect()) {
    log.Errorf("Cannot connect to server: %s", err);
    return 1;
  }
  // The key and the request are made when missing or asked for, and written
  // back through the saver of the client's options together, before the
  // request is sent; so are the reply's certificate and CA.
  const std::string hosts = Store().GetString("hostname");
  // A request is tied to its key, so the key's error is looked at first; either error ends the
  // command before Register sends anything.
  const IdentityOutcome made = (*client)->CreateIdentity(new_key, hosts, "tovu", "tovuctl", renew);
  if (made.key_error) {
    log.Errorf("Cannot create a private key %s", made.key_error);
    return 1;
  }
  if (made.request_error) {
    log.Errorf("Cannot generate a CSR: %s", made.request_error);
    return 1;
  }
  auto status = (*client)->Register();
  if (!status) {
    log.Errorf("Cannot send the registration request: %s", status.error());
    return 1;
  }
  log.Noticef("Successfully sent the registration request.");
  // This test must come before the switch: with `renew` true, ACCEPTED ends here with 1, whereas
  // the switch would return 0 for it. Past this point `renew` implies PENDING.
  if (renew && *status != api::Registration_Status::PENDING) {
    log.Errorf("The server ignored the new CSR. This is most probably because 'account reset-cert' was not called.");
    return 1;
  }
  switch (*status) {
    case api::Registration_Status::PENDING: {
      const COptions opts = (*client)->GetOptions();
      std::vector<std::string> names;
      for (const ActorOptions& a : opts.ActorList) names.push_back(a.Actor.Name);
      log.Noticef("%s", PendingApprovalHint(opts.Name, names, renew));
      return 0;
    }
    case api::Registration_Status::ACCEPTED:
      log.Noticef("The registration was already known by Tovu; it has been automatically accepted.");
      return 0;
    case api::Registration_Status::REJECTED:
      log.Errorf("The registration was already known by Tovu; it has been automatically rejected.");
      return 1;
  }
  // Each case above returns, so only a value matching none of the three enumerators gets here.
  log.Errorf("The server answered with an unknown registration status: %s", *status);
  return 1;
}

}  // namespace tovu::cmd
