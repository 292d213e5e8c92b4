/*
 * Serves RK7's XML commands over HTTPS from an in-memory restaurant and lets tests steer it
 * through JSON calls under /_sim/. Start makes a TLS identity if there is none and calls Listen,
 * whose handler passes requests to Handle; Handle records the request, picks a matching fault,
 * waits out the delay and then answers or runs the command. Control serves the /_sim/ paths on the
 * same port. mu_ guards the restaurant, faults, recorded requests, identity and flags; serve_mu_
 * keeps Listen and Halt apart; outage_mu_ guards the outage thread. Threads are joined without
 * holding mu_, because request handlers need it to finish.
 */
#include "sim/rk7/server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tavrix::sim::rk7 {

namespace {

// Stateless deleters for the OpenSSL objects, so that the early returns in MakeCert and
// NewIdentity release whatever was built so far.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Hashes the certificate's DER form, the same bytes a client sees in the handshake, into 64
// lowercase hex digits. Returns an empty string when encoding fails.
std::string Sha256Hex(const X509* cert) {
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free below.
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  EVP_Digest(der, static_cast<size_t>(len), md.data(), &md_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string out;
  for (unsigned int i = 0; i < md_len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Builds an extension from OpenSSL's textual configuration syntax and appends it (-1 means at the
// end). X509_add_ext stores a copy, so ext is freed here whether or not the call worked.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by the issuer (or self-signed).
X509Ptr MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509Ptr x(X509_new());
  if (!x) return nullptr;
  // Version numbers start at zero, so 2 means X.509 v3, the version that allows the extensions
  // added below.
  X509_set_version(x.get(), 2);
  std::array<unsigned char, 8> serial{};
  RAND_bytes(serial.data(), serial.size());
  // Clearing the top bit keeps the serial's DER integer from needing a leading zero byte: a first
  // byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial.data(), serial.size(), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Valid from an hour ago, so a client whose clock runs slightly behind still accepts a
  // certificate made a moment ago.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("RK7 simulator"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer. The subject must be filled in by now, since it is
  // copied as the issuer name on the next line.
  X509* signer = issuer != nullptr ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  // An issuer has to be marked as a CA for clients to accept certificates signed by it. A server
  // certificate instead lists the loopback address and localhost, which clients compare with the
  // host they connected to.
  bool ok = ca ? AddExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE")
               : AddExt(x.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (!ok) return nullptr;
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, so zero or less is a failure.
  if (X509_sign(x.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return x;
}

PkeyPtr MakeKey() { return PkeyPtr(EVP_EC_gen("P-256")); }

// Collects six bits per character and emits a byte whenever eight are ready. Decoding stops at the
// first character outside the alphabet, which is how '=' padding ends it. For "YTpi" the first two
// values are 24 and 19: acc is 24 * 64 + 19 = 1555, bits is 12, and 1555 >> 4 gives 97, the letter
// 'a'; the whole decodes to "a:b".
std::string Base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) break;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Compares ASCII text without regard to case. The casts matter: std::tolower is undefined for
// negative values, which a plain char can hold for bytes above 0x7f.
bool EqFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads the encoding label out of the XML declaration for the recorded request; ParseDoc gets the
// raw body and does not depend on this result. "encoding=" has nine characters, so the quote
// stands at at + 9 and the label starts at at + 10; the size check makes sure the quote exists.
// The label ends at the next quote of the same kind, and a missing declaration or quote gives an
// empty string.
std::string DeclaredEncoding(std::string_view raw) {
  if (!raw.starts_with("<?xml")) return {};
  size_t end = raw.find("?>");
  std::string_view decl = raw.substr(0, end);
  size_t at = decl.find("encoding=");
  if (at == std::string_view::npos || at + 10 > decl.size()) return {};
  char q = decl[at + 9];
  size_t close = decl.find(q, at + 10);
  if (close == std::string_view::npos) return {};
  return std::string(decl.substr(at + 10, close - at - 10));
}

}  // namespace

// One certificate with its key, filled in by NewIdentity and read-only once published in
// identity_. Handshakes hold it by shared_ptr, so a rotation can replace it while one is still
// using it. For a self-signed certificate issuer is null and issuer_fingerprint empty.
struct Server::Identity {
  X509Ptr cert;
  PkeyPtr key;
  X509Ptr issuer;
  std::string fingerprint, issuer_fingerprint;
};

// The choice of restaurant reads opts_ because the parameter has been moved from by then. This
// relies on opts_ being declared before restaurant_ in the class, as members are initialised in
// declaration order.
Server::Server(Options opts)
    : opts_(std::move(opts)), restaurant_(opts_.seed ? Restaurant::Seed() : Restaurant()) {}

// Joins the server and outage threads before the members they use are destroyed.
Server::~Server() { Stop(); }

// Copies the pointer under the lock, so the caller can go on using the identity after a rotation
// has replaced it.
std::shared_ptr<const Server::Identity> Server::CurrentIdentity() const {
  MutexLock lock(mu_);
  return identity_;
}

// OpenSSL's certificate callback, run during each handshake: 1 lets it continue, 0 aborts it.
// Choosing the certificate here rather than in the context lets RotateCertificate take effect on
// new connections without a restart.
int Server::SelectCertificate(void* ssl_ptr, void* arg) {
  auto* self = static_cast<Server*>(arg);
  auto* ssl = static_cast<SSL*>(ssl_ptr);
  std::shared_ptr<const Identity> id;
  {
    MutexLock lock(self->mu_);
    id = self->identity_;
    ++self->handshakes_;
    // Remembered so that Halt can shut down connections that are being kept alive.
    self->conn_fds_.insert(SSL_get_fd(ssl));
  }
  if (!id) return 0;
  if (SSL_use_certificate(ssl, id->cert.get()) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, id->key.get()) != 1) return 0;
  // The chain is rebuilt from scratch, so a self-signed identity sends no issuer.
  // SSL_add1_chain_cert takes its own reference, which lets id go out of scope here.
  SSL_clear_chain_certs(ssl);
  if (id->issuer && SSL_add1_chain_cert(ssl, id->issuer.get()) != 1) return 0;
  return 1;
}

// Can be called again after Stop. The identity is made just once, so a restart keeps the
// certificate and its fingerprint. stopping_ has to be cleared first: while it is set, Wait fails
// at once, delayed requests get 503 and an outage never listens again.
Status Server::Start() {
  {
    MutexLock lock(mu_);
    stopping_ = false;
  }
  if (!CurrentIdentity()) {
    auto id = NewIdentity(opts_.chain);
    if (!id) return Fail(std::move(id).error());
    MutexLock lock(mu_);
    identity_ = std::move(*id);
  }
  return Listen();
}

// Builds a fresh httplib server and starts its accept loop on a thread of its own. Both Start and
// the outage thread call it; the old server must have been halted first, as svr_ and thread_ are
// overwritten.
Status Server::Listen() {
  MutexLock serve(serve_mu_);
  svr_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
    // No certificate is loaded into the context; SelectCertificate supplies one for each
    // connection.
    SSL_CTX_set_cert_cb(
        &ctx, [](SSL* ssl, void* arg) { return SelectCertificate(ssl, arg); }, this);
    return true;
  });
  if (!svr_->is_valid()) return Failf("rk7-sim: TLS context could not be made");
  svr_->set_keep_alive_timeout(opts_.keep_alive_seconds);
  // With a keep-alive above two seconds the request limit is raised to 1048576, so in practice
  // idleness ends a connection and not the count. At zero or below each connection carries one
  // request. One and two seconds keep httplib's default limit.
  if (opts_.keep_alive_seconds > 2) svr_->set_keep_alive_max_count(1 << 20);
  if (opts_.keep_alive_seconds <= 0) svr_->set_keep_alive_max_count(1);
  // A reply goes out in several writes; with Nagle's algorithm on, the later ones wait for the
  // client's delayed acknowledgement, some 40 ms a reply, which real tills do not add.
  svr_->set_tcp_nodelay(true);
  // The accept loop polls, so a stop that races its start still ends it.
  svr_->set_idle_interval(0, 50000);
  // Turns httplib's types into plain values, so Handle does not depend on the library. httplib
  // runs handlers on several threads at once, hence the locking in Handle and Control.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::pair<std::string, std::string>> headers(req.headers.begin(),
                                                             req.headers.end());
    Reply r = Handle(req.method, req.path, headers, req.body, req.remote_port);
    res.status = r.status;
    for (auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_content(r.body, r.content_type);
  };
  // The patterns match any path, leaving it to Handle to answer 404 or 405.
  svr_->Post(".*", handler);
  svr_->Get(".*", handler);
  svr_->Delete(".*", handler);
  // After the first start the port is the one bound then, so a restart keeps the address.
  int port = port_ != 0 ? port_ : opts_.port;
  // Port 0 lets the system pick a free port, which port_ then keeps for later starts.
  if (port == 0) {
    port_ = svr_->bind_to_any_port(opts_.host);
    if (port_ <= 0) return Failf("rk7-sim: cannot bind {}", opts_.host);
  } else {
    if (!svr_->bind_to_port(opts_.host, port)) {
      return Failf("rk7-sim: cannot bind {}:{}", opts_.host, port);
    }
    // Written on the first start only: Port() is read from other threads during an outage.
    if (port_ != port) port_ = port;
  }
  // The thread reads the server it was started for, not the field a later start replaces.
  thread_ = std::thread([svr = svr_.get()] { svr->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so Stop() right after Start() would hang.
  for (int i = 0; i < 5000 && !svr_->is_running(); ++i) {
    // One millisecond at a time for at most 5000 rounds, so a server that never gets going is
    // reported after about five seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!svr_->is_running()) return Failf("rk7-sim: the server did not start");
  MutexLock lock(mu_);
  listening_ = true;
  return Ok();
}

// Stops accepting, cuts the open connections and waits for the accept loop to end. A nonzero
// spare_peer_port leaves alone the connection coming from that client port. It must not run on a
// request handler's thread, because the join waits for handlers to finish.
void Server::Halt(int spare_peer_port) {
  MutexLock serve(serve_mu_);
  if (svr_) svr_->stop();
  // The listening socket is closed now; kept-alive connections would be served until they
  // go idle. Shut them down, checking that each socket still is one of ours (a connection
  // on this server's port), since a finished connection's number may have been reused.
  std::set<int> fds;
  {
    MutexLock lock(mu_);
    // The set is taken over in one step and mu_ released, since handlers still running need that
    // lock before the join below can complete.
    fds.swap(conn_fds_);
  }
  for (int fd : fds) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    // Fails when the descriptor has been closed or now belongs to something other than a socket;
    // there is nothing to shut down then.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.ss_family != AF_INET ||
        ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port) != port_) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    if (spare_peer_port != 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
        peer.ss_family == AF_INET &&
        ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) == spare_peer_port) {
      continue;
    }
    shutdown(fd, 2);  // both directions (SHUT_RDWR, SD_BOTH)
  }
  // Comes after the shutdowns, which make workers blocked on idle connections return.
  if (thread_.joinable()) thread_.join();
  MutexLock lock(mu_);
  listening_ = false;
}

