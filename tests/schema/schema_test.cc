/*
 * Tests the validator in two steps. The SchemaTest cases use small schemas written in place, built
 * with FromTexts, to pin down the exact wording and location of faults and the refusals at load.
 * The ContractTest cases load the real schema files and hold documents against them: a heartbeat
 * and spoiled copies of it, fuzz seeds, and the examples in the backend document. Both helpers
 * that build a set check its load error with EXPECT, because ASSERT cannot be used in a function
 * that returns a value.
 */
#include "tests/schema/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace tavrix::schema {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A file that cannot be opened reads as an empty string. That is not JSON, so a seed that has gone
// missing fails its test instead of passing unnoticed.
std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// After a failed load the set is empty and the test goes on; each Validate then answers "no schema
// named ...", so the load error reported first is the one to read.
SchemaSet Contract() {
  std::string error;
  SchemaSet set = SchemaSet::Load(TAVRIX_SCHEMA_DIR, &error);
  EXPECT_EQ(error, "");
  return set;
}

// A small set that uses every keyword once, across two files.
SchemaSet Small() {
  std::string error;
  SchemaSet set = SchemaSet::FromTexts(
      {{"shared.schema.json",
        R"({"$defs": {"code": {"type": "string", "pattern": "^[A-Z]-[0-9]+$"}}})"},
       {"thing.schema.json", R"({
          "type": "object",
          "additionalProperties": false,
          "required": ["kind", "count"],
          "properties": {
            "kind": {"enum": ["A", "B"]},
            "version": {"const": 2},
            "count": {"type": "integer", "minimum": 0},
            "price": {"type": "number"},
            "code": {"$ref": "shared.schema.json#/$defs/code"},
            "tags": {"type": "array", "items": {"type": "string"}},
            "extra": {"type": "object", "additionalProperties": {"type": "boolean"}},
            "either": {"oneOf": [{"type": "string"}, {"$ref": "#/$defs/small"}]},
            "note": {"type": ["string", "null"]}
          },
          "$defs": {"small": {"type": "integer", "minimum": 10}}
        })"}},
      &error);
  EXPECT_EQ(error, "");
  return set;
}

TEST(SchemaTest, EachKeywordRefusesWhatItForbidsAndNamesWhere) {
  // Every refused document below breaks one rule only, as the whole fault list is compared with a
  // single line. A new case that broke two rules would have to be split.
  const SchemaSet set = Small();
  struct Case {
    const char* doc;
    // The full text is compared, so rewording a message in Check means changing it here too.
    std::string want;  // empty: valid; else the only fault
  } cases[] = {
      {R"({"kind": "A", "count": 0})", ""},
      {R"({"kind": "B", "count": 3, "version": 2, "price": 1.5, "code": "R-12", "tags": ["x"],
           "extra": {"on": true}, "either": 12, "note": null})",
       ""},
      {R"({"kind": "A", "count": 1, "price": 7})", ""},  // an integer is a number
      {R"({"kind": "C", "count": 0})", R"(/kind: "C" is not one of ["A","B"])"},
      {R"({"kind": "A"})", R"((root): required member "count" is missing)"},
      {R"({"kind": "A", "count": 0, "colour": "red"})",
       R"((root): member "colour" is not allowed)"},
      {R"({"kind": "A", "count": -1})", "/count: -1 is below the minimum 0"},
      {R"({"kind": "A", "count": 1.0})", R"(/count: want "integer", found number)"},
      {R"({"kind": "A", "count": 0, "version": 3})", "/version: want 2, found 3"},
      {R"({"kind": "A", "count": 0, "code": "r-12"})",
       R"(/code: "r-12" does not match "^[A-Z]-[0-9]+$")"},
      {R"({"kind": "A", "count": 0, "tags": ["x", 5]})",
       R"(/tags/1: want "string", found integer)"},
      {R"({"kind": "A", "count": 0, "extra": {"on": "yes"}})",
       R"(/extra/on: want "boolean", found string)"},
      {R"({"kind": "A", "count": 0, "either": 3})",
       "/either: matches none of oneOf (closest: /either: 3 is below the minimum 10)"},
      {R"({"kind": "A", "count": 0, "note": 1})",
       R"(/note: want ["string","null"], found integer)"},
      {R"([1])", R"((root): want "object", found array)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto faults = set.ValidateText("thing.schema.json", c.doc);
    if (c.want.empty()) {
      EXPECT_THAT(faults, IsEmpty());
    } else {
      EXPECT_THAT(faults, ElementsAre(c.want));
    }
  }
  // The text is parsed before the schema is looked up, so the unknown name needs a valid document
  // to be reached at all.
  EXPECT_THAT(set.ValidateText("thing.schema.json", "{nope"), ElementsAre("(root): not JSON"));
  EXPECT_THAT(set.ValidateText("other.schema.json", "{}"),
              ElementsAre("no schema named other.schema.json"));
}

