// sqlite-vec 0.1.9 leaks the strings it builds with sqlite3_mprintf when rows
// are written or searched; the extension is unloaded with its connection, so
// the reports end in libsqlite3 with no frame of vec0 left to match. Only
// what that library allocates is let go in this test program.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsqlite3.so\n"; }