// The order matters. Setting stopping_ and notifying wakes delayed replies and a waiting outage;
// the outage thread is joined next, because it could otherwise call Listen after Halt and leave
// the server running.
void Server::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  {
    MutexLock lock(outage_mu_);
    if (outage_thread_.joinable()) outage_thread_.join();
  }
  Halt();
}

// The outage runs in the background, so Listening() may still be true when this returns. A peer
// port of 0 spares no connection.
void Server::Outage(std::chrono::milliseconds d) { StartOutage(d, 0); }

// Outages do not overlap: a call made while an earlier one is running blocks until that one has
// listened again. The work gets its own thread because Control calls this from a handler, which
// Halt's join would wait for.
void Server::StartOutage(std::chrono::milliseconds d, int spare_peer_port) {
  MutexLock lock(outage_mu_);
  if (outage_thread_.joinable()) outage_thread_.join();
  outage_thread_ = std::thread([this, d, spare_peer_port] {
    Halt(spare_peer_port);
    // Counted from here: the stop itself may take a while (kept-alive connections that could
    // not be shut down end when they go idle), and clients must see `d` of refusals.
    if (!Wait(d)) return;
    if (auto st = Listen(); !st) {
      std::fprintf(stderr, "rk7-sim: listening again failed: %s\n", st.error().text().c_str());
    }
  });
}

