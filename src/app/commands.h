// The `tavik` executable's entry and command table.
//
//   int main(int argc, char** argv) { return tavik::app::Main(argc, argv); }
//
// A command gets the arguments after its word and returns an error or
// nothing; Main turns that into the exit status:
//
//   no command, an unknown one      usage on standard output      2
//   flags that do not parse         message and flag list (stderr) 2
//   -h / -help among the flags      flag list                     0
//   ErrQuietFailure                 nothing more                  1
//   any other error                 "❌ <text>" on standard error  1
//   success                         what the command printed      0
//
// Commands return through Main, never by exit(), so everything they own is
// destroyed in order.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flag.h"
#include "base/format.h"

namespace tavik::app {

// A command failure already reported by the command itself (describe, when
// every video failed): status 1 without the "❌" line.
inline const Error ErrQuietFailure = Error::Sentinel("command failed");

using CommandFunc = std::function<Result<void>(const std::vector<std::string>& args)>;

struct Command {
  std::string_view name;  // the first argument, compared exactly
  CommandFunc run;
};

// The command table.
std::span<const Command> Commands();

// The exit status of a command's result, with its "❌" line when there is one.
int ExitStatus(const Result<void>& r);

// Dispatches `args` (the command word first) through the table.
int Dispatch(const std::vector<std::string>& args);

// The whole process entry: bundle handling, the hand-over from a previous
// executable, logging, the version, dispatch.
int Main(int argc, char** argv);

// The usage text with this build's version.
std::string Usage();

// Writes one progress message of the indexer, the source generator or the
// asset set-up to standard output, with its line end. Thread-safe.
void PrintLine(std::string_view format, std::initializer_list<FmtArg> args);

// The commands.
Result<void> cmdDescribe(const std::vector<std::string>& args);
Result<void> cmdIndex(const std::vector<std::string>& args);
Result<void> cmdSearch(const std::vector<std::string>& args);
Result<void> cmdDoctor(const std::vector<std::string>& args);
Result<void> cmdUpdate(const std::vector<std::string>& args);
Result<void> cmdVersion(const std::vector<std::string>& args);
Result<void> cmdAppBundle(const std::vector<std::string>& args);
Result<void> cmdPackage(const std::vector<std::string>& args);

}  // namespace tavik::app
