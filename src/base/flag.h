// Command-line flags with Go's flag package rules, texts and flag list, so
// every command of the executable parses and complains the same way.
//
//   flag::FlagSet fs("doctor");
//   bool* fix = fs.Bool("fix", false, "自动下载安装缺失的组件");
//   if (auto r = fs.Parse(args); !r) return Fail(r.error());  // message and list already printed
//   for (const std::string& folder : fs.Args()) ...
//
// Rules: a flag is written with one or two dashes; "-x=v" or "-x v" gives a
// value, except to a switch (bool), which takes "-x" or "-x=<bool>" only;
// parsing stops before the first argument that is not a flag (also "-") and
// after "--"; a later repeat wins. "-h" and "-help", unless defined, print
// the flag list and fail with ErrHelp. Every other failure prints its
// message and the flag list and fails with an error wrapping ErrParse.
// Output goes to standard error unless SetOutput says otherwise.
//
// One thread at a time; the pointers returned stay valid as long as the set.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace tavik::flag {

inline const Error ErrHelp = Error::Sentinel("flag: help requested");
// Wrapped by every parse failure; the message is the failure's own.
inline const Error ErrParse = Error::Sentinel("flag: invalid arguments");

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag with its default and its help text. In the help
  // text a name in back quotes becomes the value's placeholder in the list.
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t value, std::string_view usage);
  double* Float(std::string_view name, double value, std::string_view usage);
  Duration* DurationFlag(std::string_view name, Duration value, std::string_view usage);

  // Where messages and the flag list go; default standard error.
  void SetOutput(std::function<void(std::string_view)> out);

  [[nodiscard]] Result<void> Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;

  // "Usage of <name>:\n" and the flag list, as printed on failure.
  std::string UsageText() const;
  // The flag list alone, sorted by name.
  std::string Defaults() const;

 private:
  struct Flag;
  Flag& Define(std::string_view name, std::string_view usage);
  // false at the end of the flags; an error for a bad one.
  [[nodiscard]] Result<bool> ParseOne();
  Error Failf(std::string message);
  void Print(std::string_view text) const;

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  std::function<void(std::string_view)> out_;
};

}  // namespace tavik::flag