bool Server::Listening() const {
  MutexLock lock(mu_);
  return listening_;
}

// Holds the real port only after Start when the configured port is 0.
std::string Server::Url() const {
  return fmt::format("https://{}:{}{}", opts_.host, port_, kEndpointPath);
}

// Empty until Start or RotateCertificate has made an identity.
std::string Server::Fingerprint() const {
  auto id = CurrentIdentity();
  return id ? id->fingerprint : std::string();
}

// Empty for a self-signed certificate as well as before there is an identity.
std::string Server::IssuerFingerprint() const {
  auto id = CurrentIdentity();
  return id ? id->issuer_fingerprint : std::string();
}

// Generates the new identity outside the lock, so handshakes go on meanwhile, and swaps it in at
// the end. Connections already open keep the old certificate, and a failure leaves the current
// identity in place. The fingerprint is copied before the move empties id.
Result<std::string> Server::RotateCertificate(bool chain) {
  auto id = NewIdentity(chain);
  if (!id) return Fail(std::move(id).error());
  std::string fp = (*id)->fingerprint;
  MutexLock lock(mu_);
  identity_ = std::move(*id);
  return fp;
}

// Counts handshakes that reached certificate selection, including those the client then breaks off
// because it rejects the certificate.
int Server::Handshakes() const {
  MutexLock lock(mu_);
  return handshakes_;
}

