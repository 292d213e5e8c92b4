/*
 * Answers the agent's HTTP calls from in-memory state and offers /_sim/ routes that change this
 * state from outside. Handle classifies the raw target, records the request, applies a queued
 * fault, checks the token and passes the rest to Dispatch. Public setters, which Admin also calls,
 * put in commands, configs, terms and releases; Checkin, Terms and Dispatch hand them out. mu_
 * guards this state, and cv_ wakes held check-ins, delays and the Await calls. The setters lock
 * mu_ themselves, so they must not be called with it held, while AnswerCommand expects its caller
 * to hold it.
 */
#include "sim/backend/server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace tavrix::sim {
namespace {

using ojson = nlohmann::ordered_json;

// Classify strips this root and compares what follows. The manifest and release paths lie outside
// it.
constexpr std::string_view kPrefix = "/api/v1/integrations/pos/rkeeper";

// Gives a JSON string literal, quotes included, ready to be pasted into the bodies that Enroll and
// Checkin build by hand. The dump throws on text that is not valid UTF-8.
std::string Quote(std::string_view s) { return ojson(std::string(s)).dump(); }

// The four-iterator std::equal also compares lengths, so a prefix does not match. The casts are
// needed because tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass: "a%2Fb" becomes "a/b" and "%2541" becomes "%41". A broken escape such as
// "%4" or "%zz" is copied as it stands, and '+' stays a plus.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The value of `name` in a query text, percent-decoded; nullopt when absent.
std::optional<std::string> QueryParam(std::string_view query, std::string_view name) {
  // The first match wins, and names are compared undecoded. In "since&limit=5" the name since is
  // present with an empty value, which ParseInt then rejects, whereas an absent name lets the
  // caller use its default.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The whole text must be a number in range: "-3" is accepted, while "", "+5", "12x" and an
// overflowing value give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

constexpr std::string_view kManifestPath = "/releases/manifest.json";
constexpr std::string_view kReleasesPath = "/releases/";

#ifdef _WIN32
// The name PutReleaseOf gives the packed file when the caller names no entry; it follows the
// platform this is built for.
constexpr char kDefaultEntry[] = "tavrix.exe";
#else
constexpr char kDefaultEntry[] = "tavrix";
#endif

// The 32 digest bytes become 64 lowercase digits. The zero padding matters: byte 0x0a must print
// as "0a", or the length would vary.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string hex;
  for (unsigned char c : md) hex += fmt::format("{:02x}", c);
  return hex;
}

// nullopt means the file could not be opened; an empty file gives an empty string. Binary mode
// keeps Windows from translating line ends, which would change the packed bytes.
std::optional<std::string> ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The release signature file for `version` and `sha256`, signed with `key` (base64 DER of an
// Ed25519 PKCS #8 key); empty when the key does not load. Written here on its own, from the
// format the agent documents, rather than with the agent's code.
std::string SignatureOf(const std::string& key, const std::string& version,
                        const std::string& sha256) {
  // Base64 decodes four characters to three bytes, so a buffer as long as the text has room
  // enough.
  std::string der(key.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(key.data()),
                                static_cast<int>(key.size()));
  if (n < 0) return {};
  der.resize(static_cast<size_t>(n));  // trailing zero bytes of the padding: DER ignores them
  // d2i_AutoPrivateKey moves the pointer it is given past what it read, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  if (!pkey) return {};
  unsigned char pub[32];
  size_t pub_len = sizeof pub;
  // A key type without a raw public key, such as RSA, stops here and yields an empty result.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pub_len) != 1) return {};
  unsigned char id[SHA256_DIGEST_LENGTH];
  SHA256(pub, pub_len, id);
  std::string key_id;
  // The key id is the first 8 bytes of the public key's SHA-256, written as 16 hex digits.
  for (int i = 0; i < 8; ++i) key_id += fmt::format("{:02x}", id[i]);

  // The signed text ties the hash to a version, so the same archive under another version needs
  // another signature. A verifier has to rebuild this text byte for byte, line ends included.
  const std::string message = "tavrix-release-v1\nversion:" + version + "\nsha256:" + sha256 + "\n";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  // Ed25519 does its own hashing, so OpenSSL wants a null digest and the one-shot EVP_DigestSign.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return {};
  }
  // A 64-byte signature encodes to 4 * 22 = 88 characters, and EVP_EncodeBlock adds a terminating
  // NUL, hence 89. Resizing to the returned 88 drops the NUL from the JSON value.
  std::string b64(4 * ((sig_len + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), sig,
                                                 static_cast<int>(sig_len))));
  nlohmann::ordered_json j = {{"format", "tavrix-release-signature-1"},
                              {"keyId", key_id},
                              {"version", version},
                              {"sha256", sha256},
                              {"signature", b64}};
  return j.dump() + "\n";
}

// A zip archive (in memory) holding `content` as `entry`; empty with `error` set on failure.
std::string ZipOf(const std::string& entry, const std::string& content, std::string* error) {
  zip_error_t err;
  zip_error_init(&err);
  // A source without initial data serves as a growing memory buffer; the archive is written into
  // it when it is closed.
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_error_fini(&err);
  if (buf == nullptr) {
    *error = "zip: out of memory";
    return {};
  }
  zip_source_keep(buf);  // stays ours after the archive is closed
  std::string out;
  zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, nullptr);
  // The last argument 0 leaves ownership of the bytes with the caller. libzip reads them only at
  // zip_close, so content must stay alive and unchanged until then.
  zip_source_t* file =
      za == nullptr ? nullptr : zip_source_buffer(za, content.data(), content.size(), 0);
  if (file == nullptr || zip_file_add(za, entry.c_str(), file, ZIP_FL_OVERWRITE) < 0 ||
      zip_close(za) != 0) {
    if (file != nullptr) zip_source_free(file);
    if (za != nullptr) zip_discard(za);
    *error = "zip: cannot write the archive";
  } else if (zip_stat_t st; zip_source_open(buf) == 0) {
    if (zip_source_stat(buf, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
      // Sized from the stat result, then cut to what was really read. A read error gives a
      // negative count and so an empty string, which is reported below as a failure.
      out.resize(st.size);
      zip_int64_t n = zip_source_read(buf, out.data(), st.size);
      out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    }
    zip_source_close(buf);
    if (out.empty()) *error = "zip: cannot read the archive back";
  }
  zip_source_free(buf);
  return out;
}

