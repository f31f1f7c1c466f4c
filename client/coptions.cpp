/*
 * Moves settings between the command line, the configuration store and COptions.
 * DefineAndBindFlags and LoadTLSOptionFiles write to the store; COptionsFromConfig only reads it
 * and fills one COptions value step by step, returning at the first error so that a partly filled
 * value never reaches the caller. The TLS code sees the store through the StoreLookup function,
 * while actors are read from small stores cut out of it by Narrow.
 */
#include "client/coptions.h"

#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"
#include "logger/discard_logger.h"
#include "tools/file_path.h"

namespace tovu {

namespace {

constexpr std::string_view kActorsPrefix = "actors.";
constexpr std::string_view kStoreFile = "pstore.db";

// The actor key of a listed key "actors.<actor key>[.<rest>]", or nothing.
std::optional<std::string> ActorKeyOf(const std::string& key) {
  if (key.size() <= 6 || key.compare(0, kActorsPrefix.size(), kActorsPrefix) != 0) return std::nullopt;
  size_t start = kActorsPrefix.size();
  size_t dot = key.find('.', start);
  // The actor key ends at the next dot or, without one, at the end of the key. For
  // "actors.foo.bar", start is 7 and dot is 10, so three characters, "foo", are returned;
  // "actors.foo" gives "foo" as well.
  return key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
}

// The store narrowed to one group: a store holding the group's entries;
// null when the key does not hold a group.
std::unique_ptr<tools::ConfigStore> Narrow(const tools::ConfigStore& store, const std::string& group_key) {
  tools::ConfigValue group = store.Get(group_key);
  const tools::ConfigMap* m = group.If<tools::ConfigMap>();
  if (m == nullptr) return nullptr;
  auto sub = std::make_unique<tools::ConfigStore>();
  // Entries keep their keys relative to the group, so ReadActor looks them up without the
  // "actors.<actor key>." prefix.
  for (const auto& e : *m) sub->Set(e.key, e.value);
  return sub;
}

base::Error ReadActors(const tools::ConfigStore& store, Logger& log, std::vector<ActorOptions>& out) {
  std::set<std::string> seen;
  for (const std::string& key : store.AllKeys()) {
    std::optional<std::string> actor_key = ActorKeyOf(key);
    // Several listed keys can belong to one actor: "actors.foo.a" and "actors.foo.b" both give
    // "foo". The insert succeeds only for the first, so the group is read once and the actor takes
    // the place of its first key.
    if (!actor_key || !seen.insert(*actor_key).second) continue;
    log.Noticef("Loading actor %s options", *actor_key);
    auto sub = Narrow(store, std::string(kActorsPrefix) + *actor_key);
    if (!sub) return base::Errorf("Actor %s must be a group of keys", *actor_key);
    auto actor = ReadActor(*sub, *actor_key);
    // Actors read before the failure stay in `out`; COptionsFromConfig drops them together with
    // its unfinished options.
    if (!actor) return actor.error();
    out.push_back(std::move(*actor));
  }
  return nullptr;
}

}  // namespace

void DefineAndBindFlags(tools::ConfigStore& store, FlagSource& flags) {
  for (const FlagDef& def : kClientFlags) {
    tools::FlagBinding binding = flags.Define(def);
    // Name and default are overwritten from the definition whatever Define put there, so the table
    // kClientFlags stays the one source for both.
    binding.name = std::string(def.name);
    binding.default_value = std::string(def.default_value);
    store.BindFlag(def.name, std::move(binding));
  }
}

std::chrono::nanoseconds SecondsToDuration(double seconds) {
  using std::chrono::nanoseconds;
  // NaN has to be caught first: it compares false with both limits below and would reach the
  // integer cast, which is undefined for it.
  if (std::isnan(seconds)) return nanoseconds(0);
  // Truncation drops any part of a nanosecond: 0.25 gives 250000000, and 1.5e-9 gives 1.
  double ns = std::trunc(seconds * 1e9);
  // 2^63 is exactly representable; every double below it converts safely.
  if (ns >= 9223372036854775808.0) return nanoseconds::max();
  // The comparison is strict, unlike the upper one, because -2^63 itself fits into int64_t while
  // +2^63 does not.
  if (ns < -9223372036854775808.0) return nanoseconds::min();
  return nanoseconds(static_cast<int64_t>(ns));
}

nrpc::AsyncErrorHandler NatsAsyncErrorHandler(std::shared_ptr<Logger> log) {
  if (!log) log = std::make_shared<logger::DiscardLogger>();
  // The handler owns a share of the logger, so the logger lives at least as long as the connection
  // code keeps the handler.
  return [log = std::move(log)](uint64_t, const std::string& subject, const base::Error& err) {
    if (!subject.empty()) {
      log->Errorf("Error on sub %s: %s", subject, err);
    } else {
      log->Errorf("Error %s", err);
    }
  };
}

base::Result<COptions> COptionsFromConfig(const tools::ConfigStore& store, api::Account_Type type,
                                          std::string_view config_dir, std::shared_ptr<Logger> log) {
  if (!log) log = std::make_shared<logger::DiscardLogger>();
  COptions opts;
  opts.Name = store.GetString("account-name");
  opts.Type = type;
  opts.ForceStart = store.GetBool("force-start");
  opts.NoReconnect = store.GetBool("no-reconnect");
  opts.NatsTimeout = store.GetDuration("nats-timeout");
  opts.ConnOptions.url = store.GetString("nats-url");
  double tls_timeout = store.GetFloat("tls.timeout");
  // The check precedes the conversion because SecondsToDuration would quietly turn NaN into 0 and
  // infinity into the largest duration. The isfinite test is needed for NaN, which passes both
  // range comparisons. Both 0 and 86400 are accepted.
  if (!std::isfinite(tls_timeout) || tls_timeout < 0 || tls_timeout > kMaxConnectTimeoutSeconds) {
    return base::Fail(base::Errorf("Invalid tls.timeout '%s': expected a number of seconds from 0 to %d",
                                   store.GetString("tls.timeout"), kMaxConnectTimeoutSeconds));
  }
  opts.ConnOptions.connect_timeout = SecondsToDuration(tls_timeout);
  // The logger is copied here, not moved, since reading the actors and the TLS material below
  // still uses it.
  opts.ConnOptions.on_async_error = NatsAsyncErrorHandler(log);

  if (std::string id = store.GetString("account-id"); !id.empty()) {
    auto uuid = record::UUIDFromString(id);
    if (!uuid) return base::Fail(uuid.error());
    opts.ID = *uuid;
  }

  if (base::Error err = ReadActors(store, *log, opts.ActorList)) return base::Fail(err);

  auto tls = ReadTLSOptions(StoreLookup(store), *log);
  if (!tls) return base::Fail(tls.error());
  opts.TLS = std::move(*tls);

  opts.SentryDSN = store.GetString("sentry.dsn");

  std::string dir = store.GetString("persistent-store");
  if (dir.empty()) dir = std::string(config_dir);
  // The persistent store comes last, so an invalid timeout, account ID, actor or TLS entry ends
  // the function before the store is created.
  auto pstore = NewFilePersistentStore(tools::JoinPath(dir, kStoreFile));
  if (!pstore) return base::Fail(pstore.error());
  opts.PersistentStore = std::move(*pstore);
  return opts;
}

ConfigLookup StoreLookup(const tools::ConfigStore& store) {
  return [&store](std::string_view key) -> std::optional<std::string> {
    std::string v = store.GetString(key);
    if (v.empty()) return std::nullopt;
    return v;
  };
}

base::Result<std::shared_ptr<TLSOptionsSaver>> LoadTLSOptionFiles(tools::ConfigStore& store,
                                                                  std::string_view config_file, Logger& log) {
  // Passing a ConfigLookup as the first argument selects the overload of tls_options.h; this
  // function takes a store, so it does not call itself.
  auto files = LoadTLSOptionFiles(StoreLookup(store), config_file, log);
  if (!files) return base::Fail(files.error());
  // Reached only after a successful load, so on failure no override has been written to the store.
  for (const auto& [key, value] : files->overrides) store.Set(key, value);
  return std::move(files->saver);
}

}  // namespace tovu
