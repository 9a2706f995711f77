// Test material for the doctor's installers: a loopback HTTPS mirror that
// stands in for every release source, archives made by Python's tarfile and
// zipfile, a process environment of the test's own (HOME, so the data
// directory, and PATH), and a log recorder. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "doctor/download.h"
#include "platform/http/testing/mirror_server.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"

namespace tavik::doctor::testing_support {

using http::testing::MirrorServer;
using http::testing::Reply;
using testsupport::TempDir;

// The code under test reads HOME (the data directory), PATH and the proxy
// variables from the process; tests set them for their lifetime.
using testsupport::ScopedEnv;

// Every proxy variable points at a closed loopback port for the whole test
// program, so a download that would leave the machine fails at once
// instead of reaching out; loopback addresses never go through a proxy.
class NoOutsideNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string proxy = Sprintf("http://127.0.0.1:%d", testsupport::FreeLoopbackPort());
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) {
      (void)SetProcessVariable(name, proxy);
    }
    for (const char* name : {"NO_PROXY", "no_proxy"}) (void)SetProcessVariable(name, "");
  }
};

// A mirror for every source, with a certificate the fetcher trusts. The
// sources are "<mirror>/sherpa", "/ffmpeg", "/ffmpeg-win" and "/ort", so
// an asset is served at e.g. "/ort/v1.30.0/onnxruntime-linux-x64-1.30.0.tgz".
class Mirror {
 public:
  explicit Mirror(MirrorServer::Handler handler)
      : cert_(http::testing::MakeTestCert(cert_dir_.path())), server_(cert_, std::move(handler)) {}

  Fetcher MakeFetcher() const {
    return Fetcher({.sherpa_onnx = server_.Url("/sherpa"),
                    .ffmpeg_static = server_.Url("/ffmpeg"),
                    .ffmpeg_windows = server_.Url("/ffmpeg-win"),
                    .onnxruntime = server_.Url("/ort")},
                   {.ca_file = cert_.cert_file});
  }
  MirrorServer& server() { return server_; }
  std::string Url(const std::string& p) const { return server_.Url(p); }

 private:
  TempDir cert_dir_;
  http::testing::TestCert cert_;
  MirrorServer server_;
};

// A fetcher whose every source is a closed loopback port: the network is
// down.
inline Fetcher OfflineFetcher() {
  const std::string base = Sprintf("https://127.0.0.1:%d", testsupport::FreeLoopbackPort());
  return Fetcher({.sherpa_onnx = base, .ffmpeg_static = base, .ffmpeg_windows = base, .onnxruntime = base});
}

// Runs /usr/bin/python3 in `dir` with helpers for archives:
//   add(t, name, data=b'', typ=tarfile.REGTYPE, link='', mode=0o644)
//   zadd(z, name, data=b'', mode=0o100644)
inline void RunPython(const std::string& dir, const std::string& script) {
  static const std::string kHelpers = R"(import io, os, sys, gzip, tarfile, zipfile, struct
def add(t, name, data=b'', typ=tarfile.REGTYPE, link='', mode=None):
    ti = tarfile.TarInfo(name); ti.type = typ; ti.linkname = link
    ti.mode = mode if mode is not None else (0o755 if typ == tarfile.DIRTYPE else 0o644)
    ti.size = len(data) if typ == tarfile.REGTYPE else 0
    t.addfile(ti, io.BytesIO(data) if typ == tarfile.REGTYPE else None)
def zadd(z, name, data=b'', mode=0o100644):
    i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = mode << 16
    z.writestr(i, data, zipfile.ZIP_DEFLATED)
)";
  auto ran = testsupport::RunPythonIn(dir, kHelpers + script);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
}

// The lines a Logf printed. Thread-safe.
class LogLines {
 public:
  Logf logf() {
    return [this](std::string_view format, std::initializer_list<FmtArg> args) {
      std::lock_guard lock(mu_);
      lines_.push_back(SprintfArgs(format, args));
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Every file and directory below `dir`, relative, sorted; directories end
// in "/", links in " -> target".
inline std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      rel += " -> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      rel += "/";
    }
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavik::doctor::testing_support