// Sorts a request by method and undecoded path. command_id is written only when the answer is
// kCommandResult, so callers start with an empty string.
Endpoint Classify(std::string_view method, std::string_view path, std::string* command_id) {
  // Tested before the releases prefix, which the manifest path also starts with.
  if (method == "GET" && path == kManifestPath) return Endpoint::kManifest;
  if (method == "GET" && path.starts_with(kReleasesPath)) return Endpoint::kRelease;
  if (path.substr(0, kPrefix.size()) != kPrefix) return Endpoint::kUnknown;
  std::string_view rest = path.substr(kPrefix.size());
  if (method == "GET") {
    return rest == "/agent/reservation-terms" ? Endpoint::kTerms : Endpoint::kUnknown;
  }
  if (method != "POST") return Endpoint::kUnknown;
  if (rest == "/agent/enroll") return Endpoint::kEnroll;
  if (rest == "/agent/checkin") return Endpoint::kCheckin;
  if (rest == "/agent/orders") return Endpoint::kOrders;
  if (rest == "/checks") return Endpoint::kChecks;
  if (rest == "/agent/table-holds") return Endpoint::kTableHolds;
  if (rest == "/logs") return Endpoint::kLogs;
  constexpr std::string_view kCommands = "/agent/commands/";
  constexpr std::string_view kResult = "/result";
  // The length test keeps the two parts from sharing a slash: "/agent/commands/result" has 22
  // characters, starts with the one and ends with the other, but is shorter than 16 + 7 and holds
  // no id.
  if (rest.size() > kCommands.size() + kResult.size() &&
      rest.substr(0, kCommands.size()) == kCommands &&
      rest.substr(rest.size() - kResult.size()) == kResult) {
    std::string_view seg =
        rest.substr(kCommands.size(), rest.size() - kCommands.size() - kResult.size());
    // Checked before decoding, so an id may contain an escaped slash ("a%2Fb") but not a literal
    // one.
    if (seg.find('/') != std::string_view::npos) return Endpoint::kUnknown;
    *command_id = PercentDecode(seg);
    return Endpoint::kCommandResult;
  }
  return Endpoint::kUnknown;
}

// Two decimals, so 12.5 prints as "12.50". A missing or non-numeric amount prints "-", which keeps
// it apart from a real zero.
std::string Money(const ojson& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number()) return "-";
  return fmt::format("{:.2f}", j[key].get<double>());
}

// Tests for an object first, so callers can pass any value, such as an array element of unknown
// type, and get an empty string back.
std::string Text(const ojson& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// " name=value", or nothing when the value is empty.
std::string Field(std::string_view name, const std::string& value) {
  return value.empty() ? std::string() : fmt::format(" {}={}", name, value);
}

// The integer at j[key] as text; "-" when absent or not an integer.
std::string Count(const ojson& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number_integer()) return "-";
  return std::to_string(j[key].get<int64_t>());
}

std::string CheckinLine(const ojson& j) {
  // A null value stands in for a missing "pos" or "stats", so the helpers below fall back to "-"
  // without further checks. It is declared first because the references may bind to it.
  const ojson none;
  const ojson& pos = j.contains("pos") ? j["pos"] : none;
  const ojson& stats = j.contains("stats") ? j["stats"] : none;
  std::string status = Text(pos, "status");
  // An absent waitSeconds prints 0, as such a check-in asks for no hold; one that is present but
  // not an integer prints "-".
  return fmt::format("checkin pos={} pending={} dead={} open={} commands={} wait={}",
                     status.empty() ? "-" : status, Count(stats, "spoolPending"),
                     Count(stats, "spoolDead"), Count(stats, "openOrdersTracked"),
                     Count(stats, "commandsExecuted"),
                     j.contains("waitSeconds") ? Count(j, "waitSeconds") : "0");
}

// The command id comes from the request path, not from the body. The error text is added only when
// the outcome is something other than OK.
std::string ResultLine(const RecordedRequest& rec, const ojson& j) {
  std::string id;
  (void)Classify(rec.method, rec.path, &id);  // only the id is wanted here
  std::string outcome = Text(j, "outcome");
  std::string line =
      fmt::format("result {} {}", id.empty() ? "-" : id, outcome.empty() ? "-" : outcome);
  if (outcome != "OK" && !Text(j, "error").empty()) line += ": " + Text(j, "error");
  return line;
}

}  // namespace

