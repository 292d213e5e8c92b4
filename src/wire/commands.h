// The payloads of the backend's commands and their readers; the results the handlers answer
// with are in wire.h.
//
// Plain data. A reader accepts a JSON object with any subset of its keys and ignores the keys
// it does not know; a key of the wrong type, or a text that is not a JSON object, is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "discount/terms.h"

namespace tavrix::wire {

// CREATE_ORDER.
struct createOrderPayload {
  std::string pos_reserve_ref;
  std::string table_ident;
  std::string table_code;
  int64_t guests = 0;
  std::string reservation_code;
  std::string open_time;
  int64_t duration_minutes = 0;
  std::string holder;
  std::optional<discount::Terms> discount_terms;
  // Why "discountTerms" could not be read (then counted as absent); empty when it could.
  std::string discount_terms_error;

  // "[code ref=… table=ident/code guests=n time]" for failure texts, each part cut to its
  // length limit (code 32, ref 64, table ident and code 24 characters each, open time 32).
  std::string context() const;
};
// Missing keys read as empty or 0; a key of the wrong type is an error, except that
// unreadable "discountTerms" count as absent (see discountTermsError).
Result<createOrderPayload> parseCreateOrderPayload(std::string_view json);

// VOID_ORDER.
struct voidOrderPayload {
  std::string pos_reserve_ref;
  std::string order_guid;

  // "[ref=… guid=…]"
  std::string context() const;
};
Result<voidOrderPayload> parseVoidOrderPayload(std::string_view json);

// RECONCILE.
struct reconcilePayload {
  std::vector<std::string> pos_reserve_refs;
};
Result<reconcilePayload> parseReconcilePayload(std::string_view json);

// UPDATE_AGENT.
struct updateAgentPayload {
  std::string version;
  std::string url;
  std::string sha256;
};
// Keys not listed are ignored; a key of the wrong type, or a text that is not a JSON object, is
// an error.
Result<updateAgentPayload> parseUpdateAgentPayload(std::string_view json);

}  // namespace tavrix::wire
