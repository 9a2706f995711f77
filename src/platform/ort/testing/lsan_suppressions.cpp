// Compiled into every test program that links tavik_ort_testing (an interface
// source of that library). ONNX Runtime keeps a few allocations of its own to
// the end of the process, also after its environment is released; only
// allocations made inside the runtime's library are excused. A test program
// that also loads another library known to leak names it by defining
// tavik_lsan_extra_suppressions.
#include <string>

extern "C" const char* tavik_lsan_extra_suppressions() __attribute__((weak));

extern "C" const char* __lsan_default_suppressions() {
  // Read through a volatile: where a unity build puts the definition in
  // this file's unit, the compiler would otherwise call the test always
  // true and warn.
  const char* (*volatile extra)() = tavik_lsan_extra_suppressions;
  static const std::string list = std::string("leak:libonnxruntime.so\n") + (extra != nullptr ? extra() : "");
  return list.c_str();
}
