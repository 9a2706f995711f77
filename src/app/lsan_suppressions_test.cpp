// sqlite-vec 0.1.9 leaks the strings it builds with sqlite3_mprintf when rows
// with metadata columns are written; the extension is unloaded with its
// connection, so the reports end in libsqlite3 with no frame of vec0 left.
extern "C" const char* tavik_lsan_extra_suppressions() { return "leak:libsqlite3.so\n"; }
