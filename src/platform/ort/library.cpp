#include "platform/ort/library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "platform/ort/internal/c_api.h"

namespace tavik::ort {
namespace {

static_assert(kMinApiVersion == internal::kApiVersion,
              "the declared slots are those of the version we ask for");

std::string DlError() {
  const char* msg = dlerror();
  return msg != nullptr ? msg : "unknown dlopen failure";
}

}  // namespace

Result<Library> Library::Load(const std::string& path) {
  // dlopen's message does not say "does not exist" in a way callers can test,
  // and a bare name would be searched for on the library path, so the file is
  // looked at first.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    int err = errno;
    return Fail(Errorf("load onnxruntime library: %w", Error::FromErrno("stat", path, err)));
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return Fail(Errorf("load onnxruntime library %s: %s", path, DlError()));
  }
  auto get_base = reinterpret_cast<OrtGetApiBaseFn>(dlsym(handle, internal::kApiBaseSymbol));
  const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
  if (base == nullptr) {
    dlclose(handle);
    return Fail(Errorf("load onnxruntime library %s: not ONNX Runtime (no %s)", path,
                       internal::kApiBaseSymbol));
  }
  const char* version = base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
  std::string version_text = version != nullptr ? version : "";
  const OrtApi* api = base->GetApi != nullptr ? base->GetApi(internal::kApiVersion) : nullptr;
  if (api == nullptr) {
    dlclose(handle);
    return Fail(Errorf("load onnxruntime library %s: version %s is too old (C API %d or later "
                       "is needed, ONNX Runtime 1.%d or later)",
                       path, version_text.empty() ? "unknown" : version_text,
                       internal::kApiVersion, internal::kApiVersion));
  }
  // `handle` is deliberately never closed: see the class comment.
  return Library(path, std::move(version_text), api);
}

}  // namespace tavik::ort
