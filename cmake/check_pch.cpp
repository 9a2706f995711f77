// The source of the checking build's precompiled header; see CMakeLists.txt.
