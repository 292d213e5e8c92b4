// A small command-line flag set for the operator verbs.
//
//   FlagSet flags("enroll");
//   flags.String("code", &code, "pairing code");
//   flags.Int("rk7-port", &port, "RK7 port");
//   flags.Bool("repin", &repin, "re-capture the pin");
//   flags.Text("settle", setSettle, "grace period", "duration");
//   if (auto st = flags.Parse(args, stderr); !st) return st;
//
// Accepted forms: -name value, --name value, -name=value, --name=value; a yes/no flag given
// alone means yes and takes a value only after "=". "--" ends the flags. A flag given twice
// keeps the last value.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrix::ops {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each target keeps its value unless the flag is given; it must outlive Parse.
  void String(std::string name, std::string* target, std::string help);
  void Int(std::string name, int* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);
  // A flag whose value is handed to `set`, which parses and stores it; its error is reported
  // as "invalid value <value> for flag -<name>: <error>". `type` names the value in the usage.
  using TextSetter = std::function<Status(std::string_view value)>;
  void Text(std::string name, TextSetter set, std::string help, std::string type = "value");

  // Sets the targets from `args`. An unknown flag, a missing or malformed value, or an
  // argument that is not a flag fails with a text naming it; -h/--help fails with "flag: help
  // requested". On any failure the problem (except for help) and the usage are written to
  // `err` before returning.
  Status Parse(std::span<const std::string> args, std::FILE* err) const;

  // "Usage of <name>:" and one entry per flag, in the order they were declared.
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt, kBool, kText };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
    TextSetter set;    // kText only
    std::string type;  // kText only
  };
  const Flag* Find(std::string_view name) const;
  Status ParseOne(std::span<const std::string> args, size_t* i) const;

  std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace tavrix::ops
