// RK7 in process for tests: the simulator's restaurant answers every request, unless a fault
// scripted for that command comes first.
//
//   SimDoer rk7;
//   std::string guid = rk7.With([](Restaurant& r) { return r.OpenOrder("3", 2); });
//   rk7.FailNext("UpdateOrder", ::tavrix::rk7::MakeError(::tavrix::rk7::ErrKind::kCommand, "x"));
//
// A request is named by its CMD, a GetRefData request by its reference name. Requests are
// recorded under that name (`sent`, `Names`, `Last`) and, in `TakeRequests`, with a
// GetOrderList told apart as "GetOrderList(open)" or "GetOrderList(all)"; a fault may name
// either form.
//
// Thread-safety: Do, FailNext, BeforeAnswer, With and TakeRequests may be called from several
// threads; requests are answered one at a time. The public members are for a test that makes
// its requests on its own thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rk7/doer.h"
#include "rk7/errors.h"
#include "rk7/xml.h"
#include "sim/rk7/restaurant.h"
#include "sim/rk7/xml_doc.h"

namespace tavrix::sim::rk7 {

// The simulator's restaurant in process. Queued failures of a command answer its next
// requests; `failures` answer every request of their command; `intercept` may fail any
// request; a request made under a stopped token fails as the real client's would.
class SimDoer : public ::tavrix::rk7::Doer {
 public:
  struct Sent {
    std::string cmd;  // CMD, or the reference name of GetRefData
    XElem elem;
  };

  SimDoer() : restaurant(Restaurant::Seed()) {}

  Result<::tavrix::rk7::NodePtr> Do(std::stop_token st, std::string_view request) override {
    namespace r7 = ::tavrix::rk7;
    auto doc = ParseDoc(request);
    if (!doc) return Fail(r7::MakeError(r7::ErrKind::kUnreachable, doc.error().text()));
    const XElem* cmd = doc->Child("RK7CMD");
    if (cmd == nullptr) return Fail(r7::MakeError(r7::ErrKind::kUnreachable, "no RK7CMD"));
    std::string name = cmd->At("CMD");
    std::string detail = name;
    if (name == "GetRefData") name = detail = cmd->At("RefName");
    if (name == "GetOrderList") detail += cmd->At("onlyOpened") == "1" ? "(open)" : "(all)";
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      sent.push_back({name, *cmd});
      requests_.push_back(detail);
      hook = hook_;
    }
    if (hook) hook(detail);
    if (st.stop_requested()) {
      return Fail(r7::MakeError(r7::ErrKind::kUnreachable, "request cancelled"));
    }

    std::unique_lock lock(mu_);
    if (auto it = failures.find(name); it != failures.end()) return Fail(it->second);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->first != name && it->first != detail) continue;
      Error err = it->second;
      faults.erase(it);
      return Fail(err);
    }
    if (intercept) {
      if (auto err = intercept(name, *cmd)) return Fail(*err);
    }
    auto root = r7::ParseXML(WriteDoc(restaurant.Execute(*cmd), "utf-8"));
    if (root && (*root)->Attr("Status") != "Ok") return Fail(r7::commandError(**root));
    return root;
  }

  // The next `times` requests of `cmd` ("GetOrder", "GetOrderList", "GetOrderList(open)", a
  // reference name) fail with `err`.
  void FailNext(const std::string& cmd, Error err, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) faults.emplace_back(cmd, err);
  }
  // Runs `hook` with the request's name once it is recorded and before it is answered, on the
  // requesting thread and without the doer's lock, so it may block.
  void BeforeAnswer(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // Runs `f` on the restaurant under the doer's lock.
  template <class F>
  auto With(F&& f) {
    std::lock_guard lock(mu_);
    return f(restaurant);
  }
  // The requests since the last call, GetOrderList told apart.
  std::vector<std::string> TakeRequests() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Sent& s : sent) out.push_back(s.cmd);
    return out;
  }
  // The last request of `cmd`; null when none was sent.
  const XElem* Last(std::string_view cmd) const {
    std::lock_guard lock(mu_);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->cmd == cmd) return &it->elem;
    }
    return nullptr;
  }

  Restaurant restaurant;
  std::vector<Sent> sent;
  std::deque<std::pair<std::string, Error>> faults;
  std::map<std::string, Error> failures;
  std::function<std::optional<Error>(const std::string&, const XElem&)> intercept;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::function<void(const std::string&)> hook_;
};

}  // namespace tavrix::sim::rk7
