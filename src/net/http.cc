#include "net/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <map>
#include <mutex>

#include "base/mutex.h"
#include "base/text.h"

namespace tavrix::net {
namespace {

using Kind = TransferError::Kind;
using SteadyTime = std::chrono::steady_clock::time_point;

void GlobalInit() {
  // A function-local static is initialised once even if several threads construct their first
  // Client together, which libcurl's global setup needs.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// "POST" -> "Post": the verb as it opens an error text.
std::string MethodTitle(std::string_view method) {
  std::string s = text::AsciiLower(method);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// The URL with any password in its user part replaced, for error texts.
std::string RedactUrl(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  // The user part must end before the first of these characters, so an '@' in a path or query is
  // not taken for its end.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The last '@' counts, so one inside the password does not cut it short. user:pw@host becomes
  // user:xxxxx@host; a user without a colon has nothing to hide and is returned unchanged.
  size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::string_view user = url.substr(start, at - start);
  size_t colon = user.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += user.substr(0, colon);
  out += ":xxxxx";
  out += url.substr(at);
  return out;
}

// Idle connections are kept per scheme://host:port of the request URL.
std::string HostKey(const std::string& url) {
  std::string key;
  CURLU* u = curl_url();
  if (u == nullptr) return url;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    // The flag fills in the scheme's default port, so an https URL with and without :443 gives the
    // same key and shares connections.
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    key = fmt::format("{}://{}:{}", scheme ? scheme : "", host ? host : "", port ? port : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  } else {
    // A URL libcurl cannot parse serves as its own key; the transfer itself will then report what
    // is wrong with it.
    key = url;
  }
  curl_url_cleanup(u);
  return key;
}

// A line break inside a method or header would end that line early and turn the rest into further
// header lines.
bool HasCrLf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Codes not listed fall to kOther. CURLE_WRITE_ERROR is one of them, but Run turns it into success
// beforehand when OnBody ended the read at the size cap.
Kind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return Kind::kCancelled;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::kResolve;
    case CURLE_COULDNT_CONNECT:
      return Kind::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return Kind::kTls;
    case CURLE_SEND_ERROR:
      return Kind::kSend;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return Kind::kReceive;
    default:
      return Kind::kOther;
  }
}

// No default label, so a compiler that warns about unhandled enumerators can point out a new Kind.
// kOther leaves the switch and takes the general text at the end.
std::string_view KindText(Kind kind) {
  switch (kind) {
    case Kind::kTimeout:
      return "timeout";
    case Kind::kCancelled:
      return "cancelled";
    case Kind::kResolve:
      return "cannot resolve host";
    case Kind::kConnect:
      return "cannot connect";
    case Kind::kTls:
    case Kind::kPeerRejected:
      return "tls";
    case Kind::kSend:
      return "send failed";
    case Kind::kReceive:
      return "receive failed";
    case Kind::kOther:
      break;
  }
  return "request failed";
}

// The state of one exchange, reached from libcurl's callbacks.
struct Transfer {
  // Null when the client has no certificate check, so a set pointer also tells OnSslCtx which kind
  // of verification to install.
  const PeerCheck* check = nullptr;
  const std::string* ca_file = nullptr;
  // The most body bytes to keep; 0 means no limit.
  size_t cap = 0;
  Response resp;
  // Reasons recorded inside the TLS callbacks. libcurl reports just a code for a failed handshake,
  // so Run looks here first for the real cause.
  std::optional<Error> peer_error;
  std::optional<Error> ca_error;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// The certificate hook runs inside the handshake on the thread that drives the exchange, so
// it finds its exchange here rather than through a pointer the connection might outlive.
thread_local Transfer* current_transfer = nullptr;

// Returning anything but the number of bytes received makes libcurl abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->cap == 0 || t->resp.body.size() + len <= t->cap) {
    t->resp.body.append(data, len);
    return len;
  }
  // Keeps the part that still fits: with a cap of 10 and 8 bytes held, a chunk of 5 adds 2. The
  // body never exceeds the cap, so the subtraction cannot wrap. A body of exactly the cap passes
  // above and is not marked as truncated.
  t->resp.body.append(data, t->cap - t->resp.body.size());
  t->resp.truncated = true;
  // Stops the read: the rest would only be dropped.
  return CURL_WRITEFUNC_ERROR;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The back also loses CR and LF, because libcurl hands over header lines with their line ending.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(data, len);
  auto& headers = t->resp.headers;
  if (text::StartsWith(line, "HTTP/")) {
    // A new reply (interim 1xx, proxy CONNECT, redirect): only the last one's headers count.
    headers.clear();
    return len;
  }
  // A line starting with a blank continues the previous header; its text is joined to that value
  // with a single space.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    std::string_view more = TrimOws(line);
    if (!headers.empty() && !more.empty()) {
      headers.back().second += ' ';
      headers.back().second += more;
    }
    return len;
  }
  size_t colon = line.find(':');
  // Also skips the empty line that ends the header block.
  if (colon == std::string_view::npos) return len;
  // Split at the first colon, so values that contain colons, such as times or URLs, stay whole.
  headers.emplace_back(std::string(TrimOws(line.substr(0, colon))),
                       std::string(TrimOws(line.substr(colon + 1))));
  return len;
}

