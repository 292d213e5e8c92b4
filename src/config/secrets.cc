#include "config/secrets.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "config/json_fields.h"
#include "platform/fs.h"

namespace tavrix::config {
namespace {

// Wipes a buffer that held plain secrets once it goes out of scope.
struct Scrub {
  std::string& S;
  ~Scrub() {
    if (!S.empty()) OPENSSL_cleanse(S.data(), S.size());
  }
};

Result<std::string> Encode(const Secrets& s) {
  const std::pair<const char*, const std::string*> fields[] = {{"rk7Login", &s.RK7Login},
                                                               {"rk7Password", &s.RK7Password},
                                                               {"agentToken", &s.AgentToken},
                                                               {"proxyUser", &s.ProxyUser},
                                                               {"proxyPassword", &s.ProxyPassword}};
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, value] : fields) {
    // A file without a proxy keeps the three keys it always had.
    if (value->empty() && (value == &s.ProxyUser || value == &s.ProxyPassword)) continue;
    // The JSON writer would fail on these with a message quoting the bad byte; refuse them
    // here naming only the field.
    if (!text::ValidUtf8(*value)) return Failf("secrets: encode: \"{}\" is not valid UTF-8", key);
    doc[key] = *value;
  }
  return doc.dump();
}

Status Decode(std::string_view plain, Secrets& out) {
  TAVRIX_ASSIGN_OR_RETURN(internal::Object doc,
                          internal::ParseObject(plain, /*describe_fault=*/false));
  TAVRIX_RETURN_IF_ERROR(internal::ReadText(doc, "rk7Login", out.RK7Login));
  TAVRIX_RETURN_IF_ERROR(internal::ReadText(doc, "rk7Password", out.RK7Password));
  TAVRIX_RETURN_IF_ERROR(internal::ReadText(doc, "agentToken", out.AgentToken));
  TAVRIX_RETURN_IF_ERROR(internal::ReadText(doc, "proxyUser", out.ProxyUser));
  TAVRIX_RETURN_IF_ERROR(internal::ReadText(doc, "proxyPassword", out.ProxyPassword));
  return Ok();
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path path,
                                 std::shared_ptr<platform::Sealer> sealer)
    : path_(std::move(path)), sealer_(std::move(sealer)) {}

Result<Secrets> FileSecretStore::Load() const {
  auto sealed = platform::ReadFile(path_);
  if (!sealed) {
    return Fail(
        Wrapf(sealed.error(), "secrets: read {}: {}", path_.string(), sealed.error().text()));
  }
  auto plain = sealer_->Open(*sealed);
  if (!plain) {
    return Fail(Wrapf(plain.error(), "secrets: decrypt: {}", plain.error().text()));
  }
  Scrub scrub{*plain};
  Secrets out;
  if (auto st = Decode(*plain, out); !st) {
    return Fail(Wrapf(st.error(), "secrets: parse: {}", st.error().text()));
  }
  return out;
}

Status FileSecretStore::Save(const Secrets& secrets) const {
  TAVRIX_ASSIGN_OR_RETURN(std::string plain, Encode(secrets));
  Scrub scrub{plain};
  auto sealed = sealer_->Seal(plain);
  if (!sealed) {
    return Fail(Wrapf(sealed.error(), "secrets: encrypt: {}", sealed.error().text()));
  }
  if (auto st = platform::WriteFileAtomic(path_, *sealed, 0600); !st) {
    return Fail(Wrapf(st.error(), "secrets: write {}: {}", path_.string(), st.error().text()));
  }
  return Ok();
}

}  // namespace tavrix::config
