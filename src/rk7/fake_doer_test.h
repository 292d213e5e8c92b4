// A scripted Doer for command tests: records every request and answers from a queue.
#pragma once

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "base/cp1251.h"
#include "rk7/doer.h"
#include "rk7/errors.h"
#include "rk7/xml.h"

namespace tavrix::rk7 {

class FakeDoer : public Doer {
 public:
  // The next exchange returns this reply (parsed) as RK7's accepted answer.
  void Reply(std::string xml) { script_.emplace_back(std::move(xml)); }
  // The next exchange fails with `err`.
  void Fail(::tavrix::Error err) { script_.emplace_back(std::move(err)); }

  Result<NodePtr> Do(std::stop_token, std::string_view request) override {
    Requests.emplace_back(request);
    if (script_.empty()) return std::unexpected(MakeError(ErrKind::kUnreachable, "no reply"));
    auto next = std::move(script_.front());
    script_.pop_front();
    if (auto* err = std::get_if<::tavrix::Error>(&next)) return std::unexpected(*err);
    return ParseXML(std::get<std::string>(next));
  }

  // Request i as UTF-8 (requests are sent in windows-1251).
  std::string Request(size_t i) const { return cp1251::Decode(Requests.at(i)); }

  std::vector<std::string> Requests;

 private:
  std::deque<std::variant<std::string, ::tavrix::Error>> script_;
};

inline ::tavrix::Error Refusal(std::string msg, std::string code = {}) {
  return MakeError(ErrKind::kCommand, std::move(msg), std::move(code));
}

}  // namespace tavrix::rk7