std::string Der(X509* cert) {
  // The first call only measures. The second writes and moves its pointer past the end, which is
  // why it gets a separate p. A certificate that cannot be encoded gives an empty string.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

// Replaces OpenSSL's chain verification when a PeerCheck is set.
int VerifyPeer(X509_STORE_CTX* store, void*) {
  Transfer* t = current_transfer;
  // Without a running exchange or a check there is nobody to ask, so the certificate is refused
  // rather than let through.
  if (t == nullptr || t->check == nullptr || !*t->check) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  std::vector<std::string> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // The leaf always comes first when there is one; the check can rely on that order.
  if (leaf != nullptr) chain.push_back(Der(leaf));
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* c = sk_X509_value(rest, i);
      // The untrusted list is what the peer sent and normally includes the leaf itself, so the
      // comparison keeps it from appearing twice.
      if (c != leaf) chain.push_back(Der(c));
    }
  }
  Status verdict;
  // An exception must not travel through OpenSSL's C frames, so one thrown by the check becomes a
  // rejection that carries its text.
  try {
    verdict = (*t->check)(chain);
  } catch (const std::exception& e) {
    verdict = Fail(Errorf("certificate check failed: {}", e.what()));
  }
  if (!verdict) {
    // Kept for Run, which puts this reason into the error in place of the bare handshake failure.
    t->peer_error = std::move(verdict).error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

constexpr char kKeyExchangeGroups[] = "X25519:P-256:P-384:P-521";

CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* ud) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* t = static_cast<Transfer*>(ud);
  // A renegotiation would run the certificate check again outside any exchange.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // The key exchange runs in every handshake, a resumed one included, so its group sets the
  // cost of each reconnect to a server that drops idle connections. X25519 first (a key
  // share a small fraction of P-384's cost), then the same NIST curves OpenSSL offers
  // anyway, so a server without X25519 still agrees on one. Where a group is missing from
  // the library's build (FIPS) the call fails and the library's own order stays.
  if (SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups) != 1) ERR_clear_error();
  if (t->check != nullptr && *t->check) {
    // libcurl was told not to verify; the hook's verdict must still end the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, VerifyPeer, nullptr);
  } else if (t->ca_file != nullptr && !t->ca_file->empty()) {
    X509_STORE* roots = SSL_CTX_get_cert_store(ctx);
    if (roots == nullptr || X509_STORE_load_locations(roots, t->ca_file->c_str(), nullptr) != 1) {
      t->ca_error = Errorf("cannot load certificate roots from {}", *t->ca_file);
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
}

// One pooled transfer context: a multi handle (which owns the connection cache) and the easy
// handle that runs in it. Driving our own multi loop lets a stop request wake it at once.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Set by Give when the slot enters the pool; meaningless while an exchange is using it.
  SteadyTime idle_since{};

  // Either handle can be null if libcurl fails to create it; Do checks both before use. One cached
  // connection per multi means that counting idle slots counts connections.
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    // The multi handle closes the cached connection.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  // Copying would clean up the same raw handles twice.
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

}  // namespace

