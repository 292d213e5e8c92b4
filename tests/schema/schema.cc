/*
 * Loads a set of JSON Schema documents and reports how a JSON value departs from one of them. Load
 * reads the files into texts and hands them to FromTexts, which parses every document before it
 * audits the first, since a $ref may lead to a file later in the map. Validate then walks schema
 * and value together through the recursive Check, which appends faults to one list and follows
 * each $ref with the same Resolve that the audit used. Check leans on that audit: it does not look
 * for unknown keywords and does not catch a bad pattern.
 */
#include "tests/schema/schema.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace tavrix::schema {
namespace {

using nlohmann::json;

// Audit accepts exactly these names. A keyword added here needs a branch in Check as well, or
// schemas using it would load while the rule went unenforced.
const std::set<std::string>& Keywords() {
  static const std::set<std::string> kKnown = {
      "type", "required", "properties", "additionalProperties", "items", "enum", "const", "minimum",
      "pattern", "oneOf", "$ref",
      // annotations
      "$schema", "$id", "$comment", "$defs", "title", "description", "examples"};
  return kKnown;
}

// Numbers are told apart by how they were parsed, not by their value: 1 is "integer", but 1.0 is a
// float and so "number".
std::string TypeOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "other";
  }
}

// Widening goes one way: 7 satisfies "number", while 1.0 does not satisfy "integer".
bool HasType(const json& v, const std::string& type) {
  const std::string actual = TypeOf(v);
  if (type == "number") return actual == "number" || actual == "integer";
  return actual == type;
}

// A JSON pointer's escaping of one member name.
std::string Escape(const std::string& key) {
  // One pass over the input, so the tilde written for a slash is not escaped again: "a/b~c"
  // becomes "a~1b~0c".
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Where(const std::string& pointer) { return pointer.empty() ? "(root)" : pointer; }

// Keeps a fault on a readable line: a dump of 61 bytes or more is cut to 57 plus three dots, 60 in
// all.
std::string Short(const json& v) {
  std::string text = v.dump();
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

}  // namespace

SchemaSet SchemaSet::Load(const std::filesystem::path& dir, std::string* error) {
  std::map<std::string, std::string> texts;
  std::error_code ec;
  // With `ec` given, a directory that cannot be opened yields an end iterator instead of an
  // exception; the loop body is skipped and the check below reports it.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".schema.json")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The bare file name is the key, because that is what a $ref and the callers of Validate use.
    texts[name] = text.str();
  }
  if (ec) {
    *error = "cannot list " + dir.string() + ": " + ec.message();
    return {};
  }
  // FromTexts would accept an empty map as a valid set, so a directory without schemas has to be
  // refused here.
  if (texts.empty()) {
    *error = "no *.schema.json in " + dir.string();
    return {};
  }
  return FromTexts(texts, error);
}

SchemaSet SchemaSet::FromTexts(const std::map<std::string, std::string>& files,
                               std::string* error) {
  SchemaSet set;
  for (const auto& [name, text] : files) {
    // Without exceptions, a syntax error comes back as a discarded value, which is tested next.
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
      *error = name + ": not JSON";
      return {};
    }
    set.files_[name] = std::move(doc);
  }
  // A separate pass, because Audit resolves references against files_: a file that refers to a
  // later one would fail if it were audited while the set was still filling.
  for (const auto& [name, doc] : set.files_) {
    if (std::string fault = set.Audit(doc, name, ""); !fault.empty()) {
      *error = name + ": " + fault;
      return {};
    }
  }
  // Clears whatever an earlier call left, so an empty `error` means success.
  error->clear();
  return set;
}

std::vector<std::string> SchemaSet::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, doc] : files_) out.push_back(name);
  return out;
}

// Splits at the first '#': "shared.schema.json#/$defs/code" gives that file and the pointer
// "/$defs/code", while "#/$defs/small" has no path and stays in `file`. Without a '#', the whole
// text is the path and the whole document is the result. The pointer returned leads into files_,
// so it is good only while the set lives.
const json* SchemaSet::Resolve(const std::string& ref, const std::string& file,
                               std::string* target_file) const {
  const size_t hash = ref.find('#');
  const std::string path = ref.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : ref.substr(hash + 1);
  *target_file = path.empty() ? file : path;
  auto it = files_.find(*target_file);
  if (it == files_.end()) return nullptr;
  if (fragment.empty()) return &it->second;
  // Both steps can throw: the pointer's constructor on a fragment that does not begin with '/',
  // and at() on a member that is absent.
  try {
    const json& found = it->second.at(json::json_pointer(fragment));
    return &found;
  } catch (const json::exception&) {
    return nullptr;
  }
}

