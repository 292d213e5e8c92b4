#include "net/http.h"

#include "base/text.h"

namespace tavrix::net {

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualFoldAscii(k, name)) return v;
  }
  return std::nullopt;
}

struct Client::Impl {
  ClientOptions opts;
};

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>(Impl{std::move(opts)})) {}
Client::~Client() = default;

Result<Response> Client::Do(std::stop_token, const Request& req) const {
  return Fail(Errorf("{} \"{}\": not implemented", req.method, req.url)
                  .WithDetail(TransferError(TransferError::Kind::kOther, 0)));
}

size_t Client::IdleCount() const { return 0; }

}  // namespace tavrix::net
