// RK7 in process for the poll tests: the simulator's restaurant answers every request, unless
// a fault scripted for that command comes first.
//
//   SimDoer rk7;
//   std::string guid = rk7.With([](sim::rk7::Restaurant& r) { return r.OpenOrder("3", 4); });
//   rk7.FailNext("GetOrder", rk7::MakeError(rk7::ErrKind::kUnreachable, "down"));
//
// Thread-safety: Do may be called from several threads; requests are answered one at a time.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rk7/doer.h"
#include "rk7/errors.h"
#include "rk7/xml.h"
#include "sim/rk7/restaurant.h"
#include "sim/rk7/xml_doc.h"

namespace tavrix::poll {

class SimDoer : public rk7::Doer {
 public:
  SimDoer() : restaurant_(sim::rk7::Restaurant::Seed()) {}

  Result<rk7::NodePtr> Do(std::stop_token, std::string_view request) override {
    auto doc = sim::rk7::ParseDoc(request);
    if (!doc) return Fail(rk7::MakeError(rk7::ErrKind::kUnreachable, doc.error().text()));
    const sim::rk7::XElem* cmd = doc->Child("RK7CMD");
    if (cmd == nullptr) return Fail(rk7::MakeError(rk7::ErrKind::kUnreachable, "no RK7CMD"));
    std::string name = cmd->At("CMD");
    if (name == "GetOrderList") name += cmd->At("onlyOpened") == "1" ? "(open)" : "(all)";
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook(name);

    std::lock_guard lock(mu_);
    requests_.push_back(name);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->first != name) continue;
      ::tavrix::Error err = it->second;
      faults_.erase(it);
      return Fail(err);
    }
    auto root = rk7::ParseXML(sim::rk7::WriteDoc(restaurant_.Execute(*cmd), "utf-8"));
    if (root && (*root)->Attr("Status") != "Ok") return Fail(rk7::commandError(**root));
    return root;
  }

  // The next request of `cmd` ("GetOrder", "SaveOrder", "GetOrderList(open)",
  // "GetOrderList(all)") fails.
  void FailNext(std::string cmd, ::tavrix::Error err, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) faults_.emplace_back(cmd, err);
  }
  // Runs `hook` with the command's name before each request is recorded and answered, on the
  // requesting thread and without the doer's lock, so it may block.
  void BeforeAnswer(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  template <class F>
  auto With(F&& f) {
    std::lock_guard lock(mu_);
    return f(restaurant_);
  }
  std::vector<std::string> TakeRequests() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }

 private:
  std::mutex mu_;
  sim::rk7::Restaurant restaurant_;
  std::deque<std::pair<std::string, ::tavrix::Error>> faults_;
  std::vector<std::string> requests_;
  std::function<void(const std::string&)> hook_;
};

}  // namespace tavrix::poll
