// Only in sanitised builds of the executable: ONNX Runtime keeps a few
// allocations of its own to the end of the process, and sqlite-vec 0.1.9
// leaks the strings it builds with sqlite3_mprintf, so a run using either
// would end with a leak report and a failing status.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\nleak:libsqlite3.so\n";
}