// Orders give one line per event, possibly none, and the other four described endpoints give
// exactly one. Requests to the remaining endpoints give an empty list.
std::vector<std::string> DescribeRequest(const RecordedRequest& rec) {
  if (rec.endpoint != Endpoint::kOrders && rec.endpoint != Endpoint::kChecks &&
      rec.endpoint != Endpoint::kTableHolds && rec.endpoint != Endpoint::kCheckin &&
      rec.endpoint != Endpoint::kCommandResult) {
    return {};
  }
  // The false turns exceptions off: malformed text comes back as a discarded value, which the next
  // test catches.
  auto j = ojson::parse(rec.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return {fmt::format("{} (body is not a JSON object, {} bytes)", EndpointName(rec.endpoint),
                        rec.body.size())};
  }
  if (rec.endpoint == Endpoint::kCheckin) return {CheckinLine(j)};
  if (rec.endpoint == Endpoint::kCommandResult) return {ResultLine(rec, j)};
  std::vector<std::string> out;
  if (rec.endpoint == Endpoint::kOrders) {
    if (!j.contains("events") || !j["events"].is_array()) return {"orders (no events list)"};
    for (const auto& e : j["events"]) {
      if (!e.is_object()) continue;
      std::string code = e.contains("order") ? Text(e["order"], "reservationCode") : "";
      std::string line = "event " + Text(e, "type") + Field("ref", Text(e, "posReserveRef")) +
                         Field("code", code) + Field("order", Text(e, "orderGuid"));
      // Sums appear only when the event carries them, so an absent sum can be told from one that
      // is present but not a number, which prints "-".
      if (e.contains("sum")) line += " sum=" + Money(e, "sum");
      if (e.contains("paidSum")) line += " paid=" + Money(e, "paidSum");
      line += Field("reason", Text(e, "reason")) + Field("dedup", Text(e, "dedupKey"));
      out.push_back(std::move(line));
    }
  } else if (rec.endpoint == Endpoint::kChecks) {
    // Joins a list into text such as "Cash:10.00,Card:5.50". A missing list gives an empty string,
    // which drops the discounts and markups fields but prints "none" for payments.
    auto lines = [&](const char* key) {
      std::string out;
      if (!j.contains(key) || !j[key].is_array()) return out;
      for (const auto& p : j[key]) {
        if (!out.empty()) out += ",";
        out += Text(p, "typeName") + ":" + Money(p, "amount");
      }
      return out;
    };
    const std::string payments = lines("payments");
    std::string line = "check" + Field("ref", Text(j, "posReserveRef")) +
                       Field("code", Text(j, "reservationCode")) + " amount=" + Money(j, "amount");
    if (j.contains("grossAmount")) line += " gross=" + Money(j, "grossAmount");
    line += " payments=" + (payments.empty() ? std::string("none") : payments);
    line += Field("discounts", lines("discounts")) + Field("markups", lines("markups"));
    line += Field("external", Text(j, "externalRef"));
    out.push_back(std::move(line));
  } else {
    std::string tables;
    size_t n = 0;
    if (j.contains("holds") && j["holds"].is_array()) {
      // Counts every entry, even one without a table reference. Holds on T1 and T2 print as
      // "table-holds n=2 tables=T1,T2".
      n = j["holds"].size();
      for (const auto& h : j["holds"]) {
        if (!tables.empty()) tables += ",";
        tables += Text(h, "posTableRef");
      }
    }
    out.push_back(fmt::format("table-holds n={}{}", n, Field("tables", tables)));
  }
  return out;
}

// These names are also what /_sim/faults accepts and /_sim/requests reports, so changing one
// changes that interface as well. With no default label, compilers can warn when a new enumerator
// lacks a case.
std::string_view EndpointName(Endpoint e) {
  switch (e) {
    case Endpoint::kEnroll:
      return "enroll";
    case Endpoint::kCheckin:
      return "checkin";
    case Endpoint::kCommandResult:
      return "command-result";
    case Endpoint::kOrders:
      return "orders";
    case Endpoint::kChecks:
      return "checks";
    case Endpoint::kTableHolds:
      return "table-holds";
    case Endpoint::kLogs:
      return "logs";
    case Endpoint::kTerms:
      return "reservation-terms";
    case Endpoint::kManifest:
      return "manifest";
    case Endpoint::kRelease:
      return "release";
    case Endpoint::kUnknown:
      break;
  }
  return "unknown";
}

// HTTP header names ignore case. When a header is repeated, the first value is returned.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

BackendSim::BackendSim(BackendSimOptions opts) : opts_(std::move(opts)) {}

// A std::thread destroyed while still joinable ends the program, so the server thread is joined
// here.
BackendSim::~BackendSim() { Stop(); }

