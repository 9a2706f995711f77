// sqlite-vec 0.1.9 leaks the strings it builds with sqlite3_mprintf when rows
// with metadata columns are written or searched; the extension is unloaded
// with its connection, so the reports end in libsqlite3 with no frame of
// vec0 left to match. ONNX Runtime keeps a few allocations of its own to the
// end of the process. Only what these two libraries allocate is let go in
// this test program (the vector store's tests check every Close).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsqlite3.so\nleak:libonnxruntime.so\n";
}