std::vector<RecordedRequest> Server::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

size_t Server::RequestCount() const {
  MutexLock lock(mu_);
  return requests_.size();
}

// Waits until n requests have been recorded since the last ClearRequests, and returns false on
// timeout. Handle records before it delays or answers, so true does not mean that the n-th reply
// has been sent.
bool Server::AwaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  return cv_.wait_for(mu_, timeout, [&]() REQUIRES(mu_) { return requests_.size() >= n; });
}

void Server::ClearRequests() {
  MutexLock lock(mu_);
  requests_.clear();
}

// Faults are tried in the order they were added, and the first match wins over later ones.
void Server::PushFault(Fault f) {
  MutexLock lock(mu_);
  faults_.push_back(std::move(f));
}

// Queues an RK7 refusal for a command; an empty cmd matches any. A positive times is used up one
// per matching request, while zero or less keeps the refusal until ClearFaults.
void Server::Refuse(std::string cmd, std::string code, std::string text, int times) {
  Fault f;
  f.cmd = std::move(cmd);
  f.refusal = true;
  f.code = std::move(code);
  f.text = std::move(text);
  f.times = times;
  PushFault(std::move(f));
}

void Server::ClearFaults() {
  MutexLock lock(mu_);
  faults_.clear();
}

// Applies to requests recorded from now on; one already waiting keeps the delay it copied.
void Server::SetDelay(std::chrono::milliseconds d) {
  MutexLock lock(mu_);
  delay_ = d;
}

void Server::SetReplyCp1251(bool on) {
  MutexLock lock(mu_);
  opts_.reply_cp1251 = on;
}

void Server::SetCredentials(std::string login, std::string password) {
  MutexLock lock(mu_);
  opts_.login = std::move(login);
  opts_.password = std::move(password);
}

// Sleeps for d and returns true, or returns false as soon as Stop begins. The predicate is needed
// because cv_ is also notified for each recorded request, which must not end the wait early. A
// zero or negative d returns true without looking at stopping_.
bool Server::Wait(std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return true;
  MutexLock lock(mu_);
  return !cv_.wait_for(mu_, d, [&]() REQUIRES(mu_) { return stopping_; });
}

// Call with mu_ held, as Handle does. Encode and ContentType both read reply_cp1251, and under one
// lock the body and its declared charset cannot disagree.
std::string Server::Encode(const XElem& root) const {
  return WriteDoc(root, opts_.reply_cp1251 ? "windows-1251" : "utf-8");
}

