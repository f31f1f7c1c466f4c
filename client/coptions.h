// Client configuration: the client's command-line flags, and COptions, all
// settings of one client, read from the configuration store.
//
// The front end owns the store (flags given on the command line, then the
// environment "TOVUC_<KEY>", then the configuration file, then defaults).
// When it builds its command tree it calls DefineAndBindFlags once with the
// root command's persistent flag set; for a command that builds a client it
// calls LoadTLSOptionFiles (below), then COptionsFromConfig, puts the saver
// into COptions::TLS and builds the client.
//
//   DefineAndBindFlags(store, root_flags);
//   ...
//   auto saver = LoadTLSOptionFiles(store, store.ConfigFileUsed(), *log);
//   auto opts = COptionsFromConfig(store, api::Account_Type::ACTOR, dir, log);
//   opts->TLS.TLSSaver = *saver;
//
// Reading never aborts the process: every failure is returned as an error
// with its text.
//
// Thread safety: the functions keep no state; a COptions is a plain value
// owned by one client.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/tovu.rec.h"
#include "record/uuid.h"
#include "base/result.h"
#include "client/actor_options.h"
#include "client/logger.h"
#include "client/persistent_store.h"
#include "client/tls_options.h"
#include "nrpc/nats_conn.h"
#include "tools/config_store.h"

namespace tovu {

// ---- Flags ----

enum class FlagKind { kString, kBool, kDuration, kFloat };

// One command-line flag. Its configuration key is its name.
struct FlagDef {
  std::string_view name;
  std::string_view shorthand;      // one letter, or empty
  std::string_view default_value;  // as text: "false", "0s", "4", ""
  std::string_view usage;
  FlagKind kind;
};

inline constexpr std::string_view kDefaultNatsURL = "nats://localhost:4222";

// The client's flags, in the order they are defined.
inline constexpr std::array<FlagDef, 11> kClientFlags = {{
    {"nats-url", "u", kDefaultNatsURL, "NATS url", FlagKind::kString},
    {"nats-timeout", "", "0s", "NATS Timeout", FlagKind::kDuration},
    {"account-id", "", "", "Account ID", FlagKind::kString},
    {"account-name", "", "", "Account Name", FlagKind::kString},
    {"tls.private-key", "", "", "Private key (a path or a PEM encoded key)", FlagKind::kString},
    {"tls.certificate", "", "", "Certificate (a path or a PEM encoded cert)", FlagKind::kString},
    {"tls.csr", "", "", "CSR (a path or a PEM encoded CSR)", FlagKind::kString},
    {"tls.timeout", "", "4", "TLS Timeout", FlagKind::kFloat},
    {"force-start", "", "false",
     "Enable force start (stay up even if the server is not reachable on start)", FlagKind::kBool},
    {"no-reconnect", "", "false",
     "Disable auto-reconnect and shutdown as soon as any connection error occurs", FlagKind::kBool},
    {"sentry.dsn", "", "", "Sentry DSN", FlagKind::kString},
}};

// A flag set of the command-line parser.
class FlagSource {
 public:
  virtual ~FlagSource() = default;
  // Defines `def` as a persistent flag and returns how to read it after the
  // command line has been parsed: FlagBinding::changed and ::value. (The
  // binding's name and default are taken from `def`.)
  virtual tools::FlagBinding Define(const FlagDef& def) = 0;
};

// Defines every flag of kClientFlags on `flags`, in order, and binds each to
// the configuration key of the same name.
void DefineAndBindFlags(tools::ConfigStore& store, FlagSource& flags);

// ---- Options ----

// The largest tls.timeout accepted: one day.
inline constexpr int kMaxConnectTimeoutSeconds = 86400;

struct COptions {
  record::UUID ID;                            // account-id; zero when not given
  std::string Name;                        // account-name
  api::Account_Type Type{};                // given by the caller
  std::chrono::nanoseconds NatsTimeout{};  // nats-timeout; 0 keeps the RPC default
  bool ForceStart = false;                 // force-start
  bool NoReconnect = false;                // no-reconnect
  std::vector<ActorOptions> ActorList;     // the actors group
  // The NATS connection: url (nats-url), connect_timeout (tls.timeout
  // seconds) and on_async_error are set here; the client fills the rest.
  nrpc::ConnectOptions ConnOptions;
  std::shared_ptr<tovu::PersistentStore> PersistentStore;  // <persistent-store or config dir>/pstore.db
  std::string SentryDSN;                                   // sentry.dsn; empty: no reporting
  TLSOptions TLS;                                          // decoded tls.* entries; saver set by the caller
};

// Reads the client's options from `store`, in this order, the first failure
// ending it:
//   1. account-name, force-start, no-reconnect, nats-timeout (a duration
//      text; a text without unit, or a number, counts nanoseconds; anything
//      unreadable gives 0), nats-url and tls.timeout (seconds, fractions
//      allowed, truncated to whole nanoseconds; a value that is not finite,
//      negative or above kMaxConnectTimeoutSeconds fails with "Invalid
//      tls.timeout '%s': ..."), with the asynchronous error handler of `log`
//      (NatsAsyncErrorHandler);
//   2. account-id, when not empty, as a UUID text (its parse error);
//   3. every actor of the "actors" group (ReadActor), each once, in the
//      order the store lists its keys, with the notice
//      "Loading actor %s options"; an entry that is a single value rather
//      than a group fails with "Actor %s must be a group of keys";
//   4. the TLS material (ReadTLSOptions: tls.private-key, tls.csr,
//      tls.certificate, tls.rootca);
//   5. sentry.dsn;
//   6. the persistent store "pstore.db" in persistent-store or, when that
//      is empty, in `config_dir` (the path cleaned, relative paths taken
//      from the working directory).
// Notices and debug lines go to `log` (a null logger drops them); the
// asynchronous error handler keeps it.
base::Result<COptions> COptionsFromConfig(const tools::ConfigStore& store, api::Account_Type type,
                                          std::string_view config_dir, std::shared_ptr<Logger> log);

// The asynchronous error handler of a NATS connection: logs, at error level
// on `log`, "Error on sub %s: %s" (the subscription's subject, the error)
// when a subscription is concerned, else "Error %s". Nothing is reported
// elsewhere. Runs on the connection's own event thread. A null logger drops
// the lines.
nrpc::AsyncErrorHandler NatsAsyncErrorHandler(std::shared_ptr<Logger> log);

// tls.timeout seconds as nanoseconds, truncated toward zero; a value beyond
// the 64-bit range of nanoseconds is held at its end, and NaN gives 0.
std::chrono::nanoseconds SecondsToDuration(double seconds);

// ---- TLS material over the store ----

// A look-up of the store's keys as texts; an empty value counts as not set.
// The store must outlive the look-up.
ConfigLookup StoreLookup(const tools::ConfigStore& store);

// LoadTLSOptionFiles of tls_options.h over the store: the values it finds
// (the "-file" defaults of tls.certdir, the entries read from files and from
// the certificate file) are set in the store above every other layer, so
// COptionsFromConfig reads them. Returns the saver for COptions::TLS.
base::Result<std::shared_ptr<TLSOptionsSaver>> LoadTLSOptionFiles(tools::ConfigStore& store,
                                                                  std::string_view config_file, Logger& log);

}  // namespace tovu
