/*
 * Loads the runtime library and creates the one environment all tests of a program share, inside a
 * static initializer that runs once.
 */
#include "platform/ort/testing/test_env.h"

#include <cstdio>
#include <cstdlib>

#include "platform/ort/testing/make_model.h"

namespace tavik::ort::testing {

const Env& EnvForTesting() {
  static const Env* const env = [] {
    Result<Library> lib = Library::Load(LibraryPathForTesting());
    // A load error is passed on here, so one check below reports both steps.
    Result<Env> made = lib ? Env::Create(*lib) : Result<Env>(Fail(lib.error()));
    if (!made) {
      std::fprintf(stderr, "ONNX Runtime for the tests: %s\n", made.error().what());
      std::abort();
    }
    return new Env(std::move(*made));  // never released: sessions may outlive main's locals
  }();
  return *env;
}

}  // namespace tavik::ort::testing