// Names match without regard to case. If a header occurs several times, the first one wins.
std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualFoldAscii(k, name)) return v;
  }
  return std::nullopt;
}

// TLS sessions a Client's connections may resume, shared by its slots and by no other
// Client. libcurl adds a session to it only from a handshake that completed, and with a
// PeerCheck set a handshake completes only when the check accepted the server: the check
// runs inside the handshake and its refusal aborts it before the server's session or ticket
// is taken. A session resumes only with a server that holds its secret, which it got from
// that accepted handshake, so a connection resumed without the check reaches the same
// server the check accepted. A server with another certificate (and without that secret)
// gets a full handshake, and the check judges it as before.
class SessionShare {
 public:
  SessionShare() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Every easy handle that used it must have been cleaned up first.
  ~SessionShare() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  SessionShare(const SessionShare&) = delete;
  SessionShare& operator=(const SessionShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SessionShare*>(self)->MutexFor(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SessionShare*>(self)->MutexFor(data).unlock();
  }
  std::mutex& MutexFor(curl_lock_data data) {
    return data == CURL_LOCK_DATA_SSL_SESSION ? session_mu_ : share_mu_;
  }

  CURLSH* share_;
  std::mutex share_mu_, session_mu_;
};

struct Client::Impl {
  ClientOptions opts;
  // Declared before the slots, so it outlives every easy handle attached to it.
  SessionShare sessions;
  mutable Mutex mu;
  std::map<std::string, std::deque<std::unique_ptr<Slot>>> idle GUARDED_BY(mu);

  SteadyTime Now() const {
    return opts.clock != nullptr ? opts.clock->Monotonic() : std::chrono::steady_clock::now();
  }
  std::unique_ptr<Slot> Take(const std::string& key);
  void Give(const std::string& key, std::unique_ptr<Slot> slot);
  // Moves the slots idle for longer than the idle time into `expired`.
  void Prune(SteadyTime now, std::vector<std::unique_ptr<Slot>>& expired) REQUIRES(mu);
  Result<Response> Run(std::stop_token st, const Request& req, const std::string& where, Slot& slot,
                       bool& reusable) const;
};

void Client::Impl::Prune(SteadyTime now, std::vector<std::unique_ptr<Slot>>& expired) {
  for (auto it = idle.begin(); it != idle.end();) {
    auto& q = it->second;
    // Stops at the first slot that is still fresh, as the ones behind it were added later. A slot
    // idle for exactly the timeout goes too; a timeout of zero or less turns expiry off.
    while (!q.empty() && opts.idle_timeout > Duration::zero() &&
           now - q.front()->idle_since >= opts.idle_timeout) {
      expired.push_back(std::move(q.front()));
      q.pop_front();
    }
    // Hosts with no slots left are erased, so the map does not grow with each host ever contacted.
    // erase returns the next iterator, which keeps the loop valid.
    it = q.empty() ? idle.erase(it) : std::next(it);
  }
}

std::unique_ptr<Slot> Client::Impl::Take(const std::string& key) {
  std::vector<std::unique_ptr<Slot>> expired;  // closed after the lock is released
  std::unique_ptr<Slot> slot;
  {
    MutexLock lock(mu);
    Prune(Now(), expired);
    auto it = idle.find(key);
    if (it != idle.end() && !it->second.empty()) {
      slot = std::move(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) idle.erase(it);
    }
  }
  if (!slot) slot = std::make_unique<Slot>();
  return slot;
}

void Client::Impl::Give(const std::string& key, std::unique_ptr<Slot> slot) {
  if (opts.max_idle_per_host <= 0) return;
  std::vector<std::unique_ptr<Slot>> expired;
  auto now = Now();
  slot->idle_since = now;
  MutexLock lock(mu);
  Prune(now, expired);
  auto& q = idle[key];
  q.push_back(std::move(slot));
  while (q.size() > static_cast<size_t>(opts.max_idle_per_host)) {
    expired.push_back(std::move(q.front()));
    q.pop_front();
  }
  // `expired` is destroyed after `lock` (declared earlier, destroyed later).
}

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) {
  // Must come before any handle is created; slots are first made in Do, so the constructor is
  // early enough.
  GlobalInit();
  impl_->opts = std::move(opts);
}

