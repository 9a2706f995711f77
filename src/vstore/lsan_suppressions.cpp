// sqlite-vec 0.1.9 leaks the strings it builds with sqlite3_mprintf when rows
// with metadata columns are written or searched. The extension is unloaded
// with its connection, so the leak reports end in libsqlite3 with no frame
// of vec0 left to match; everything allocated through libsqlite3 is let go
// in this test binary. A statement of ours left unfinalised would still show:
// closing its connection fails, and the tests check every Close.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsqlite3.so\n"; }
