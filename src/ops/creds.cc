#include "ops/creds.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "rk7/client.h"
#include "rk7/commands.h"
#include "rk7/errors.h"
#include "rk7/pin.h"

namespace tavrix::ops {

void AddSetRK7CredsFlags(CLI::App& app, SetRK7CredsFlags* f) {
  app.add_option("--rk7-login", f->login, "RK7 employee login");
  app.add_option("--rk7-password", f->password, "RK7 employee password");
  app.add_flag("--repin", f->repin,
               "re-capture the RK7 TLS certificate fingerprint (after a cert rotation)");
}

Status setRK7Creds(std::span<const std::string> args, const VerbEnv& env) {
  SetRK7CredsFlags f;
  auto app = NewVerbFlags("set-rk7-creds", kSetRK7CredsAbout);
  AddSetRK7CredsFlags(*app, &f);
  TAVRIX_RETURN_IF_ERROR(ParseVerbFlags(*app, args, env.console.out, env.err));
  return setRK7Creds(f, env);
}

Status setRK7Creds(const SetRK7CredsFlags& f, const VerbEnv& env) {
  const std::string& login_flag = f.login;
  const std::string& password_flag = f.password;
  const bool repin = f.repin;

  config::BootstrapLoad load = config::LoadBootstrap(env.exe_dir);
  if (!load.Status && load.Status.error().As<config::BootstrapInvalid>() != nullptr) {
    return Fail(load.Status.error());
  }
  if (!load.Status) {
    return Fail(Wrapf(load.Status.error(), "no tavrix.yaml — run `tavrix.exe enroll` first: {}",
                      load.Status.error()));
  }
  config::Bootstrap& boot = load.Bootstrap;
  const config::FileSecretStore store = SecretStore(env);
  auto stored = store.Load();
  if (!stored) {
    return Fail(Wrapf(stored.error(), "no stored secrets — run `tavrix.exe enroll` first: {}",
                      stored.error()));
  }

  Console console = env.console;
  PrintConfigWarnings(console.out, load.Warnings);
  const std::string login = promptIfEmpty(console, login_flag, "RK7 login", stored->RK7Login);
  const std::string password =
      !password_flag.empty() ? password_flag : promptSecret(console, kPasswordLabel);
  if (login.empty() || password.empty()) return Failf("login and password are required");

  auto pinner = rk7::NewPinner(repin ? "" : boot.RK7.TLSFingerprint);
  auto client =
      rk7::NewClient(boot.RK7.Host, boot.RK7.Port, login, password, pinner, kRK7ExchangeLimit);
  Deadline deadline(env.clock ? *env.clock : SystemClock(), kVerbDeadline);
  auto info = rk7::GetSystemInfo(deadline.token(), *client);
  if (!info) {
    if (rk7::KindOf(info.error()) == rk7::ErrKind::kTlsError) {
      return Fail(Wrapf(info.error(),
                        "TLS pin mismatch — if the RK7 certificate was legitimately rotated, "
                        "re-run with --repin: {}",
                        info.error()));
    }
    return Fail(Wrapf(info.error(), "RK7 validation failed: {}", info.error()));
  }
  std::FILE* out = console.out;
  fmt::print(out, "RK7 OK: version {}, net {}\n", info->ServerVersion, info->NetName);
  std::fflush(out);

  if (auto st = store.Save(
          {login, password, stored->AgentToken, stored->ProxyUser, stored->ProxyPassword});
      !st) {
    return Fail(Wrapf(st.error(), "storing secrets: {}", st.error()));
  }
  if (repin) {
    boot.RK7.TLSFingerprint = pinner->Captured();
    if (auto st = config::SaveBootstrap(env.exe_dir, boot); !st) {
      return Fail(Wrapf(st.error(), "writing {}: {}", config::kBootstrapFileName, st.error()));
    }
    fmt::print(out, "Re-pinned TLS cert SHA-256: {}\n", boot.RK7.TLSFingerprint);
  }
  fmt::print(out,
             "RK7 credentials updated. Restart the service: tavrix.exe stop && tavrix.exe start\n");
  std::fflush(out);
  return Ok();
}

}  // namespace tavrix::ops