// Goes depth first and returns the first fault; `where` is a pointer into the schema, not into a
// checked document. A $ref is resolved but not followed, so schemas that refer to themselves do
// not make this recurse forever.
std::string SchemaSet::Audit(const json& schema, const std::string& file,
                             const std::string& where) const {
  if (schema.is_boolean()) return "";
  if (!schema.is_object()) return Where(where) + ": a schema must be an object or a boolean";
  for (const auto& [key, value] : schema.items()) {
    if (!Keywords().contains(key)) {
      return Where(where) + ": keyword \"" + key + "\" is not supported";
    }
  }
  auto sub = [&](const json& s, const std::string& at) { return Audit(s, file, where + at); };
  if (schema.contains("$ref")) {
    std::string target;
    // The string test must come first, since converting any other JSON value to the std::string
    // that Resolve takes would throw.
    if (!schema["$ref"].is_string() || Resolve(schema["$ref"], file, &target) == nullptr) {
      return Where(where) + ": $ref " + schema["$ref"].dump() + " leads nowhere";
    }
  }
  if (schema.contains("pattern")) {
    try {
      // Compiled only to see whether it can be. The catch also covers the exception get() throws
      // when the pattern is not a string.
      std::regex(schema["pattern"].get<std::string>(), std::regex::ECMAScript);
    } catch (const std::exception&) {
      return Where(where) + ": pattern " + schema["pattern"].dump() +
             " is not a regular expression";
    }
  }
  for (const char* map_key : {"properties", "$defs"}) {
    if (!schema.contains(map_key)) continue;
    // The keys here are names chosen by the schema, not keywords, so only the values are audited:
    // a property may be called "format".
    for (const auto& [name, s] : schema[map_key].items()) {
      if (auto f = sub(s, std::string("/") + map_key + "/" + Escape(name)); !f.empty()) return f;
    }
  }
  for (const char* one : {"items", "additionalProperties"}) {
    if (schema.contains(one)) {
      if (auto f = sub(schema[one], std::string("/") + one); !f.empty()) return f;
    }
  }
  if (schema.contains("oneOf")) {
    for (size_t i = 0; i < schema["oneOf"].size(); ++i) {
      if (auto f = sub(schema["oneOf"][i], "/oneOf/" + std::to_string(i)); !f.empty()) return f;
    }
  }
  return "";
}