// Defined here because the unique_ptr needs the complete Impl to destroy it.
Client::~Client() = default;

size_t Client::IdleCount() const {
  MutexLock lock(impl_->mu);
  size_t n = 0;
  for (const auto& [key, q] : impl_->idle) n += q.size();
  return n;
}

Result<Response> Client::Do(std::stop_token st, const Request& req) const {
  std::string where = fmt::format("{} \"{}\"", MethodTitle(req.method), RedactUrl(req.url));
  auto fail = [&](Kind kind, int code, std::string_view what) {
    return Fail(Errorf("{}: {}", where, what).WithDetail(TransferError(kind, code)));
  };
  if (st.stop_requested()) return fail(Kind::kCancelled, 0, "cancelled");
  // The method goes into the request line, where a blank would start the next part.
  if (req.method.empty() || HasCrLf(req.method) ||
      req.method.find_first_of(" \t") != std::string::npos) {
    return fail(Kind::kOther, 0, "invalid method");
  }
  for (const auto& [name, value] : req.headers) {
    // An empty value is allowed, an empty name is not. A colon or blank in the name would shift
    // the border between name and value.
    if (name.empty() || HasCrLf(name) || HasCrLf(value) ||
        name.find_first_of(": \t") != std::string::npos) {
      // The value may be a credential: name only the header.
      return fail(Kind::kOther, 0, fmt::format("invalid header {:?}", name));
    }
  }
  std::string key = HostKey(req.url);
  std::unique_ptr<Slot> slot = impl_->Take(key);
  if (slot->multi == nullptr || slot->easy == nullptr) {
    return fail(Kind::kOther, 0, "cannot set up the transfer");
  }
  bool reusable = false;
  Result<Response> out = impl_->Run(st, req, where, *slot, reusable);
  // In every other case the slot is destroyed here together with its connection, so one in an
  // unknown state cannot reach the next request.
  if (out && reusable) impl_->Give(key, std::move(slot));
  return out;
}

namespace {

// Owns the curl_slist of request headers.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // On failure curl_slist_append leaves the old list untouched, so it stays owned here and is
    // still freed.
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Removes the easy handle from its multi however the transfer ends.
struct Attached {
  CURLM* multi;
  CURL* easy;
  ~Attached() { curl_multi_remove_handle(multi, easy); }
};

struct ResetOnExit {
  CURL* easy;
  ~ResetOnExit() { curl_easy_reset(easy); }
};

// Points current_transfer at an exchange while it runs on this thread.
struct CurrentTransfer {
  explicit CurrentTransfer(Transfer* t) { current_transfer = t; }
  ~CurrentTransfer() { current_transfer = nullptr; }
};

// The longest wait for socket activity in one round of the transfer loop.
constexpr int kPollWaitMs = 60'000;

}  // namespace

