// The single RK7 operation every command runs through.
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include "base/error.h"

namespace tavrix::rk7 {

class Node;
class XmlHandler;

// Sends one complete, already encoded request document and returns the root element of the
// reply RK7 accepted. The returned root keeps its whole document alive. Failures carry an
// rk7::Error (see errors.h).
//
// Thread-safety: implementations are used by several loops at once and must be safe for
// concurrent calls.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual Result<std::shared_ptr<const Node>> Do(std::stop_token st, std::string_view request) = 0;
  // Do for a reader that takes the reply's elements as they are parsed (ParseXMLInto); the
  // returned root is only sure to carry its own attributes. What `handler` was given is of no
  // use when this fails. The default runs Do and replays its tree.
  virtual Result<std::shared_ptr<const Node>> DoInto(std::stop_token st, std::string_view request,
                                                     XmlHandler& handler);
};

}  // namespace tavrix::rk7
