// Compiled into every test program that links tavik_ort_testing (an interface
// source of that library). ONNX Runtime keeps a few allocations of its own to
// the end of the process, also after its environment is released; only
// allocations made inside the runtime's library are excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
