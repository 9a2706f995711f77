# cmake -DOUT=<file.cpp> -DSYMBOL=<name> -DBASE=<dir> -DFILES=<a;b;...> -P embed.cmake
# Writes OUT: a table SYMBOL of {name, bytes} for every file in FILES, names
# relative to BASE.
include(${CMAKE_CURRENT_LIST_DIR}/EmbedFiles.cmake)
tavik_write_embed("${OUT}" "${SYMBOL}" "${BASE}" ${FILES})
