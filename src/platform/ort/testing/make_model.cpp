/*
 * Builds ONNX test models by running Python scripts and keeps them in a cache directory keyed by
 * script text and arguments. MakeModel looks for the cached model first; on a miss it runs the
 * script through RunPython into a work directory and renames that into place. Either way it then
 * reads arrays.txt beside the model through ParseArrays.
 */
#include "platform/ort/testing/make_model.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/temp_dir.h"

extern char** environ;

namespace tavik::ort::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string ScriptPath(std::string_view script) {
  if (path::IsAbs(script)) return std::string(script);
  return path::Join(TAVIK_ORT_TESTDATA_DIR, script);
}

// Reads one array per line as four tab-separated fields: name, type, comma-separated dimensions,
// space-separated values. A line with the dimensions "2,3" must carry 6 values. A missing file
// gives an empty map, so a script need not write one; for a repeated name the first line wins.
Result<std::map<std::string, Array>> ParseArrays(const std::string& file) {
  std::map<std::string, Array> out;
  Result<std::string> text = ReadFile(file);
  if (!text) {
    if (IsNotExist(text.error())) return out;
    return Fail(text.error());
  }
  for (const std::string& line : strings::Split(*text, "\n")) {
    if (line.empty()) continue;
    std::vector<std::string> fields = strings::Split(line, "\t");
    if (fields.size() != 4) return Fail(Sprintf("%s: bad line %q", file, line));
    Array a;
    a.dtype = fields[1];
    // An empty dimensions field is a scalar, which leaves the count at 1.
    int64_t count = 1;
    if (!fields[2].empty()) {
      for (const std::string& d : strings::Split(fields[2], ",")) {
        a.shape.push_back(std::strtoll(d.c_str(), nullptr, 10));
        count *= a.shape.back();
      }
    }
    // With a zero dimension there is nothing to split, and values stays empty to match the count
    // of 0.
    if (count > 0) a.values = strings::Split(fields[3], " ");
    if (static_cast<int64_t>(a.values.size()) != count) {
      return Fail(Sprintf("%s: %s has %d values for %d elements", file, fields[0],
                          a.values.size(), count));
    }
    // Strings arrive as two hex digits per byte, so they can hold spaces, tabs and newlines
    // without breaking the line format: "6869" becomes "hi".
    if (a.dtype == "string") {
      for (std::string& v : a.values) {
        std::string bytes;
        for (size_t i = 0; i + 1 < v.size(); i += 2) {
          bytes.push_back(static_cast<char>(std::strtol(v.substr(i, 2).c_str(), nullptr, 16)));
        }
        v = std::move(bytes);
      }
    }
    out.emplace(fields[0], std::move(a));
  }
  return out;
}

}  // namespace

void internal::BadValue(const std::string& value, std::string_view type) {
  // A string_view need not end in a NUL, hence the explicit length for the type.
  std::fprintf(stderr, "generated array value %s is not a %.*s\n", Quote(value).c_str(),
               static_cast<int>(type.size()), type.data());
  std::abort();
}

std::string LibraryPathForTesting() { return path::Join(TAVIK_ORT_TEST_BIN_DIR, "libonnxruntime.so.1"); }

Result<std::string> RunPython(std::string_view script, const std::vector<std::string>& args) {
  if (access(kPython, X_OK) != 0) {
    return Fail(Sprintf("%s is missing: the model fixtures need Debian's python3 with "
                        "python3-onnx and python3-numpy",
                        kPython));
  }
  // The child writes to files rather than pipes, so it cannot block on a full pipe however much it
  // prints to either stream while the parent only waits.
  Result<TempFile> out = TempFile::Make("/tmp", "tavik-ort-");
  if (!out) return Fail(out.error());
  Result<TempFile> err = TempFile::Make("/tmp", "tavik-ort-");
  if (!err) return Fail(err.error());

  std::vector<std::string> argv_store = {kPython, ScriptPath(script)};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_store, which must not change until the spawn is done.
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out->fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->fd(), STDERR_FILENO);
  pid_t pid;
  int rc = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return Fail(Error::FromErrno("spawn", kPython, rc));
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped and its output
  // incomplete.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("waitpid", errno));
  }
  Result<std::string> printed = ReadFile(out->path());
  if (!printed) return Fail(printed.error());
  // Death by a signal counts as failure just like a nonzero exit code, and the child's stderr goes
  // into the error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Result<std::string> complaint = ReadFile(err->path());
    return Fail(Sprintf("%s failed (wait status %d):\n%s", strings::Join(argv_store, " "), status,
                        complaint ? *complaint : complaint.error().message()));
  }
  return *printed;
}

Result<GeneratedModel> MakeModel(std::string_view script, const std::vector<std::string>& args) {
  std::string script_path = ScriptPath(script);
  Result<std::string> source = ReadFile(script_path);
  if (!source) return Fail(source.error());
  Sha256 key;
  key.Update(*source);
  for (const std::string& a : args) {
    // The NUL byte marks where each argument starts, so "ab", "c" and "a", "bc" hash differently.
    key.Update("\0", 1);
    key.Update(a);
  }
  std::string stem = path::Base(script_path);
  stem = stem.substr(0, stem.size() - path::Ext(stem).size());
  std::string name = stem;
  for (const std::string& a : args) name += "-" + a;
  GeneratedModel model;
  // An edited script or other arguments change the hash and thus the directory, so a stale model
  // is not picked up.
  model.dir = path::Join(TAVIK_ORT_MODEL_CACHE_DIR, name + "-" + key.FinalHex().substr(0, 16));
  model.path = path::Join(model.dir, "model.onnx");

  struct stat st;
  if (stat(model.path.c_str(), &st) != 0) {
    if (Result<void> r = MakeDirs(TAVIK_ORT_MODEL_CACHE_DIR); !r) return Fail(r.error());
    // The work directory is a sibling of the final one, so the rename stays on one file system and
    // other processes see either no model directory or a finished one. The random suffix keeps
    // concurrent builders apart.
    std::string work = model.dir + ".tmp-" + RandomHex(6);
    if (Result<void> r = MakeDirs(work); !r) return Fail(r.error());
    std::vector<std::string> full = {work};
    full.insert(full.end(), args.begin(), args.end());
    Result<std::string> ran = RunPython(script_path, full);
    if (!ran) {
      (void)RemoveAll(work);
      return Fail(ran.error());
    }
    if (rename(work.c_str(), model.dir.c_str()) != 0) {
      int err = errno;
      (void)RemoveAll(work);
      // Another test process published the same model first.
      if (err != ENOTEMPTY && err != EEXIST) {
        return Fail(Error::FromErrno("rename", model.dir, err));
      }
    }
  }
  Result<std::map<std::string, Array>> arrays = ParseArrays(path::Join(model.dir, "arrays.txt"));
  if (!arrays) return Fail(arrays.error());
  model.arrays = std::move(*arrays);
  return model;
}

}  // namespace tavik::ort::testing