std::string Server::ContentType() const {
  return opts_.reply_cp1251 ? "text/xml; charset=windows-1251" : "text/xml; charset=UTF-8";
}

// Answers one request. The order of checks is part of the behaviour: a matching fault comes before
// authorization, then path, method, XML and command shape. A request is recorded whichever of
// these it fails.
Server::Reply Server::Handle(const std::string& method, const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body, int peer_port) {
  // Control calls are not recorded, delayed or matched with faults, so steering the simulator does
  // not disturb the request counts a test looks at.
  if (path.starts_with("/_sim/")) return Control(method, path, body, peer_port);
  RecordedRequest rec;
  rec.method = method;
  rec.path = path;
  rec.raw = body;
  std::string auth;
  for (const auto& [k, v] : headers) {
    if (EqFold(k, "Authorization")) {
      rec.has_auth = true;
      auth = v;
      continue;
    }
    if (EqFold(k, "Content-Type")) rec.content_type = v;
    rec.headers.emplace_back(k, v);
  }
  std::string password;
  // The scheme and its space take six characters, so anything longer holds credentials.
  if (auth.size() > 6 && EqFold(auth.substr(0, 6), "Basic ")) {
    std::string cred = Base64Decode(auth.substr(6));
    // Splits at the first colon, so a password may contain colons: "a:b:c" gives user "a" and
    // password "b:c".
    size_t colon = cred.find(':');
    if (colon != std::string::npos) {
      rec.user = cred.substr(0, colon);
      password = cred.substr(colon + 1);
    }
  }
  rec.encoding = DeclaredEncoding(body);
  // A parse failure is not answered yet; it waits in doc until faults and authorization have had
  // their turn.
  auto doc = ParseDoc(body);
  if (doc && EqFold(doc->name, "RK7Query")) {
    if (const XElem* c = doc->Child("RK7CMD")) {
      rec.command = *c;
      rec.cmd = c->At("CMD");
    }
  }

  std::optional<Fault> fault;
  std::chrono::milliseconds delay;
  std::function<void(const RecordedRequest&)> notify;
  {
    MutexLock lock(mu_);
    rec.authorized = rec.has_auth && rec.user == opts_.login && password == opts_.password;
    requests_.push_back(rec);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->cmd.empty() && it->cmd != rec.cmd) continue;
      // A fault with a guid matches just the commands whose direct Order child carries that guid.
      if (!it->guid.empty()) {
        const XElem* order = rec.command ? rec.command->Child("Order") : nullptr;
        if (order == nullptr || !EqFold(order->At("guid"), it->guid)) continue;
      }
      // Copied before the entry may be erased. With times 2 the first match leaves 1 and the
      // second reaches 0 and removes it; a value that is not positive is never counted down.
      fault = *it;
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      break;
    }
    delay = delay_;
    notify = opts_.on_request;
  }
  cv_.notify_all();
  // Called without mu_, so the callback may use Server methods that take the lock.
  if (notify) notify(rec);

  // The fault's delay adds to the general one: 100 ms and 250 ms make 350 ms.
  if (fault) delay += fault->delay;
  if (!Wait(delay)) return {503, "stopping", "text/plain", {}};

  // Held until the reply is built, so commands change the restaurant one at a time.
  MutexLock lock(mu_);
  // Runs the command although the reply will be the fault's, which imitates a till that did the
  // work while its answer got lost. It needs the same conditions under which the command would
  // normally run.
  if (fault && fault->apply && rec.authorized && path == kEndpointPath && method == "POST" &&
      rec.command) {
    (void)restaurant_.Execute(*rec.command);
  }
  // A fault with pass set does not replace the reply; the request goes on as usual after its
  // delay.
  if (fault && !fault->pass) {
    if (fault->refusal) {
      return {200, Encode(Refusal(rec.cmd, fault->code, fault->text)), ContentType(), {}};
    }
    return {fault->status, fault->body, fault->content_type, {}};
  }
  if (!rec.authorized) {
    XElem denied = Refusal(rec.cmd, "", "Authorization failed");
    return {401, Encode(denied), ContentType(), {{"WWW-Authenticate", "Basic realm=\"RK7\""}}};
  }
  if (path != kEndpointPath) return {404, "Not Found", "text/plain", {}};
  if (method != "POST") return {405, "Method Not Allowed", "text/plain", {}};
  if (!doc) {
    return {
        400, Encode(Refusal("", "2", "XML parse error: " + doc.error().text())), ContentType(), {}};
  }
  if (!rec.command) {
    return {400,
            Encode(Refusal("", "2", "Query must be RK7Query holding one RK7CMD")),
            ContentType(),
            {}};
  }
  XElem reply = restaurant_.Execute(*rec.command);
  return {200, Encode(reply), ContentType(), {}};
}