bool BackendSim::Start() {
  server_ = std::make_unique<httplib::Server>();
  // An idle kept-alive connection occupies one of httplib's worker threads, so it is let go after
  // a second.
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  // One catch-all handler per method: routing is done on the raw target in Handle, because
  // the library's own routing sees the percent-decoded path.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  // With port 0 the system picks the port, and port_ holds the real one from here on. BaseURL and
  // the release URLs depend on it, so they are of use only after Start.
  if (opts_.port == 0) {
    port_ = server_->bind_to_any_port(opts_.host);
    if (port_ <= 0) return false;
  } else {
    if (!server_->bind_to_port(opts_.host, opts_.port)) return false;
    port_ = opts_.port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the accept loop runs would be lost, so Start returns only once it runs.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server_->is_running();
}

// Waiters are woken before the join. The server thread ends only after its handlers return, and a
// held check-in or a delayed fault would otherwise sit out its full time. A second call finds
// nothing left to join.
void BackendSim::Stop() {
  {
    // Set under the lock so that a waiter which has just tested stopping_ and is about to sleep
    // cannot miss the change.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string BackendSim::BaseURL() const { return fmt::format("http://{}:{}", opts_.host, port_); }

// A later grant for the same code replaces the earlier one. Enroll removes the code when it is
// used.
void BackendSim::AddPairingCode(const std::string& code, PairingGrant grant) {
  std::lock_guard lock(mu_);
  codes_[code] = std::move(grant);
}

void BackendSim::AddAgent(const std::string& token) {
  std::lock_guard lock(mu_);
  agents_.insert(token);
}

// Later calls with this token get 401. A check-in already past the token check still completes,
// and the token's queued commands stay.
void BackendSim::RemoveAgent(const std::string& token) {
  std::lock_guard lock(mu_);
  agents_.erase(token);
}

// The token need not be known yet; its commands wait for the first check-in. The notify ends a
// check-in held for this token, while those for other tokens find nothing new and go on waiting.
void BackendSim::EnqueueCommand(const std::string& token, QueuedCommand cmd) {
  {
    std::lock_guard lock(mu_);
    queues_[token].push_back({.cmd = std::move(cmd)});
  }
  cv_.notify_all();
}

// Zero means no cap, and a negative value is raised to zero. Checkin works out its hold before it
// waits, so a change does not shorten one already running.
void BackendSim::SetCheckinHold(std::chrono::milliseconds max_hold) {
  std::lock_guard lock(mu_);
  max_hold_ = std::max(max_hold, std::chrono::milliseconds(0));
}

// Goes out with one check-in and is then dropped; a second call before that replaces the first.
// The text is pasted into the answer unparsed, so it has to be valid JSON.
void BackendSim::SetNextConfig(const std::string& token, std::string raw_config) {
  std::lock_guard lock(mu_);
  next_config_[token] = std::move(raw_config);
}

// Goes out with every check-in that has no one-time config waiting. An empty text removes it.
void BackendSim::SetConfigAlways(const std::string& token, std::string raw_config) {
  std::lock_guard lock(mu_);
  if (raw_config.empty()) {
    always_config_.erase(token);
  } else {
    always_config_[token] = std::move(raw_config);
  }
}

// Stays in effect until replaced. With an empty text, check-in answers leave the member out.
void BackendSim::SetDirectives(std::string raw_directives) {
  std::lock_guard lock(mu_);
  directives_ = std::move(raw_directives);
}

// Parsed only to find the key and the revision; the text itself is sent on unchanged. New terms
// for a code replace the old ones, and terms without a code share one slot. A missing revision
// counts as 0, which a cursor of 0 does not return.
void BackendSim::PutTerms(const std::string& raw_terms) {
  auto j = ojson::parse(raw_terms, nullptr, false);
  std::string code;
  int64_t revision = 0;
  if (j.is_object()) {
    if (j.contains("reservationCode") && j["reservationCode"].is_string()) {
      code = j["reservationCode"].get<std::string>();
    }
    if (j.contains("revision") && j["revision"].is_number_integer()) {
      revision = j["revision"].get<int64_t>();
    }
  }
  std::lock_guard lock(mu_);
  terms_[code] = {revision, raw_terms};
}

// Holds for the next Terms answer only, which clears the flag.
void BackendSim::RequestFullResync() {
  std::lock_guard lock(mu_);
  full_resync_ = true;
}

void BackendSim::ResetTerms() {
  std::lock_guard lock(mu_);
  terms_.clear();
}

// The body is sent as given, JSON or not, so a test can script a broken manifest.
void BackendSim::SetManifest(int status, std::string body) {
  std::lock_guard lock(mu_);
  manifest_status_ = status;
  manifest_body_ = std::move(body);
}

// The name is everything after "/releases/", including a version folder. It is matched against the
// undecoded request path.
void BackendSim::PutRelease(const std::string& name, std::string bytes) {
  std::lock_guard lock(mu_);
  releases_[name] = std::move(bytes);
}

// Packs a file from disk into a zip archive and publishes it, with a signature if one is wanted.
// Returns the release or, as the variant's second alternative, an error text. Nothing is published
// when any step fails.
std::variant<BackendSim::Release, std::string> BackendSim::PutReleaseOf(const std::string& name,
                                                                        const std::string& file,
                                                                        const std::string& entry,
                                                                        const std::string& version,
                                                                        bool sign) {
  // Name and version become parts of the URL: "a.zip" with version "1.2" is served at
  // /releases/1.2/a.zip. A slash would add a path level, and clients may fold "." and ".." away.
  if (name.empty() || name.find('/') != std::string::npos) return "bad release name";
  if (version.find_first_of("/\\") != std::string::npos || version == "." || version == "..") {
    return "bad release version";
  }
  auto content = ReadAll(file);
  if (!content) return "cannot read " + file;
  std::string error;
  std::string bytes = ZipOf(entry.empty() ? kDefaultEntry : entry, *content, &error);
  if (bytes.empty()) return error;
  const std::string folder = version.empty() ? "" : version + "/";
  // Filled in before the bytes are moved into the map below, as both hash and size need them. The
  // hash covers the archive, not the file inside it.
  Release r{BaseURL() + std::string(kReleasesPath) + folder + name, Sha256Hex(bytes), bytes.size()};
  // Signing needs a version, because the signed text names one. Without it, signature_url keeps
  // its initial value.
  if (!version.empty() && sign && !opts_.release_key.empty()) {
    std::string sig = SignatureOf(opts_.release_key, version, r.sha256);
    if (sig.empty()) return "the release key cannot sign";
    r.signature_url = BaseURL() + std::string(kReleasesPath) + folder + "release.sig";
    PutRelease(folder + "release.sig", std::move(sig));
  }
  PutRelease(folder + name, std::move(bytes));
  return r;
}

// An empty text brings back the built-in answer in Dispatch.
void BackendSim::SetLogResponse(std::string raw) {
  std::lock_guard lock(mu_);
  log_response_ = std::move(raw);
}

// Each endpoint has its own queue, and its faults are used in the order they were pushed.
void BackendSim::PushFault(Endpoint e, Fault f) {
  std::lock_guard lock(mu_);
  faults_[e].push_back(std::move(f));
}

void BackendSim::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// Returns a copy made under the lock, so the caller can walk it while new requests arrive.
std::vector<RecordedRequest> BackendSim::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> BackendSim::Requests(Endpoint e) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.endpoint == e) out.push_back(r);
  }
  return out;
}

std::vector<PostedResult> BackendSim::Results() const {
  std::lock_guard lock(mu_);
  return results_;
}

