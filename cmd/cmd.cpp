/*
 * Builds the tovu-client command tree with its flags and actions, and prepares configuration and
 * logging for them. Init must come first: it allocates the one State that the accessors,
 * InitConfig, Execute and the client builders share. Execute hands the root command and InitConfig
 * to Run, which parses the flags, calls InitConfig as a hook and then starts the chosen action.
 * InitConfig fills the store and creates the logger; after it, GetClient can turn the store's
 * contents into client options by way of ClientOptions.
 */
#include "cmd/cmd.h"

#include "api/tovu.rec.h"
#include "cmd/commands.h"
#include "tools/file_path.h"

namespace tovu::cmd {

const base::Error ErrNoConfigFile = base::Error::New("You must use a configuration file");

namespace {

constexpr std::string_view kConfigName = "tovu-client";
constexpr std::string_view kEnvPrefix = "TOVUC";
constexpr std::string_view kDefaultHostname = "localhost";

// Kept at one heap address, because the commands point at one another and the store's bindings
// refer to flags inside them.
struct State {
  tools::ConfigStore store;
  std::shared_ptr<Logger> log;
  bool configured = false;

  Command root{"tovu-client", "Tovu client utility",
               "Tovu client utility\n\ntovu-client is a utility for managing a tovu client."};
  Command emit{"emit", "Emit arbitrary data with an emitter"};
  Command reg{"register", "Generate a CSR and ask Tovu for a registration.",
              "Generate a Certificate Signing Request then send it over to Tovu through the\n"
              "unencrypted \"registration\" channel. This tovuctl will only be allowed to send\n"
              "Tovu actual commands once accepted on the Tovu side.\n"
              "This command also outputs the command one has to run on the Tovu side to accept\n"
              "the registration request."};
  Command renew{"renew-cert", "Re-generate a CSR and ask Tovu for its registration.",
                "Re-generate a Certificate Signing Request and optionnaly a private key,\n"
                "then do to register"};
  Command serve{"serve", "Start & serve the configured actors"};

