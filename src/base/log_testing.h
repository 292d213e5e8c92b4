// A log handler that keeps every record, for tests that check what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace tavrix::log {

// Keeps every record; enabled for every level >= min_level. Loggers derived with attributes
// share the one list of records.
class CaptureHandler : public Handler, public std::enable_shared_from_this<CaptureHandler> {
 public:
  explicit CaptureHandler(int min_level = kTrace) : min_level_(min_level) {}
  bool Enabled(int level) const override { return level >= min_level_; }

  void Handle(const Record& record) override {
    Record r = record;
    if (!attrs_.empty()) r.attrs.insert(r.attrs.begin(), attrs_.begin(), attrs_.end());
    std::lock_guard lock(shared_->mu);
    shared_->records.push_back(std::move(r));
  }

  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) override {
    std::vector<Attr> all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::shared_ptr<CaptureHandler>(new CaptureHandler(min_level_, shared_, std::move(all)));
  }

  std::vector<Record> Records() const {
    std::lock_guard lock(shared_->mu);
    return shared_->records;
  }

  // Records whose message equals `msg`.
  std::vector<Record> WithMessage(std::string_view msg) const {
    std::lock_guard lock(shared_->mu);
    std::vector<Record> out;
    for (const auto& r : shared_->records)
      if (r.message == msg) out.push_back(r);
    return out;
  }

  void Clear() {
    std::lock_guard lock(shared_->mu);
    shared_->records.clear();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Record> records;
  };
  CaptureHandler(int min_level, std::shared_ptr<Shared> shared, std::vector<Attr> attrs)
      : min_level_(min_level), shared_(std::move(shared)), attrs_(std::move(attrs)) {}
  int min_level_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<Attr> attrs_;
};

}  // namespace tavrix::log