// Handles the JSON calls under /_sim/. Malformed input gets 400, an unknown order, table or action
// 404, and an action the restaurant refuses 409.
Server::Reply Server::Control(const std::string& method, const std::string& path,
                              const std::string& body, int peer_port) {
  using json = nlohmann::ordered_json;
  auto answer = [](int status, const json& j) {
    return Reply{status, j.dump(), "application/json", {}};
  };
  auto error = [&](int status, std::string text) {
    return answer(status, json{{"error", std::move(text)}});
  };
  // An empty body counts as {}. Parsing without exceptions yields a discarded value on bad JSON,
  // which is not an object and so ends in the same 400.
  json in = body.empty() ? json::object() : json::parse(body, nullptr, false);
  if (!in.is_object()) return error(400, "the body must be a JSON object");
  // An absent or null key gives the default, and nullopt signals a wrong type. Integers are
  // accepted as text, so the codes 5 and "5" mean the same.
  auto text = [&](const char* key, std::string def = {}) -> std::optional<std::string> {
    if (!in.contains(key) || in[key].is_null()) return def;
    if (in[key].is_string()) return in[key].get<std::string>();
    if (in[key].is_number_integer()) return std::to_string(in[key].get<int64_t>());
    return std::nullopt;
  };
  // Takes JSON integers only: 2.5 and "2" both give nullopt.
  auto integer = [&](const char* key, int64_t def) -> std::optional<int64_t> {
    if (!in.contains(key) || in[key].is_null()) return def;
    if (in[key].is_number_integer()) return in[key].get<int64_t>();
    return std::nullopt;
  };

  if (path == "/_sim/outage") {
    auto secs = integer("seconds", 0);
    if (method != "POST" || !secs || *secs <= 0) return error(400, "need seconds above 0");
    // This request's own connection is spared so that it gets its answer, and closed after.
    StartOutage(std::chrono::seconds(*secs), peer_port);
    Reply r = answer(200, json::object());
    r.headers.emplace_back("Connection", "close");
    return r;
  }
  // DELETE drops all queued faults and POST adds one; other methods fail the check below. A
  // negative times is allowed and lasts until the faults are cleared.
  if (path == "/_sim/faults") {
    if (method == "DELETE") {
      ClearFaults();
      return answer(200, json::object());
    }
    auto cmd = text("cmd", "");
    auto guid = text("guid", "");
    auto times = integer("times", 1);
    auto delay = integer("delayMs", 0);
    auto code = text("code", "");
    auto reason = text("text", "");
    auto status = integer("status", 500);
    auto body_text = text("body", "");
    bool pass = in.contains("pass") && in["pass"].is_boolean() && in["pass"].get<bool>();
    bool apply = in.contains("apply") && in["apply"].is_boolean() && in["apply"].get<bool>();
    if (method != "POST" || !cmd || !guid || !times || *times == 0 || !delay || *delay < 0 ||
        !code || !reason || !status || !body_text) {
      return error(400,
                   "need cmd, times (not 0), delayMs (not negative), code, text, status, body");
    }
    Fault f;
    f.cmd = *cmd;
    f.guid = *guid;
    f.times = static_cast<int>(*times);
    f.delay = std::chrono::milliseconds(*delay);
    // A code selects an RK7 refusal sent with HTTP 200; without one the given status and body are
    // sent as they are.
    f.refusal = !code->empty();
    f.code = *code;
    f.text = reason->empty() ? "Refused by the simulator" : *reason;
    f.status = static_cast<int>(*status);
    f.body = *body_text;
    f.pass = pass;
    f.apply = apply;
    PushFault(std::move(f));
    return answer(200, json::object());
  }
  // Keys left out keep their flags. The lock is needed because commands running in Handle read the
  // same shape.
  if (path == "/_sim/shape" && method == "POST") {
    MutexLock lock(mu_);
    for (auto [key, flag] :
         {std::pair{"finishedInOpenList", &restaurant_.shape.finished_in_open_list},
          std::pair{"listDeleted", &restaurant_.shape.list_deleted}}) {
      if (!in.contains(key)) continue;
      if (!in[key].is_boolean()) return error(400, std::string(key) + " must be true or false");
      *flag = in[key].get<bool>();
    }
    return answer(200, json::object());
  }
  // Lists the orders still held in the model, finished and deleted ones included, with money in
  // kopecks.
  if (path == "/_sim/orders" && method == "GET") {
    MutexLock lock(mu_);
    json out = json::array();
    for (const SimVisit& v : restaurant_.visits) {
      for (const SimOrder& o : v.orders) {
        json props = json::object();
        for (const auto& [k, val] : o.ext_props) props[k] = val;
        json discounts = json::array();
        for (const SimDiscountLine& l : o.discounts) {
          discounts.push_back({{"code", l.code},
                               {"name", l.name},
                               {"amount", l.amount},
                               {"sum", l.sum},
                               {"deleted", l.deleted}});
        }
        // Orders refer to tables by ident while tests use codes, so the code is looked up; it
        // stays empty when no table matches.
        std::string table;
        for (const SimTable& t : restaurant_.tables) {
          if (t.ident == o.table_ident) table = t.code;
        }
        out.push_back({{"guid", o.guid},
                       {"visit", v.id},
                       {"ident", o.ident},
                       {"table", table},
                       {"guests", o.guests},
                       {"sum", o.OrderSum()},
                       {"paid", o.PaidSum()},
                       {"bill", o.bill},
                       {"finished", o.finished},
                       {"deleted", o.deleted},
                       {"dishes", o.dishes.size()},
                       {"discounts", discounts},
                       {"props", props}});
      }
    }
    return answer(200, out);
  }
  if (path == "/_sim/orders" && method == "POST") {
    auto table = text("table");
    auto guests = integer("guests", 2);
    auto waiter = text("waiter", "2");
    if (!table || table->empty() || !guests || !waiter) {
      return error(400, "need table (a table code), guests and waiter");
    }
    MutexLock lock(mu_);
    // Checked first so that an unknown table gives 404 instead of reaching OpenOrder.
    bool known = false;
    for (const SimTable& t : restaurant_.tables) known = known || t.code == *table;
    if (!known) return error(404, "no table with code " + *table);
    std::string guid = restaurant_.OpenOrder(*table, *guests, *waiter);
    // OpenOrder returns just the guid, so the visit is found by searching for it. The reply relies
    // on the new order being in visits.
    SimVisit* visit = nullptr;
    for (SimVisit& v : restaurant_.visits) {
      for (const SimOrder& o : v.orders) {
        if (o.guid == guid) visit = &v;
      }
    }
    return answer(200, json{{"guid", guid}, {"visit", visit->id}, {"ident", 1}});
  }
  // The rest of the path is a guid and an action. In "/_sim/orders/G1/pay" the prefix is 13
  // characters and the last slash is at 15, giving "G1" and "pay". Without an action the last
  // slash is at 12, inside the prefix, and the answer is 404.
  constexpr std::string_view kOrders = "/_sim/orders/";
  size_t slash = path.rfind('/');
  if (method != "POST" || !path.starts_with(kOrders) || slash < kOrders.size()) {
    return error(404, "unknown control " + method + " " + path);
  }
  std::string guid = path.substr(kOrders.size(), slash - kOrders.size());
  std::string action = path.substr(slash + 1);
  // Held from the lookup to the end of the action, so the order cannot disappear in between.
  MutexLock lock(mu_);
  if (restaurant_.FindOrder(guid) == nullptr) return error(404, "no order " + guid);
  bool done = false;
  if (action == "props") {
    auto name = text("name");
    auto value = text("value");
    if (!name || name->empty() || !value) return error(400, "need name and value");
    done = restaurant_.SetExtProp(guid, *name, *value);
  } else if (action == "dishes") {
    auto code = text("code");
    // The default of 1000 is one portion.
    auto quantity = integer("quantity", 1000);
    if (!code || !quantity || *quantity <= 0) return error(400, "need code and quantity");
    done = restaurant_.AddDish(guid, *code, *quantity);
  } else if (action == "discounts") {
    auto code = text("code");
    auto amount = integer("amount", 0);
    if (!code || code->empty() || !amount || *amount <= 0) {
      return error(400, "need code and amount above 0");
    }
    done = restaurant_.AddDiscount(guid, *code, *amount);
  } else if (action == "discount-delete") {
    // The default of -1 makes a missing index fail the check, which also has to come before the
    // cast to the unsigned size_t.
    auto index = integer("index", -1);
    if (!index || *index < 0) return error(400, "need index");
    done = restaurant_.DeleteDiscount(guid, static_cast<size_t>(*index));
  } else if (action == "bill") {
    done = restaurant_.PrintBill(guid);
  } else if (action == "pay") {
    auto amount = integer("amount", 0);
    auto currency = text("currency", "Наличные");
    if (!amount || *amount <= 0 || !currency) return error(400, "need amount above 0");
    done = restaurant_.Pay(guid, *currency, *amount);
  } else if (action == "close") {
    auto currency = text("currency", "Наличные");
    if (!currency) return error(400, "currency must be text");
    done = restaurant_.CloseOrder(guid, *currency);
  } else if (action == "delete") {
    auto reason = text("reason", "1");
    if (!reason) return error(400, "reason must be a code");
    done = restaurant_.DeleteOrder(guid, *reason);
  } else if (action == "remove") {
    done = restaurant_.RemoveOrder(guid);
  } else if (action == "move") {
    done = restaurant_.MoveOrder(guid);
  } else if (action == "listed-twice" || action == "refuse-lookup") {
    // These switches have no default, so a call has to say which state it wants. They are set on
    // the order directly and cannot be refused by the restaurant.
    if (!in.contains("on") || !in["on"].is_boolean()) return error(400, "need on (true or false)");
    SimOrder* o = restaurant_.FindOrder(guid);
    (action == "listed-twice" ? o->listed_twice : o->refuse_lookup) = in["on"].get<bool>();
    done = true;
  } else {
    return error(404, "unknown action " + action);
  }
  // The order exists, so a refusal is the till's: a closed or deleted order, an unknown dish.
  if (!done) return error(409, action + " refused for order " + guid);
  return answer(200, json::object());
}

