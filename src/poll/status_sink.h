// Where the poller reports how RK7 answers and how many orders it tracks.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tavrix::poll {

// Thread-safety: implementations are written by the poller's loop and read by other loops.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // RK7 failed to answer a listing or a read; the error is classified by the sink.
  virtual void RK7Error(const Error& err) = 0;
  // RK7 answered.
  virtual void RK7OK() = 0;
  // The end of the last successful poll.
  virtual void SetLastPoll(SysTime at) = 0;
  // The number of orders tracked after the last successful poll.
  virtual void SetOpenOrders(int64_t count) = 0;
  // The poller could not write into `folder` of the data folder (`err` says why; `disk_full`
  // when it is out of space), or can again. Only the changes are reported.
  virtual void LocalFault(std::string_view folder, const Error& err, bool disk_full) {
    (void)folder, (void)err, (void)disk_full;
  }
  virtual void LocalOK() {}
  // The spool refused an item for its byte cap, or (`floor`) for the free-space floor of its
  // disk (`err` says which and how much), or has room again. Only the changes are reported.
  virtual void SpoolFull(const Error& err, bool floor) { (void)err, (void)floor; }
  virtual void SpoolRoom() {}
};

}  // namespace tavrix::poll
