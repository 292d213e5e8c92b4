// A validator for the subset of JSON Schema (2020-12) that the wire contract's schemas in
// docs/schemas use: type, required, properties, additionalProperties, items, enum, const,
// minimum, pattern, oneOf and $ref (to "#/$defs/<name>" in the same file, or to another file
// of the set, optionally with such a fragment). The annotations $schema, $id, $comment,
// $defs, title, description and examples are read past. A schema using any other keyword is
// refused when the set is loaded, so no rule is ever silently skipped.
//
// Example:
//   auto set = schema::SchemaSet::Load("docs/schemas");
//   std::vector<std::string> problems = set->Validate("checkin-request.schema.json", body);
//   // empty: valid; otherwise one line per fault, "<JSON pointer>: <what is wrong>"
//
// Thread-safety: a loaded SchemaSet is immutable; Validate may be called from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::schema {

class SchemaSet {
 public:
  // Reads every "*.schema.json" file of `dir`. On failure `error` names the file and the fault
  // (not JSON, an unsupported keyword, a $ref that leads nowhere) and the set is empty.
  static SchemaSet Load(const std::filesystem::path& dir, std::string* error);
  // The same from texts already read, keyed by file name.
  static SchemaSet FromTexts(const std::map<std::string, std::string>& files, std::string* error);

  // The faults of `doc` against the schema file `name`; empty when it is valid. An unknown
  // `name` is one fault.
  std::vector<std::string> Validate(const std::string& name, const nlohmann::json& doc) const;
  // The same for JSON text; text that is not JSON is one fault.
  std::vector<std::string> ValidateText(const std::string& name, std::string_view text) const;

  std::vector<std::string> Names() const;

 private:
  // Checks `doc` at `pointer` against `schema` of file `file`.
  void Check(const nlohmann::json& schema, const std::string& file, const nlohmann::json& doc,
             const std::string& pointer, std::vector<std::string>& out, int depth) const;
  // The schema a $ref names, seen from `file`; the file it lives in goes to `target_file`.
  const nlohmann::json* Resolve(const std::string& ref, const std::string& file,
                                std::string* target_file) const;
  // Every keyword of `schema` (and its subschemas) is one the validator knows, and every $ref
  // resolves; an empty result when so.
  std::string Audit(const nlohmann::json& schema, const std::string& file,
                    const std::string& where) const;

  std::map<std::string, nlohmann::json> files_;
};

}  // namespace tavrix::schema
