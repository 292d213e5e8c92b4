#include "ops/enroll.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "backend/client.h"
#include "config/proxy.h"
#include "config/remote.h"
#include "net/http.h"
#include "platform/fs.h"
#include "rk7/client.h"
#include "rk7/commands.h"
#include "rk7/pin.h"

namespace tavrix::ops {
namespace {

// The bootstrap to start from: the file's when there is one, the built-in defaults when there
// is none. A file that is there but unusable is an error: overwriting it would lose what the
// operator put in it.
Result<config::BootstrapLoad> StartingBootstrap(const std::filesystem::path& dir) {
  config::BootstrapLoad load = config::LoadBootstrap(dir);
  if (load.Status) return load;
  if (load.Status.error().As<config::BootstrapInvalid>() != nullptr) {
    return Fail(load.Status.error());
  }
  std::error_code ec;
  auto st = std::filesystem::symlink_status(dir / config::kBootstrapFileName, ec);
  if (st.type() == std::filesystem::file_type::not_found) return config::BootstrapLoad{};
  return Fail(Wrapf(load.Status.error(), "cannot read {} (fix or remove it): {}",
                    config::kBootstrapFileName, load.Status.error()));
}

// Tells the operator which of the two things to look at: the network path to the backend, or
// the pairing code.
Error EnrollFailure(const Error& err, const std::string& backend_url) {
  const auto* http = err.As<backend::HTTPError>();
  if (http == nullptr && err.As<net::TransferError>() != nullptr) {
    return Wrapf(err,
                 "backend unreachable at {} (check the network, the proxy and the backend URL): {}",
                 backend_url, err);
  }
  if (http != nullptr && http->status_code >= 400 && http->status_code < 500) {
    return Wrapf(err,
                 "pairing code rejected by the backend (it may be mistyped, expired or already "
                 "used): {}",
                 err);
  }
  return Wrapf(err, "backend enroll failed (try again later): {}", err);
}

}  // namespace

void AddEnrollFlags(CLI::App& app, EnrollFlags* f) {
  app.add_option("--code", f->code, "pairing code from the Pellar partner UI (XXXX-XXXX)");
  app.add_option("--rk7-host", f->host, "RK7 cash server (midserv) host");
  app.add_option("--rk7-port", f->port, "RK7 cash server XML port (default 15151)");
  app.add_option("--rk7-login", f->login, "RK7 employee login");
  app.add_option("--rk7-password", f->password, "RK7 employee password");
  app.add_option("--backend", f->backend,
                 "override the Pellar backend base URL (developers only; the default follows "
                 "the build channel)");
  app.add_option("--proxy", f->proxy,
                 "proxy URL for the backend and releases (http://host:port); kept in tavrix.yaml "
                 "as backend.proxy");
  app.add_option("--proxy-user", f->proxy_user, "proxy user (kept in the sealed secrets)");
  app.add_option("--proxy-password", f->proxy_password,
                 "proxy password (kept in the sealed secrets)");
}

Status enroll(std::span<const std::string> args, const VerbEnv& env) {
  EnrollFlags f;
  auto app = NewVerbFlags("enroll", kEnrollAbout);
  AddEnrollFlags(*app, &f);
  TAVRIX_RETURN_IF_ERROR(ParseVerbFlags(*app, args, env.console.out, env.err));
  return enroll(f, env);
}

Status enroll(const EnrollFlags& f, const VerbEnv& env) {
  TAVRIX_ASSIGN_OR_RETURN(config::BootstrapLoad load, StartingBootstrap(env.exe_dir));
  config::Bootstrap& boot = load.Bootstrap;

  Console console = env.console;
  PrintConfigWarnings(console.out, load.Warnings);
  const std::string code = promptIfEmpty(console, f.code, "Pairing code", "");
  const std::string host = promptIfEmpty(console, f.host, "RK7 cash server host", boot.RK7.Host);
  const int port =
      f.port != 0 ? f.port : promptInt(console, "RK7 cash server XML port", boot.RK7.Port);
  const std::string login = promptIfEmpty(console, f.login, "RK7 login", "");
  const std::string password =
      !f.password.empty() ? f.password : promptSecret(console, kPasswordLabel);

  std::string backend_url = boot.Backend.BaseURL;
  if (!f.backend.empty()) {
    backend_url = f.backend;
    while (backend_url.ends_with('/')) backend_url.pop_back();
  }
  if (code.empty() || host.empty() || login.empty()) {
    return Failf("pairing code, RK7 host and RK7 login are required");
  }

  std::FILE* out = console.out;
  fmt::print(out, "Checking RK7 at {}:{} ...\n", host, port);
  std::fflush(out);
  auto pinner = rk7::NewPinner("");
  auto rk7_client = rk7::NewClient(host, port, login, password, pinner, kRK7ExchangeLimit);
  Deadline deadline(env.clock ? *env.clock : SystemClock(), kVerbDeadline);

  auto info = rk7::GetSystemInfo(deadline.token(), *rk7_client);
  if (!info) {
    return Fail(Wrapf(info.error(),
                      "RK7 validation failed (check host/port/login/password and that the XML "
                      "interface is enabled): {}",
                      info.error()));
  }
  const std::string fingerprint = pinner->Captured();
  fmt::print(out, "  RK7 OK: version {}, net {}, restCode {}\n", info->ServerVersion, info->NetName,
             info->RestCode);
  fmt::print(out, "  Pinned TLS cert SHA-256: {}\n", fingerprint);

  if (!f.proxy.empty()) boot.Backend.Proxy = f.proxy;
  // A proxy named in tavrix.yaml before enrolling keeps the credentials stored with it, unless
  // new ones are given.
  config::Secrets secrets{login, password, "", f.proxy_user, f.proxy_password};
  if (f.proxy_user.empty() && f.proxy_password.empty() && f.proxy.empty()) {
    if (auto stored = SecretStore(env).Load(); stored) {
      secrets.ProxyUser = stored->ProxyUser;
      secrets.ProxyPassword = stored->ProxyPassword;
    }
  }
  const net::ProxySettings proxy = config::BackendProxy(boot, secrets);
  if (!proxy.url.empty()) {
    fmt::print(out, "Enrolling with {} through the proxy {} ...\n", backend_url,
               config::ProxyForDisplay(proxy.url));
  } else {
    fmt::print(out, "Enrolling with {} ...\n", backend_url);
  }
  std::fflush(out);
  backend::Client backend_client(backend_url, nullptr, backend::ClientOptions{.proxy = proxy});
  auto answer = backend_client.Enroll(deadline.token(), code, env.host_name, env.version);
  if (!answer) return Fail(EnrollFailure(answer.error(), backend_url));
  if (answer->agent_token.empty()) return Failf("backend returned no agent token");

  secrets.AgentToken = answer->agent_token;
  if (auto st = SecretStore(env).Save(secrets); !st) {
    return Fail(Wrapf(st.error(), "storing secrets: {}", st.error()));
  }

  boot.Backend.BaseURL = backend_url;
  boot.RK7.Host = host;
  boot.RK7.Port = port;
  boot.RK7.TLSFingerprint = fingerprint;
  if (auto st = config::SaveBootstrap(env.exe_dir, boot); !st) {
    return Fail(Wrapf(st.error(), "writing {}: {}", config::kBootstrapFileName, st.error()));
  }

  const std::filesystem::path data_dir = env.exe_dir / "data";
  TAVRIX_RETURN_IF_ERROR(platform::MakeDirs(data_dir, 0700));
  if (answer->HasConfig()) {
    if (auto st = config::SaveRemote(data_dir, answer->config); !st) {
      fmt::print(out, "  warning: could not persist initial config: {}\n", st.error());
    }
  }

  fmt::print(out, "\nEnrolled successfully (venue {}).\n", answer->venue_public_id);
  fmt::print(out, "Next: tavrix.exe install && tavrix.exe start\n");
  std::fflush(out);
  return Ok();
}

}  // namespace tavrix::ops