// Makes a new key and certificate, self-signed or, with chain, signed by an issuer created for
// this one identity. The issuer's key is dropped on return, so that issuer signs nothing further.
// No shared state is touched, which lets callers run this slow step without mu_.
Result<std::shared_ptr<Server::Identity>> Server::NewIdentity(bool chain) {
  auto id = std::make_shared<Server::Identity>();
  id->key = MakeKey();
  if (!id->key) return Failf("rk7-sim: key generation failed");
  if (chain) {
    PkeyPtr ca_key = MakeKey();
    if (!ca_key) return Failf("rk7-sim: key generation failed");
    id->issuer = MakeCert("RK7 simulator issuing CA", ca_key.get(), nullptr, nullptr, true);
    if (!id->issuer) return Failf("rk7-sim: issuer certificate could not be made");
    id->cert = MakeCert("127.0.0.1", id->key.get(), id->issuer.get(), ca_key.get(), false);
    id->issuer_fingerprint = Sha256Hex(id->issuer.get());
  } else {
    id->cert = MakeCert("127.0.0.1", id->key.get(), nullptr, nullptr, false);
  }
  if (!id->cert) return Failf("rk7-sim: certificate could not be made");
  id->fingerprint = Sha256Hex(id->cert.get());
  return id;
}

}  // namespace tavrix::sim::rk7