TEST(SchemaTest, OneOfWantsExactlyOneMatch) {
  std::string error;
  // The two options overlap on purpose: 1.5 is only a number, but 2 is an integer and counts as a
  // number too, so both options match and the value is refused.
  SchemaSet set = SchemaSet::FromTexts(
      {{"o.schema.json", R"({"oneOf": [{"type": "number"}, {"type": "integer"}]})"}}, &error);
  ASSERT_EQ(error, "");
  EXPECT_THAT(set.ValidateText("o.schema.json", "1.5"), IsEmpty());
  EXPECT_THAT(set.ValidateText("o.schema.json", "2"),
              ElementsAre("(root): matches 2 of oneOf, want exactly one"));
}

// A keyword the validator does not implement would be skipped silently; the set refuses it.
TEST(SchemaTest, SchemasTheValidatorCannotHoldToAreRefusedAtLoad) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"type": "string", "maxLength": 3})",
       R"(a.schema.json: (root): keyword "maxLength" is not supported)"},
      {R"({"properties": {"x": {"format": "date-time"}}})",
       R"(a.schema.json: /properties/x: keyword "format" is not supported)"},
      {R"({"$ref": "#/$defs/missing"})",
       R"(a.schema.json: (root): $ref "#/$defs/missing" leads nowhere)"},
      {R"({"$ref": "b.schema.json"})",
       R"(a.schema.json: (root): $ref "b.schema.json" leads nowhere)"},
      {R"({"pattern": "("})", R"(a.schema.json: (root): pattern "(" is not a regular expression)"},
      {R"({"type": )", "a.schema.json: not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    // The set holds this one file, which is why a reference to b.schema.json leads nowhere even
    // though its form is valid.
    SchemaSet set = SchemaSet::FromTexts({{"a.schema.json", c.text}}, &error);
    // The message starts with the file, then the place within the schema; "/properties/x" shows
    // that the audit descends below the root.
    EXPECT_EQ(error, c.want);
    // A refused set is empty, not partly loaded, so a caller that overlooks the error cannot
    // validate against half of the schemas.
    EXPECT_THAT(set.Names(), IsEmpty());
  }
}

// The heartbeat as the agent writes it passes; each way of getting it wrong is caught.
TEST(ContractTest, AWrongHeartbeatFailsWhereItIsWrong) {
  const SchemaSet set = Contract();
  // Must be valid as it stands, which is checked before the cases run; only then does a fault in a
  // spoiled copy come from the spoiling alone.
  const json good = json::parse(R"({
    "agentVersion": "0.8.0", "configRevision": 3, "startedAt": "2026-01-02T03:04:05Z",
    "pos": {"status": "OK", "serverVersion": "7.24.4.19", "netName": "MIDSERV",
            "restCode": "512", "lastOkAt": "2026-01-02T03:05:00Z"},
    "stats": {"openOrdersTracked": 2, "spoolPending": 0, "spoolDead": 0,
              "lastPollAt": "2026-01-02T03:05:01Z", "commandsExecuted": 5},
    "host": {"hostname": "till-1", "os": "windows/amd64", "clock": "2026-01-02T03:05:02Z"},
    "waitSeconds": 25})");
  EXPECT_THAT(set.Validate("checkin-request.schema.json", good), IsEmpty());
  struct Case {
    const char* name;
    // Changes the copy in place and should break one thing, since exactly one fault is expected.
    std::function<void(json&)> spoil;
    std::string want;
  } cases[] = {
      {"status unknown", [](json& j) { j["pos"]["status"] = "MAYBE"; },
       R"(/pos/status: "MAYBE" is not one of ["OK","UNREACHABLE","AUTH_FAILED","TLS_ERROR"])"},
      {"a count missing", [](json& j) { j["stats"].erase("spoolDead"); },
       R"(/stats: required member "spoolDead" is missing)"},
      {"a time with a fraction", [](json& j) { j["startedAt"] = "2026-01-02T03:04:05.5Z"; },
       R"(/startedAt: "2026-01-02T03:04:05.5Z" does not match)"},
      {"a key the backend does not know", [](json& j) { j["host"]["ip"] = "10.0.0.1"; },
       R"(/host: member "ip" is not allowed)"},
      {"a count as text", [](json& j) { j["stats"]["spoolPending"] = "0"; },
       R"(/stats/spoolPending: want "integer", found string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that the changes do not add up.
    json bad = good;
    c.spoil(bad);
    auto faults = set.Validate("checkin-request.schema.json", bad);
    // ASSERT, because faults[0] below must not be read from an empty list. A wrong count ends the
    // whole test, and the message prints every fault found.
    ASSERT_EQ(faults.size(), 1u) << ::testing::PrintToString(faults);
    // Only the start is compared: a pattern fault ends with the pattern itself, which would
    // otherwise have to be repeated here from the schema file.
    EXPECT_THAT(faults[0], ::testing::StartsWith(c.want));
  }
}

// The fuzz seeds that look like the backend's answers and the agent's bodies are real ones.
TEST(ContractTest, FuzzSeedsThatLookLikeExamplesAreValidExamples) {
  const SchemaSet set = Contract();
  const std::filesystem::path seeds = std::filesystem::path(TAVRIX_SOURCE_DIR) / "fuzz" / "seeds";
  struct Case {
    const char* file;
    const char* schema;
  } cases[] = {
      {"backend_json_fuzz/checkin.json", "checkin-response.schema.json"},
      {"backend_json_fuzz/enroll.json", "enroll-response.schema.json"},
      {"backend_json_fuzz/result.json", "command-result.schema.json"},
      {"backend_json_fuzz/terms_page.json", "reservation-terms-page.schema.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A wrong schema name in the table fails here as well, since an unknown name is itself a
    // fault.
    EXPECT_THAT(set.ValidateText(c.schema, ReadText(seeds / c.file)), IsEmpty());
  }
  // A spool item holds the body as it is posted.
  json item = json::parse(ReadText(seeds / "spool_item_fuzz" / "item.json"), nullptr, false);
  // Unreadable text parses to a discarded value, and indexing that with a key would throw; ASSERT
  // ends the test with a plain failure first.
  ASSERT_TRUE(item.is_object());
  EXPECT_EQ(item["kind"], "orders");
  EXPECT_THAT(set.Validate("order-events.schema.json", item["payload"]), IsEmpty());
}

// Every example in docs/backend-api.md, marked <!-- example: <schema file> --> right before
// its json block, fits that schema, and every schema but the shared pieces has one.
TEST(ContractTest, TheDocumentsExamplesFitTheirSchemas) {
  const SchemaSet set = Contract();
  const std::string doc =
      ReadText(std::filesystem::path(TAVRIX_SOURCE_DIR) / "docs" / "backend-api.md");
  // A document that was not found reads as empty, and the loop below would then have nothing to
  // check.
  ASSERT_FALSE(doc.empty());
  // Group 1 is the schema's file name, group 2 the JSON. [\s\S] is used because '.' does not match
  // a line break in this grammar, and the lazy *? stops at the first closing fence; a greedy one
  // would run on to the last fence in the document and swallow every example between. Only white
  // space may stand between marker and block, and only lower-case letters and hyphens in the name
  // before its suffix, or the example is not seen.
  const std::regex example(R"(<!-- example: ([a-z-]+\.schema\.json) -->\s*```json\n([\s\S]*?)```)");
  std::set<std::string> shown;
  // The iterator keeps positions within `doc`, so that string has to outlive the loop unchanged.
  for (std::sregex_iterator it(doc.begin(), doc.end(), example), end; it != end; ++it) {
    const std::string schema = (*it)[1];
    SCOPED_TRACE(schema + ":\n" + (*it)[2].str());
    EXPECT_THAT(set.ValidateText(schema, (*it)[2].str()), IsEmpty());
    // Recorded even when the example has faults, so that a bad example is not also reported as a
    // missing one.
    shown.insert(schema);
  }
  // The other direction: the loop above checks only the examples it finds, so a schema without
  // one, or with a marker the expression does not match, shows up here.
  for (const std::string& name : set.Names()) {
    if (name == "common.schema.json") continue;
    EXPECT_TRUE(shown.contains(name)) << "no example of " << name << " in docs/backend-api.md";
  }
}

}  // namespace
}  // namespace tavrix::schema