void SchemaSet::Check(const json& schema, const std::string& file, const json& doc,
                      const std::string& pointer, std::vector<std::string>& out, int depth) const {
  auto fault = [&](const std::string& what) { out.push_back(Where(pointer) + ": " + what); };
  // Depth grows with each $ref, member, array item and oneOf option. A schema such as {"$ref":
  // "#"} would otherwise recurse without end; it stops with one fault at depth 65.
  if (depth > 64) return fault("schema references nest too deep");
  if (schema.is_boolean()) {
    if (!schema.get<bool>()) fault("no value is allowed here");
    return;
  }
  if (schema.contains("$ref")) {
    std::string target;
    const json* next = Resolve(schema["$ref"], file, &target);
    if (next == nullptr) return fault("$ref " + schema["$ref"].dump() + " leads nowhere");
    // Passes on `target`, not `file`, so that a "#/..." reference inside the schema reached is
    // looked up in its own file. Keywords beside the $ref still apply, hence no return here.
    Check(*next, target, doc, pointer, out, depth + 1);
  }
  if (schema.contains("type")) {
    const json& t = schema["type"];
    bool ok = false;
    if (t.is_string()) {
      ok = HasType(doc, t);
    } else {
      for (const auto& one : t) ok = ok || HasType(doc, one);
    }
    // Stops at a wrong type, as the remaining rules would only add faults that follow from it.
    if (!ok) return fault("want " + t.dump() + ", found " + TypeOf(doc));
  }
  // Equality of JSON numbers goes by value, so a document's 2.0 meets a const of 2.
  if (schema.contains("const") && doc != schema["const"]) {
    fault("want " + Short(schema["const"]) + ", found " + Short(doc));
  }
  if (schema.contains("enum")) {
    bool found = false;
    for (const auto& v : schema["enum"]) found = found || v == doc;
    if (!found) fault(Short(doc) + " is not one of " + Short(schema["enum"]));
  }
  if (schema.contains("minimum") && doc.is_number() &&
      doc.get<double>() < schema["minimum"].get<double>()) {
    fault(Short(doc) + " is below the minimum " + Short(schema["minimum"]));
  }
  // A search, not a full match: a pattern binds the whole string only if it is anchored with ^ and
  // $. Values that are not strings are left to "type".
  if (schema.contains("pattern") && doc.is_string() &&
      !std::regex_search(doc.get<std::string>(), std::regex(schema["pattern"].get<std::string>(),
                                                            std::regex::ECMAScript))) {
    fault(Short(doc) + " does not match " + Short(schema["pattern"]));
  }
  if (doc.is_object()) {
    if (schema.contains("required")) {
      for (const auto& key : schema["required"]) {
        if (!doc.contains(key.get<std::string>())) {
          fault("required member \"" + key.get<std::string>() + "\" is missing");
        }
      }
    }
    const json* props = schema.contains("properties") ? &schema["properties"] : nullptr;
    for (const auto& [key, value] : doc.items()) {
      const std::string at = pointer + "/" + Escape(key);
      // A declared property is checked by its own schema alone; additionalProperties governs the
      // rest, and without it an undeclared member passes.
      if (props != nullptr && props->contains(key)) {
        Check((*props)[key], file, value, at, out, depth + 1);
      } else if (schema.contains("additionalProperties")) {
        const json& extra = schema["additionalProperties"];
        // A plain false is handled here so that the fault names the member and points at its
        // object; Check would only say that no value is allowed.
        if (extra.is_boolean() && !extra.get<bool>()) {
          out.push_back(Where(pointer) + ": member \"" + key + "\" is not allowed");
        } else {
          Check(extra, file, value, at, out, depth + 1);
        }
      }
    }
  }
  if (doc.is_array() && schema.contains("items")) {
    for (size_t i = 0; i < doc.size(); ++i) {
      Check(schema["items"], file, doc[i], pointer + "/" + std::to_string(i), out, depth + 1);
    }
  }
  if (schema.contains("oneOf")) {
    size_t matched = 0;
    std::vector<std::string> closest;
    // The option that came nearest: the fewest faults, and of those one whose type fits (its
    // fault says more than "want <other type>").
    auto weight = [&](const std::vector<std::string>& faults) {
      // Weighs two per fault plus one for a lone "want" fault. For the value 3 against a string or
      // an integer of at least 10, the string option weighs 3 and the other 2, so the minimum is
      // what gets reported.
      const bool type_only =
          faults.size() == 1 && faults[0].starts_with(Where(pointer) + ": want ");
      return faults.size() * 2 + (type_only ? 1 : 0);
    };
    for (const auto& option : schema["oneOf"]) {
      // Each option collects into its own list, since the faults of a rejected option must not
      // count against the document.
      std::vector<std::string> faults;
      Check(option, file, doc, pointer, faults, depth + 1);
      if (faults.empty()) {
        // The strict comparison keeps the earlier option on a tie.
        ++matched;
      } else if (closest.empty() || weight(faults) < weight(closest)) {
        closest = std::move(faults);
      }
    }
    if (matched == 0) {
      fault("matches none of oneOf" + (closest.empty() ? "" : " (closest: " + closest[0] + ")"));
    } else if (matched > 1) {
      fault("matches " + std::to_string(matched) + " of oneOf, want exactly one");
    }
  }
}

std::vector<std::string> SchemaSet::Validate(const std::string& name, const json& doc) const {
  auto it = files_.find(name);
  if (it == files_.end()) return {"no schema named " + name};
  std::vector<std::string> out;
  // The empty pointer stands for the whole document and is printed as "(root)".
  Check(it->second, name, doc, "", out, 0);
  return out;
}

std::vector<std::string> SchemaSet::ValidateText(const std::string& name,
                                                 std::string_view text) const {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {"(root): not JSON"};
  return Validate(name, doc);
}

}  // namespace tavrix::schema