// Can run while requests are being answered. Handle checks that its entry is still there before
// writing the status.
void BackendSim::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
  results_.clear();
}

// held_ counts the check-ins waiting at this moment, and Checkin signals cv_ after raising it.
// False means the timeout passed first.
bool BackendSim::AwaitHeld(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

// Counts the whole record, so requests made before the call count too, until ClearRequests. A
// request is recorded before it is answered, so true does not mean that its status is filled in.
bool BackendSim::AwaitRequests(Endpoint e, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const auto& r) { return r.endpoint == e; })) >= n;
  });
}

std::optional<Fault> BackendSim::TakeFault(Endpoint e) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(e);
  if (it == faults_.end()) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  // Timed faults whose end has passed are dropped from the front. One further back is looked at
  // once it gets there.
  while (!it->second.empty() && it->second.front().until && *it->second.front().until <= now) {
    it->second.pop_front();
  }
  if (it->second.empty()) return std::nullopt;
  Fault f = it->second.front();
  // A timed fault is not used up by requests; it stays in front, ahead of later ones, until its
  // time is over.
  if (f.until) return f;
  // With times = 2 the first call leaves 1 and the second removes the fault. Zero or a negative
  // value is not counted down and lasts until ClearFaults.
  if (f.times > 0 && --it->second.front().times == 0) it->second.pop_front();
  return f;
}

// Returns true when the whole delay passed and false when Stop cut it short. The wait releases
// mu_, so other requests go on meanwhile.
bool BackendSim::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

BackendSim::Answer BackendSim::Json(std::string body) const {
  Answer a;
  // The body must already be JSON text, as it is pasted into the envelope unparsed. Error answers
  // are built without this method and carry no envelope.
  a.body = opts_.envelope ? "{\"data\":" + body + ",\"error\":null}" : std::move(body);
  return a;
}

