// Test material for the model installers: a trusted loopback certificate,
// archives made by Python's tarfile and zipfile, a recorder of progress
// reports, a fingerprint that shows a folder left byte for byte as it was,
// and a child process to kill part way through an installation.
//
//   http::testing::MirrorServer server(testsupport::LoopbackCert(), handler);
//   auto archive = testsupport::MakeTarGz("add(t, 'm/a', b'x')");
//   testsupport::ProgressLog log(parent, ".embed-install-");
//   Install(root, model, log.fn(), ...);
//   log.ExpectOneFinalAfterCleanUp();
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "modelinstall/progress.h"
#include "platform/http/downloader.h"
#include "platform/http/testing/mirror_server.h"

namespace tavik::testsupport {

// One certificate for 127.0.0.1 per test process (a child of
// RunChildUntilReadyThenKill shares its parent's), and a downloader that
// trusts it and uses no proxy. Thread-safe.
[[nodiscard]] const http::testing::TestCert& LoopbackCert();
[[nodiscard]] const http::Downloader& LoopbackDownloader();

// The bytes of a gzip-compressed tar archive made by Python's tarfile from
// `body`, Python statements that add members to the open archive `t` with
//   add(t, name, data=b'', typ=tarfile.REGTYPE, link='')
// (`tarfile`, `io` and `os` are imported). Fails with Python's output.
[[nodiscard]] Result<std::string> MakeTarGz(std::string_view body);
// The bytes of a zip archive made by Python's zipfile from `body`, which
// writes members with z.writestr(name, data).
[[nodiscard]] Result<std::string> MakeZip(std::string_view body);

// The names in `dir` (not "." and ".."), sorted; empty when it cannot be read.
[[nodiscard]] std::vector<std::string> Entries(const std::string& dir);

// Every name below `dir` with its type, permission bits, link target and
// content digest, in a stable order: equal fingerprints mean the tree was
// left as it was. Names beginning with `skip_prefix` (when not empty) are
// left out at the top level.
[[nodiscard]] std::string TreeFingerprint(const std::string& dir, std::string_view skip_prefix = {});

// Records every progress report of an installation. At each final report it
// also notes the staging directories (names beginning with `staging_prefix`
// in `parent`) still there, which must be none. Thread-safe.
class ProgressLog {
 public:
  ProgressLog(std::string parent, std::string staging_prefix)
      : parent_(std::move(parent)), prefix_(std::move(staging_prefix)) {}

  // Called after recording, on the installing thread.
  std::function<void(const modelinstall::Progress&)> on;

  [[nodiscard]] modelinstall::ProgressFn fn();
  // Every report.
  [[nodiscard]] std::vector<modelinstall::Progress> All();
  // The states in order, runs of one state shown once.
  [[nodiscard]] std::vector<std::string> States();
  [[nodiscard]] modelinstall::Progress Last();
  // Exactly one final state, as the last report, with no staging directory
  // left when it came.
  void ExpectOneFinalAfterCleanUp();

 private:
  const std::string parent_, prefix_;
  std::mutex mu_;  // guards what follows
  std::vector<modelinstall::Progress> seen_;
  std::vector<std::string> staging_at_final_;
};

// Runs this test program's `test` (a DISABLED_ test, run with
// --gtest_also_run_disabled_tests) in a child with `env` added to the
// environment, waits until the child calls TellParentReady, then kills it
// with SIGKILL and reaps it. Fails when the child ends before it is ready.
[[nodiscard]] Result<void> RunChildUntilReadyThenKill(std::string_view test, const EnvAssignments& env);
// In that child: tells the parent to kill it now. Once only.
void TellParentReady();

}  // namespace tavik::testsupport
