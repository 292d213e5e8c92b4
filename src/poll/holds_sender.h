// Where the table holds reporter posts its reports (the backend client, through an adapter).
#pragma once

#include <stop_token>

#include "base/error.h"
#include "wire/wire.h"

namespace tavrix::poll {

// Thread-safety: called from the holds reporter's loop only.
class HoldsSender {
 public:
  virtual ~HoldsSender() = default;
  virtual Status PostTableHolds(std::stop_token st, const wire::TableHoldsRequest& req) = 0;
};

}  // namespace tavrix::poll