BackendSim::Answer BackendSim::Admin(const std::string& method, const std::string& path,
                                     const std::string& body) {
  // An empty body counts as null, which some routes take to mean "clear". Malformed text becomes a
  // discarded value, neither object nor null, so the routes that test for those answer 400.
  auto j = ojson::parse(body.empty() ? "null" : body, nullptr, false);
  auto text = [&](const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>()
                                                                  : std::string();
  };
  // Gives the member back as JSON text and treats an explicit null like an absent member.
  auto raw = [&](const char* key) {
    return j.is_object() && j.contains(key) && !j[key].is_null() ? j[key].dump() : std::string();
  };
  constexpr std::string_view kAgents = "/_sim/agents/";
  // The token of /_sim/agents/<token><suffix>, or nullopt when `path` is not of that form.
  auto agent_path = [&](std::string_view suffix) -> std::optional<std::string> {
    // The length test refuses an empty token and a path such as "/_sim/agents/commands", where
    // prefix and suffix would share a slash.
    if (!path.starts_with(kAgents) || !path.ends_with(suffix) ||
        path.size() <= kAgents.size() + suffix.size()) {
      return std::nullopt;
    }
    std::string_view seg =
        std::string_view(path).substr(kAgents.size(), path.size() - kAgents.size() - suffix.size());
    if (seg.find('/') != std::string_view::npos) return std::nullopt;
    return PercentDecode(seg);
  };
  if (auto token = agent_path("/commands"); method == "POST" && token) {
    if (!j.is_object() || text("id").empty()) return {400, R"({"error":"need id and type"})"};
    QueuedCommand cmd{text("id"), text("type"), raw("payload"), text("issuedAt")};
    if (j.contains("redeliverAfterResult")) {
      if (!j["redeliverAfterResult"].is_number_integer()) {
        return {400, R"({"error":"redeliverAfterResult must be an integer"})"};
      }
      cmd.redeliver_after_result = j["redeliverAfterResult"].get<int>();
    }
    // This text replaces the whole command object in check-in answers. The id is still required,
    // because AnswerCommand matches results by it.
    cmd.raw = raw("raw");
    EnqueueCommand(*token, std::move(cmd));
    return {200, "{}"};
  }
  if (auto token = agent_path("/config"); method == "POST" && token) {
    if (!j.is_object()) return {400, R"({"error":"need a config object"})"};
    // Passes the body rather than a fresh dump of j, so the agent gets exactly the text that was
    // posted.
    SetNextConfig(*token, body);
    return {200, "{}"};
  }
  if (auto token = agent_path("/config-always"); method == "POST" && token) {
    if (!j.is_object() && !j.is_null()) return {400, R"({"error":"need an object or null"})"};
    SetConfigAlways(*token, j.is_null() ? std::string() : body);
    return {200, "{}"};
  }
  if (method == "POST" && path == "/_sim/directives") {
    if (!j.is_object() && !j.is_null()) return {400, R"({"error":"need an object or null"})"};
    // An empty object clears the directives just as null does.
    SetDirectives(j.is_null() || j.empty() ? std::string() : body);
    return {200, "{}"};
  }
  if (method == "POST" && path == "/_sim/checkin-hold") {
    if (!j.is_object() && !j.is_null()) return {400, R"({"error":"need {\"ms\"}"})"};
    int64_t ms = 0;
    if (j.is_object() && j.contains("ms")) {
      if (!j["ms"].is_number_integer()) return {400, R"({"error":"ms must be an integer"})"};
      ms = j["ms"].get<int64_t>();
    }
    // A null body or an absent "ms" leaves 0 here, which lifts the cap.
    SetCheckinHold(std::chrono::milliseconds(ms));
    return {200, "{}"};
  }
  if (method == "POST" && path == "/_sim/manifest") {
    if (!j.is_object()) return {400, R"({"error":"need {\"status\",\"body\"}"})"};
    int status = 200;
    if (j.contains("status")) {
      if (!j["status"].is_number_integer()) return {400, R"({"error":"bad status"})"};
      status = j["status"].get<int>();
      if (status < 100 || status > 599) return {400, R"({"error":"bad status"})"};
    }
    SetManifest(status, text("body"));
    return {200, "{}"};
  }
  if (method == "POST" && path == "/_sim/releases") {
    // Only a literal true turns signing off; an absent member or another type leaves it on.
    const bool sign =
        !(j.contains("unsigned") && j["unsigned"].is_boolean() && j["unsigned"].get<bool>());
    auto made = PutReleaseOf(text("name"), text("file"), text("entry"), text("version"), sign);
    if (made.index() == 1) return {400, ojson{{"error", std::get<1>(made)}}.dump()};
    const Release& r = std::get<0>(made);
    return {200, ojson{{"url", r.url},
                       {"sha256", r.sha256},
                       {"size", r.size},
                       {"signatureUrl", r.signature_url}}
                     .dump()};
  }
  if (method == "POST" && path == "/_sim/terms/reset") {
    ResetTerms();
    return {200, "{}"};
  }
  if (method == "POST" && path == "/_sim/terms/full-resync") {
    RequestFullResync();
    return {200, "{}"};
  }
  if (method == "POST" && path == "/_sim/agents") {
    if (text("token").empty()) return {400, R"({"error":"need token"})"};
    AddAgent(text("token"));
    return {200, "{}"};
  }
  if (method == "POST" && path == "/_sim/pairing-codes") {
    if (text("code").empty()) return {400, R"({"error":"need code"})"};
    // An absent agentToken stays empty here, and Enroll then generates one.
    PairingGrant g{text("agentToken"), text("venuePublicId"), raw("config")};
    if (g.venue_public_id.empty()) g.venue_public_id = "venue-1";
    AddPairingCode(text("code"), g);
    return {200, "{}"};
  }
  if (method == "POST" && path == "/_sim/terms") {
    if (!j.is_object()) return {400, R"({"error":"need a terms object"})"};
    PutTerms(body);
    return {200, "{}"};
  }
  if (method == "POST" && path == "/_sim/faults") {
    Endpoint e = Endpoint::kUnknown;
    // "unknown" is not in this list, so it cannot be chosen by name. A body that is not an object
    // has no endpoint either and is refused before the value() calls below, which need an object.
    for (Endpoint c : {Endpoint::kEnroll, Endpoint::kCheckin, Endpoint::kCommandResult,
                       Endpoint::kOrders, Endpoint::kChecks, Endpoint::kTableHolds, Endpoint::kLogs,
                       Endpoint::kTerms, Endpoint::kManifest, Endpoint::kRelease}) {
      if (EndpointName(c) == text("endpoint")) e = c;
    }
    if (e == Endpoint::kUnknown) return {400, R"({"error":"unknown endpoint"})"};
    Fault f;
    f.status = j.value("status", 0);
    f.body = text("body");
    f.location = text("location");
    f.retry_after = text("retryAfter");
    f.delay = std::chrono::milliseconds(j.value("delayMs", 0));
    f.times = j.value("times", 1);
    // A duration takes the place of the count: once until is set, TakeFault ignores times.
    if (int64_t secs = j.value("seconds", int64_t{0}); secs > 0) {
      f.until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    }
    PushFault(e, f);
    return {200, "{}"};
  }
  if (method == "DELETE" && path == "/_sim/faults") {
    ClearFaults();
    return {200, "{}"};
  }
  if (method == "GET" && path == "/_sim/requests") {
    ojson out = ojson::array();
    for (const auto& r : Requests()) {
      ojson headers = ojson::object();
      // Keys are unique in the object, so a header sent twice under the same spelling shows its
      // last value.
      for (const auto& [k, v] : r.headers) headers[k] = v;
      out.push_back({{"endpoint", EndpointName(r.endpoint)},
                     {"method", r.method},
                     {"target", r.target},
                     {"headers", headers},
                     {"body", r.body},
                     {"status", r.status}});
    }
    return {200, out.dump()};
  }
  if (method == "GET" && path == "/_sim/results") {
    ojson out = ojson::array();
    for (const auto& r : Results()) {
      out.push_back({{"agentToken", r.agent_token}, {"commandId", r.command_id}, {"body", r.body}});
    }
    return {200, out.dump()};
  }
  return {404, R"({"error":"not found"})"};
}

