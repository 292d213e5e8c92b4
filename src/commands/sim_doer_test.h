// RK7 in process for the command handlers' tests: the simulator's restaurant answers.
//
//   SimDoer rk7;
//   std::string guid = rk7.restaurant.OpenOrder("3", 2);
//   rk7.FailNext("UpdateOrder", rk7::MakeError(rk7::ErrKind::kCommand, "locked"));
//
// Thread-safety: none; one test thread drives it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rk7/doer.h"
#include "rk7/errors.h"
#include "rk7/xml.h"
#include "sim/rk7/restaurant.h"
#include "sim/rk7/xml_doc.h"

namespace tavrix::agent {

// The simulator's restaurant in process. Every request is recorded; queued failures of a
// command answer its next requests; `failures` answer every request of their command (or of
// their GetRefData reference name); `intercept` may fail any request; a request made under a
// stopped token fails as the real client's would.
class SimDoer : public rk7::Doer {
 public:
  struct Sent {
    std::string cmd;  // CMD, or the reference name of GetRefData
    sim::rk7::XElem elem;
  };

  SimDoer() : restaurant(sim::rk7::Restaurant::Seed()) {}

  Result<rk7::NodePtr> Do(std::stop_token st, std::string_view request) override {
    auto doc = sim::rk7::ParseDoc(request);
    if (!doc) return Fail(rk7::MakeError(rk7::ErrKind::kUnreachable, doc.error().text()));
    const sim::rk7::XElem* cmd = doc->Child("RK7CMD");
    if (cmd == nullptr) return Fail(rk7::MakeError(rk7::ErrKind::kUnreachable, "no RK7CMD"));
    std::string name = cmd->At("CMD");
    if (name == "GetRefData") name = cmd->At("RefName");
    sent.push_back({name, *cmd});
    if (on_request) on_request(name);
    if (st.stop_requested()) {
      return Fail(rk7::MakeError(rk7::ErrKind::kUnreachable, "request cancelled"));
    }
    if (auto it = failures.find(name); it != failures.end()) return Fail(it->second);
    if (auto it = faults.find(name); it != faults.end() && !it->second.empty()) {
      Error err = it->second.front();
      it->second.pop_front();
      return Fail(err);
    }
    if (intercept) {
      if (auto err = intercept(name, *cmd)) return Fail(*err);
    }
    auto root = rk7::ParseXML(sim::rk7::WriteDoc(restaurant.Execute(*cmd), "utf-8"));
    if (root && (*root)->Attr("Status") != "Ok") return Fail(rk7::commandError(**root));
    return root;
  }

  void FailNext(const std::string& cmd, Error err) { faults[cmd].push_back(std::move(err)); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const Sent& s : sent) out.push_back(s.cmd);
    return out;
  }
  // The last request of `cmd`; null when none was sent.
  const sim::rk7::XElem* Last(std::string_view cmd) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->cmd == cmd) return &it->elem;
    }
    return nullptr;
  }

  sim::rk7::Restaurant restaurant;
  std::vector<Sent> sent;
  std::map<std::string, std::deque<Error>> faults;
  std::map<std::string, Error> failures;
  std::function<std::optional<Error>(const std::string&, const sim::rk7::XElem&)> intercept;
  std::function<void(const std::string&)> on_request;
};

}  // namespace tavrix::agent
