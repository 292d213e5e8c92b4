// Small JSON reader and writer for text that comes from outside the process (backend
// answers, spool files).
//
// That text carries raw members (remote configuration, command payloads, spooled bodies)
// that must cross the agent byte for byte, so the reader hands out members as spans of the
// original text and the writer splices raw text in as it is. Both are plain functions and
// values with no shared state.
//
// This is the one reader for JSON from outside: backend answers, the remote configuration,
// discount terms, command payloads. nlohmann-json remains where the agent writes JSON of its
// own (log records, the Sentry envelope, the secrets record, the terms, tracked-order and spool
// item files, whose byte form readers already depend on), where it reads back files only it
// writes (tracked orders in the state store, the Linux service registration), in the spool's
// check that a payload is strict JSON (it refuses invalid UTF-8 and lone surrogates, which this
// reader mends), and in tests and the simulators.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tavrix::json {

// Compact JSON output. Keys and texts are escaped; invalid UTF-8 in a text is written as
// U+FFFD so the output is always valid. Commas are placed automatically.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // REQUIRES: `raw` is one valid JSON value (see Validate); it is copied as it is.
  Writer& Raw(std::string_view raw);
  // An RFC 3339 UTC text with whole seconds.
  Writer& Time(SysTime t);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// Appends `s` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view s);

// Checks that `text` is exactly one JSON value, with optional white space around it.
Status Validate(std::string_view text);

// True when the value span is the literal null.
bool IsNull(std::string_view raw);

// Calls `member` for every member of the object in `text`, in order, with the decoded key and
// the member's value as a span of `text` (no surrounding white space). A null `text` is an
// object without members. Stops at the first error `member` returns.
Status ForEachMember(
    std::string_view text,
    const std::function<Status(const std::string& key, std::string_view raw)>& member);
// Calls `element` for every element of the array in `text`. A null `text` is no array: the
// function succeeds without calls and sets *was_null (when given).
Status ForEachElement(std::string_view text,
                      const std::function<Status(std::string_view raw)>& element,
                      bool* was_null = nullptr);

// Typed readers of one value span. A null leaves the target untouched; a value of another
// type is an error naming `key`.
Status ReadString(std::string_view key, std::string_view raw, std::string* out);
Status ReadInt(std::string_view key, std::string_view raw, int64_t* out);
Status ReadInt(std::string_view key, std::string_view raw, int* out);
Status ReadBool(std::string_view key, std::string_view raw, bool* out);

}  // namespace tavrix::json