// httplib calls this from its worker threads, so several requests can be in here at once, and
// shared state is touched only under mu_.
void BackendSim::Handle(const httplib::Request& req, httplib::Response& res) {
  // Control calls branch off before the recording: they need no token, meet no faults, and appear
  // neither in Requests nor in on_answer.
  if (req.target.starts_with("/_sim/")) {
    std::string path = req.target.substr(0, req.target.find('?'));
    Answer a = Admin(req.method, path, req.body);
    res.status = a.status;
    res.set_content(a.body, a.content_type);
    return;
  }
  RecordedRequest rec;
  rec.received = std::chrono::steady_clock::now();
  rec.method = req.method;
  rec.target = req.target;
  size_t q = rec.target.find('?');
  // Kept undecoded, so an escaped slash in a command id does not look like a path separator to
  // Classify.
  rec.path = rec.target.substr(0, q);
  if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // The library adds these on its side; they were not sent by the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    rec.headers.emplace_back(k, v);
  }
  rec.body = req.body;
  std::string command_id;
  rec.endpoint = Classify(rec.method, rec.path, &command_id);
  size_t index = 0;
  {
    // Recorded before any delay or hold, so a test can see a request that is still waiting for its
    // answer. The index is kept to fill in the status later.
    std::lock_guard lock(mu_);
    index = requests_.size();
    requests_.push_back(rec);
  }
  cv_.notify_all();

  Answer a;
  // Taken before the token check, so a scripted fault also hits callers with a bad token.
  auto fault = TakeFault(rec.endpoint);
  // The delay runs first, whatever comes after it. A fault with status 0 is then a pure delay: the
  // request goes on to the usual handling below.
  if (fault && fault->delay.count() > 0 && !Pause(fault->delay)) {
    a = {503, "{\"error\":\"shutting down\"}"};
  } else if (fault && fault->status != 0) {
    a = {fault->status, fault->body, fault->content_type};
    if (!fault->location.empty()) res.set_header("Location", fault->location);
    if (!fault->retry_after.empty()) res.set_header("Retry-After", fault->retry_after);
  } else if (rec.endpoint == Endpoint::kUnknown) {
    a = {404, "{\"error\":\"not found\"}"};
  } else {
    std::string token = rec.Header("X-Pos-Token").value_or("");
    bool authorized = false;
    {
      std::lock_guard lock(mu_);
      authorized = agents_.contains(token);
    }
    // Enrolling is how an agent gets its token, so it cannot need one; the manifest and the
    // releases are served without one too.
    if (rec.endpoint != Endpoint::kEnroll && rec.endpoint != Endpoint::kManifest &&
        rec.endpoint != Endpoint::kRelease && !authorized) {
      a = {401, "{\"error\":\"invalid agent token\"}"};
    } else {
      a = Dispatch(rec.endpoint, rec, token, command_id);
    }
  }
  res.status = a.status;
  res.set_content(a.body, a.content_type);
  rec.status = a.status;
  {
    // The list may have been cleared meanwhile; only this request's own entry is updated.
    std::lock_guard lock(mu_);
    if (index < requests_.size() && requests_[index].received == rec.received &&
        requests_[index].target == rec.target) {
      requests_[index].status = a.status;
    }
  }
  // Called without mu_ held, so the callback may use Requests and the other methods. It can run on
  // several threads at once.
  if (opts_.on_answer) opts_.on_answer(rec, a.status);
}