// Runs one exchange on `slot`; error texts begin with `where`. `reusable` is set when the
// slot holds a live connection worth keeping.
Result<Response> Client::Impl::Run(std::stop_token st, const Request& req, const std::string& where,
                                   Slot& slot, bool& reusable) const {
  CURL* h = slot.easy;
  curl_easy_reset(h);
  // An idle handle must not keep pointers into this frame.
  ResetOnExit reset_on_exit{h};
  Transfer t;
  t.check = opts.peer_check ? &opts.peer_check : nullptr;
  t.ca_file = &opts.ca_file;
  t.cap = req.max_body_bytes;

  auto fail = [&](Kind kind, int code, std::string_view what) {
    return Fail(Errorf("{}: {}", where, what).WithDetail(TransferError(kind, code)));
  };

  HeaderList headers;
  bool has_content_type = false;
  bool ok = true;
  for (const auto& [name, value] : req.headers) {
    if (text::EqualFoldAscii(name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    ok = ok && headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Nothing the caller did not ask for: no form content type, no 100-continue round trip.
  if (!has_content_type) ok = ok && headers.Add("Content-Type:");
  ok = ok && headers.Add("Expect:");
  if (!ok) return fail(Kind::kOther, 0, "out of memory");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (opts.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (!req.body.empty() || req.method != "GET") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, req.auth->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.auth->password.c_str());
  }
  if (req.timeout > Duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  if (!opts.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent.c_str());
  // Without a proxy option libcurl reads the usual proxy variables; "" means none, and a
  // no-proxy list of "*" keeps a variable from catching the request even so.
  if (!opts.proxy.url.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, opts.proxy.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (!opts.proxy.user.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, opts.proxy.user.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, opts.proxy.password.c_str());
    }
  } else if (!opts.proxy_from_env) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (opts.http11_only) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  // libcurl's own idle limit only backs up the pool's, which is exact and follows opts.clock.
  long max_age = 365L * 24 * 3600;
  if (opts.idle_timeout > Duration::zero()) {
    max_age = static_cast<long>(
        std::max<int64_t>(std::chrono::ceil<std::chrono::seconds>(opts.idle_timeout).count(), 1));
  }
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, max_age);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  if (t.check != nullptr) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // A resumed session skips the certificate check; SessionShare says why that keeps the
  // check's verdict.
  if (sessions.get() != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, sessions.get());
#ifdef _WIN32
  if (opts.native_ca) {
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
#endif
  // Elsewhere the system's store is the bundle libcurl loads by default, and the option would
  // only stop libcurl from keeping the loaded roots for the next connection: each new
  // connection would read and parse the whole bundle again.

  if (curl_multi_add_handle(slot.multi, h) != CURLM_OK) {
    return fail(Kind::kOther, 0, "cannot start the transfer");
  }
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  bool kept = false;
  {
    Attached attached{slot.multi, h};
    CurrentTransfer current(&t);
    std::stop_callback wake(st, [multi = slot.multi] { curl_multi_wakeup(multi); });
    bool done = false;
    while (!done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot.multi, &running);
      if (mc != CURLM_OK) {
        return fail(Kind::kOther, 0, fmt::format("transfer failed: {}", curl_multi_strerror(mc)));
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          code = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (st.stop_requested()) {
        cancelled = true;
        break;
      }
      // libcurl shortens the wait to its own next timeout (the time limit, a connect
      // attempt); a stop request wakes it through curl_multi_wakeup. So a held exchange
      // sleeps until the server answers, however long that takes.
      mc = curl_multi_poll(slot.multi, nullptr, 0, kPollWaitMs, nullptr);
      if (mc != CURLM_OK) {
        return fail(Kind::kOther, 0, fmt::format("transfer failed: {}", curl_multi_strerror(mc)));
      }
    }
    if (done && code == CURLE_OK) {
      curl_socket_t sock = CURL_SOCKET_BAD;
      kept =
          curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK && sock != CURL_SOCKET_BAD;
    }
  }

  if (cancelled) return fail(Kind::kCancelled, CURLE_ABORTED_BY_CALLBACK, "cancelled");
  if (code == CURLE_WRITE_ERROR && t.resp.truncated) code = CURLE_OK;
  if (code != CURLE_OK) {
    std::string detail = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(code);
    if (t.peer_error) {
      Error cause = *std::move(t.peer_error);
      std::string text =
          fmt::format("{}: tls: server certificate rejected: {}", where, cause.text());
      return Fail(Error::Wrap(std::move(cause), std::move(text))
                      .WithDetail(TransferError(Kind::kPeerRejected, code)));
    }
    if (t.ca_error) return fail(Kind::kTls, code, fmt::format("tls: {}", t.ca_error->text()));
    Kind kind = KindOf(code);
    if (kind == Kind::kTls) return fail(kind, code, fmt::format("tls: {}", detail));
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    // ECONNREFUSED, and WSAECONNREFUSED where sockets are Winsock's.
    if (kind == Kind::kConnect && (os_errno == ECONNREFUSED || os_errno == 10061)) {
      return fail(kind, code, fmt::format("connection refused: {}", detail));
    }
    return fail(kind, code, fmt::format("{}: {}", KindText(kind), detail));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = status;
  reusable = kept && !t.resp.truncated;
  return std::move(t.resp);
}

}  // namespace tavrix::net