  Flag* config = nullptr;  // the flag "config": cfgFile
};

std::unique_ptr<State> state;

// Init must have run: before it the pointer is null and this dereference is undefined.
State& S() { return *state; }

// Binds a flag to a key of the store.
void Bind(std::string_view key, const Flag& f) {
  tools::FlagBinding b;
  b.name = f.Name();
  b.default_value = f.DefValue();
  // Capturing the reference parameter by reference refers to the Flag itself, so the lambdas stay
  // valid after Bind returns. They read the flag when called, and so see what Run sets later.
  b.changed = [&f] { return f.Changed(); };
  b.value = [&f] { return f.Value(); };
  S().store.BindFlag(key, std::move(b));
}

}  // namespace

void Init() {
  if (state) return;
  // 1. The store, before any command.
  state = std::make_unique<State>();
  State& s = S();
  // 2. emit.
  s.root.AddCommand(s.emit);
  // 3. register with its hostname, renew-cert with its newkey.
  s.root.AddCommand(s.reg);
  Bind("hostname", s.reg.PersistentFlags().AddText("hostname", "n", std::string(kDefaultHostname),
                                                   "the hostname your client will use when connecting to the bus"));
  s.root.AddCommand(s.renew);
  s.renew.PersistentFlags().AddBool("newkey", "", false, "Also generate a new private key");
  // 4. The root's flags, then the client's.
  FlagSet& flags = s.root.PersistentFlags();
  // Not bound to a store key: InitConfig needs this value to tell the store which file to read, so
  // it is read through this pointer.
  s.config = &flags.AddText("config", "", "", "config file (default is ./tovu-client.yaml");
  Bind("logging.debug", flags.AddBool("debug", "d", false, "Enable debug mode"));
  Bind("logging.trace", flags.AddBool("trace", "", false, "Enable trace mode"));
  DefineAndBindFlags(s.store, flags);
  // 5. serve.
  s.root.AddCommand(s.serve);

  s.emit.SetAction([](Command& c, const std::vector<std::string>& args) {
    // One or two words are accepted. With one, DoEmit gets "-" as its second argument; with none
    // or three, the usage is written and the status is 1.
    if (args.empty() || args.size() > 2) {
      c.Usage();
      return 1;
    }
    return DoEmit(args[0], args.size() == 2 ? args[1] : "-");
  });
  s.reg.SetAction([](Command&, const std::vector<std::string>&) { return DoRegister(false, false); });
  s.renew.SetAction([](Command& c, const std::vector<std::string>&) {
    // "newkey" has no store key either, so it is looked up in the tree. Bool flags hold text,
    // hence the comparison with "true".
    const Flag* newkey = c.LookupFlag("newkey");
    return DoRegister(newkey != nullptr && newkey->Value() == "true", true);
  });
  s.serve.SetAction([](Command&, const std::vector<std::string>&) { return DoServe(); });
}

Command& RootCmd() { return S().root; }
Command& EmitCmd() { return S().emit; }
Command& RegisterCmd() { return S().reg; }
Command& RenewCertCmd() { return S().renew; }
Command& ServeCmd() { return S().serve; }
tools::ConfigStore& Store() { return S().store; }
std::shared_ptr<Logger> Log() { return S().log; }

void InitConfig() {
  State& s = S();
  if (s.configured) return;
  s.configured = true;
  const std::string cfg_file = s.config->Value();
  if (!cfg_file.empty()) {
    s.store.SetConfigFile(cfg_file);
  } else {
    s.store.SetConfigName(std::string(kConfigName));
  }
  s.store.SetEnvPrefix(kEnvPrefix);
  s.store.AddConfigPath(".");
  s.store.AutomaticEnv();

  // The logger has to exist before ReadInConfig, because the outcome of that read is logged
  // through it.
  LoggerOptions options;
  options.Debug = s.store.GetBool("logging.debug");
  options.Trace = s.store.GetBool("logging.trace");
  s.log = GetLogger(options);

  // A missing file is not fatal: both not-found branches log a notice and the program goes on.
  // They differ in the path they suggest, the default one or the one given with "config".
  base::Error err = s.store.ReadInConfig();
  if (!err) {
    s.log->Debugf("Using config file: %s", s.store.ConfigFileUsed());
  } else if (err == tools::ErrConfigFileNotFound && cfg_file.empty()) {
    s.log->Noticef("Configuration file not found. May create one in './tovu-client.yaml'");
  } else if (err == tools::ErrConfigFileNotFound) {
    s.log->Noticef("Configuration file not found. You can create one in '%s'", cfg_file);
  } else {
    s.log->Debugf("%#v", err);
    s.log->Fatalf("Could not read configuration file. Error was '%s'", err);
  }
}

int Execute(const std::vector<std::string>& args) {
  // InitConfig is passed as a hook rather than called here, since the flags it reads have no
  // command line values until Run has parsed them.
  base::Result<int> status = Run(S().root, args, {InitConfig});
  if (!status) {
    WriteOut(status.error().Message() + "\n");
    return 255;
  }
  return *status;
}

base::Result<COptions> ClientOptions(bool registering) {
  State& s = S();
  std::string path = s.store.ConfigFileUsed();
  if (path.empty()) return base::Fail(ErrNoConfigFile);
  std::string dir = tools::DirName(path);
  auto saver = LoadTLSOptionFiles(s.store, path, *s.log);
  if (!saver) return base::Fail(saver.error());
  auto opts = COptionsFromConfig(s.store, api::Account_Type::ACTOR, dir, s.log);
  if (!opts) return base::Fail(opts.error());
  opts->TLS.TLSSaver = *saver;
  // Only this options object loses its certificate; the store is left as it was.
  if (registering) opts->TLS.Certificate = base::Bytes();
  return opts;
}

base::Result<std::unique_ptr<Client>> GetClient(bool registering) {
  auto opts = ClientOptions(registering);
  if (!opts) return base::Fail(opts.error());
  return NewClient(std::move(*opts), S().log);
}

}  // namespace tovu::cmd
