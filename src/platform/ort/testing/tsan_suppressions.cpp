// Compiled into every test program that links tavik_ort_testing (an interface
// source of that library), used only under ThreadSanitizer. ONNX Runtime
// starts a thread of its own with its environment, which the process keeps
// to the end; at exit the runtime's static destructors free data that this
// thread may still be reading. Only races where one side is a destructor
// run at exit are excused, so races of the tests' own threads still fail.
extern "C" const char* __tsan_default_suppressions() { return "race:cxa_at_exit_wrapper\n"; }