BackendSim::Answer BackendSim::Dispatch(Endpoint e, const RecordedRequest& rec,
                                        const std::string& token, const std::string& command_id) {
  switch (e) {
    case Endpoint::kEnroll:
      return Enroll(rec);
    case Endpoint::kCheckin:
      return Checkin(rec, token);
    case Endpoint::kTerms:
      return Terms(rec);
    case Endpoint::kCommandResult: {
      if (!ojson::accept(rec.body)) return {400, "{\"error\":\"bad JSON\"}"};
      // Storing the result and updating the queue under one lock means that whoever sees the
      // result also finds the command answered. AnswerCommand relies on this lock.
      std::lock_guard lock(mu_);
      results_.push_back({token, command_id, rec.body});
      AnswerCommand(token, command_id);
      return Json("{}");
    }
    case Endpoint::kManifest: {
      std::lock_guard lock(mu_);
      return {manifest_status_, manifest_body_};
    }
    case Endpoint::kRelease: {
      std::lock_guard lock(mu_);
      auto it = releases_.find(rec.path.substr(kReleasesPath.size()));
      if (it == releases_.end()) return {404, "{\"error\":\"no such release\"}"};
      return {200, it->second, "application/zip"};
    }
    case Endpoint::kOrders:
    case Endpoint::kChecks:
    case Endpoint::kTableHolds:
      if (!ojson::accept(rec.body)) return {400, "{\"error\":\"bad JSON\"}"};
      return Json("{}");
    case Endpoint::kLogs: {
      auto j = ojson::parse(rec.body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return {400, "{\"error\":\"bad JSON\"}"};
      // The records are only counted, not examined: three records answer with "accepted":3, and a
      // missing list with 0.
      size_t n = j.contains("records") && j["records"].is_array() ? j["records"].size() : 0;
      std::lock_guard lock(mu_);
      if (!log_response_.empty()) return Json(log_response_);
      return Json(fmt::format(
          "{{\"accepted\":{},\"dropped\":0,\"enabled\":true,\"effectiveLevel\":\"INFO\","
          "\"maxBatchRecords\":500,\"minIntervalSeconds\":10}}",
          n));
    }
    case Endpoint::kUnknown:
      break;
  }
  return {404, "{\"error\":\"not found\"}"};
}

BackendSim::Answer BackendSim::Enroll(const RecordedRequest& rec) {
  auto j = ojson::parse(rec.body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("pairingCode") ||
      !j["pairingCode"].is_string()) {
    return {400, "{\"error\":\"bad enrollment request\"}"};
  }
  std::string code = j["pairingCode"].get<std::string>();
  std::unique_lock lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return {400, "{\"error\":\"pairing code is invalid or already used\"}"};
  // Looked up and erased under one lock, so of two enrollments racing with the same code only one
  // succeeds.
  PairingGrant grant = std::move(it->second);
  codes_.erase(it);
  if (grant.agent_token.empty()) {
    std::random_device rd;
    // The counter keeps generated tokens apart within a run, and the random part makes them differ
    // between runs.
    grant.agent_token = fmt::format("agent-{}-{:08x}{:08x}", ++token_seq_, rd(), rd());
  }
  // Added before the answer is sent, so the agent's first check-in is already accepted.
  agents_.insert(grant.agent_token);
  lock.unlock();
  std::string body = "{\"agentToken\":" + Quote(grant.agent_token) +
                     ",\"venuePublicId\":" + Quote(grant.venue_public_id);
  if (!grant.config.empty()) body += ",\"config\":" + grant.config;
  body += "}";
  return Json(std::move(body));
}

// Answers with the token's queued commands plus any config and directives. When nothing new is
// queued and the agent asked to wait, the answer is held until a command arrives, the time is up
// or Stop is called.
BackendSim::Answer BackendSim::Checkin(const RecordedRequest& rec, const std::string& token) {
  auto j = ojson::parse(rec.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {400, "{\"error\":\"bad check-in\"}"};
  int64_t wait = 0;
  if (j.contains("waitSeconds") && j["waitSeconds"].is_number_integer()) {
    // Bounds the client's number before it is multiplied below; a negative wait becomes no wait.
    wait = std::clamp<int64_t>(j["waitSeconds"].get<int64_t>(), 0, 3600);
  }
  std::unique_lock lock(mu_);
  auto& queue = queues_[token];
  auto has_new = [&] {
    // Commands delivered earlier and still unanswered do not count as new. Otherwise they would
    // end every hold at once.
    return std::any_of(queue.begin(), queue.end(), [](const Pending& p) { return !p.delivered; });
  };
  // wait_unit is the real time spent per requested second: at 10 ms, waitSeconds 30 holds for 300
  // ms. The cap from SetCheckinHold can only shorten this.
  std::chrono::milliseconds hold = opts_.wait_unit * wait;
  if (max_hold_.count() > 0 && wait > 0) hold = std::min(hold, max_hold_);
  if (!has_new() && hold.count() > 0) {
    ++held_;
    // Tells AwaitHeld that one more check-in is waiting. The wait below then releases mu_, so that
    // a command can be queued meanwhile.
    cv_.notify_all();
    cv_.wait_for(lock, hold, [&] { return stopping_ || has_new(); });
    --held_;
  }
  std::string body = "{\"commands\":[";
  for (size_t i = 0; i < queue.size(); ++i) {
    const auto& c = queue[i].cmd;
    if (i > 0) body += ",";
    if (!c.raw.empty()) {
      body += c.raw;
      continue;
    }
    body += "{\"id\":" + Quote(c.id) + ",\"type\":" + Quote(c.type);
    if (!c.issued_at.empty()) body += ",\"issuedAt\":" + Quote(c.issued_at);
    if (!c.payload.empty()) body += ",\"payload\":" + c.payload;
    body += "}";
  }
  body += "]";
  // What stays queued: an unanswered command kept until its result, and an answered one that
  // is still owed deliveries.
  for (auto it = queue.begin(); it != queue.end();) {
    it->delivered = true;
    // With redeliver_after_result = 2, a posted result sets left to 2; the next check-in sends the
    // command and leaves 1, and the one after sends it and erases it. Before any result, a command
    // is dropped here only under deliver_once, and only if it is owed no later deliveries.
    const bool done =
        it->answered ? --it->left <= 0 : opts_.deliver_once && it->cmd.redeliver_after_result <= 0;
    it = done ? queue.erase(it) : std::next(it);
  }
  // A one-time config goes first and is used up; the permanent one returns with the next check-in.
  if (auto it = next_config_.find(token); it != next_config_.end()) {
    body += ",\"config\":" + it->second;
    next_config_.erase(it);
  } else if (auto always = always_config_.find(token); always != always_config_.end()) {
    body += ",\"config\":" + always->second;
  }
  if (!directives_.empty()) body += ",\"directives\":" + directives_;
  body += "}";
  return Json(std::move(body));
}

// Runs with mu_ held by the caller. A result for an unknown token or id changes nothing.
void BackendSim::AnswerCommand(const std::string& token, const std::string& command_id) {
  auto it = queues_.find(token);
  if (it == queues_.end()) return;
  auto& queue = it->second;
  for (auto p = queue.begin(); p != queue.end();) {
    // Skipping answered entries keeps a repeated result, posted after a redelivery, from resetting
    // the count and prolonging the deliveries.
    if (p->cmd.id == command_id && !p->answered) {
      p->answered = true;
      p->left = p->cmd.redeliver_after_result;
      if (p->left <= 0) {
        p = queue.erase(p);
        continue;
      }
    }
    ++p;
  }
}

// Returns terms above the agent's cursor in revision order, one page at a time. An absent
// parameter takes its default, while one that is present but not a number gives 400.
BackendSim::Answer BackendSim::Terms(const RecordedRequest& rec) {
  auto since = ParseInt(QueryParam(rec.query, "since").value_or("0"));
  auto limit = ParseInt(QueryParam(rec.query, "limit").value_or("100"));
  if (!since || !limit || *limit <= 0) return {400, "{\"error\":\"bad paging parameters\"}"};
  std::lock_guard lock(mu_);
  // A full resync starts from the beginning whatever cursor the agent holds.
  if (full_resync_) since = 0;
  std::vector<std::pair<int64_t, std::string>> newer;
  for (const auto& [code, entry] : terms_) {
    if (entry.first > *since) newer.push_back(entry);
  }
  // terms_ is keyed by code, so the entries have to be put in revision order before the page is
  // cut and its last revision becomes the next cursor.
  std::sort(newer.begin(), newer.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  bool has_more = newer.size() > static_cast<size_t>(*limit);
  if (has_more) newer.resize(static_cast<size_t>(*limit));
  // With revisions 3, 5 and 8 and limit 2, a cursor of 0 gets 3 and 5, revision 5 and hasMore
  // true; the next call with since=5 gets 8. An empty page returns the cursor it was given.
  int64_t revision = newer.empty() ? *since : newer.back().first;
  std::string body = fmt::format("{{\"revision\":{},\"fullResync\":{},\"hasMore\":{},\"terms\":[",
                                 revision, full_resync_, has_more);
  // Cleared only after the flag is written into the answer. The pages that follow go by the
  // agent's new cursor, as restarting each one from 0 would never get past the first page.
  full_resync_ = false;
  for (size_t i = 0; i < newer.size(); ++i) {
    if (i > 0) body += ",";
    body += newer[i].second;
  }
  body += "]}";
  return Json(std::move(body));
}

}  // namespace tavrix::sim
