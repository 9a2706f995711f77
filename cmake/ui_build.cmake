# cmake -DUI_DIR=<ui/> -DOUT_DIR=<dir>/ui -DEMBED_OUT=<file.cpp> -DSYMBOL=<name>
#       -DNODE=<node> -DCACHE_DIR=<dir> [-DSKILLS_DIR=<dir>] [-DSHARED_DIR=<dir>]
#       -P ui_build.cmake
# Type-checks and builds the panel with Vite into OUT_DIR, checks that the
# output is exactly index.html, one assets/*.js and one assets/*.css, and
# writes the table SYMBOL of those files (named "ui/...") to EMBED_OUT.
#
# The built panel is the same in every build type, so with SHARED_DIR the
# output is kept there under a hash of every input (the panel's sources, its
# configuration and lock file, the skill documents it embeds), and a build
# directory that finds its hash there copies it instead of building again.
include(${CMAKE_CURRENT_LIST_DIR}/EmbedFiles.cmake)

set(shared "")
if(SHARED_DIR)
  file(GLOB_RECURSE inputs LIST_DIRECTORIES false "${UI_DIR}/src/*")
  list(APPEND inputs "${UI_DIR}/index.html" "${UI_DIR}/vite.config.ts" "${UI_DIR}/tsconfig.json"
       "${UI_DIR}/package.json" "${UI_DIR}/package-lock.json")
  if(SKILLS_DIR)
    file(GLOB_RECURSE skills LIST_DIRECTORIES false "${SKILLS_DIR}/*")
    list(APPEND inputs ${skills})
  endif()
  list(SORT inputs)
  set(digest "")
  foreach(f IN LISTS inputs)
    file(SHA256 "${f}" h)
    file(RELATIVE_PATH rel "${UI_DIR}" "${f}")
    string(APPEND digest "${rel} ${h}\n")
  endforeach()
  string(APPEND digest "node ${NODE}\n")
  string(SHA256 key "${digest}")
  set(shared "${SHARED_DIR}/${key}")
endif()

if(shared AND EXISTS "${shared}/.complete")
  file(REMOVE_RECURSE "${OUT_DIR}")
  file(COPY "${shared}/ui/" DESTINATION "${OUT_DIR}")
  set(built_here FALSE)
else()
  set(built_here TRUE)
endif()

if(built_here)
  foreach(tool typescript/bin/tsc vite/bin/vite.js)
    if(NOT EXISTS "${UI_DIR}/node_modules/${tool}")
      message(FATAL_ERROR "ui/node_modules is missing or incomplete (no ${tool}): run scripts/setup")
    endif()
  endforeach()
  if(NOT NODE)
    message(FATAL_ERROR "node was not found when the build was configured: run scripts/setup")
  endif()

  execute_process(
    COMMAND "${NODE}" node_modules/typescript/bin/tsc -p tsconfig.json --noEmit
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the panel does not type-check")
  endif()

  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "TAVIK_UI_CACHE=${CACHE_DIR}"
            "${NODE}" node_modules/vite/bin/vite.js build --logLevel warn --outDir "${OUT_DIR}" --emptyOutDir
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the panel build failed")
  endif()
endif()

file(GLOB_RECURSE built LIST_DIRECTORIES false RELATIVE "${OUT_DIR}" "${OUT_DIR}/*")
list(SORT built)
set(js "")
set(css "")
set(other "")
foreach(f IN LISTS built)
  if(f MATCHES "^assets/[^/]+\\.js$")
    list(APPEND js "${f}")
  elseif(f MATCHES "^assets/[^/]+\\.css$")
    list(APPEND css "${f}")
  elseif(NOT f STREQUAL "index.html")
    list(APPEND other "${f}")
  endif()
endforeach()
list(LENGTH js njs)
list(LENGTH css ncss)
if(NOT EXISTS "${OUT_DIR}/index.html" OR NOT njs EQUAL 1 OR NOT ncss EQUAL 1 OR other)
  message(FATAL_ERROR "the panel build must give exactly index.html, one assets/*.js and one assets/*.css; it gave: ${built}")
endif()

# Published whole or not at all: a copy in a directory of its own, renamed
# into place; a build racing this one may have published the same already.
if(shared AND built_here)
  string(RANDOM LENGTH 8 tag)
  set(staging "${SHARED_DIR}/.tmp-${tag}")
  file(COPY "${OUT_DIR}/" DESTINATION "${staging}/ui")
  file(TOUCH "${staging}/.complete")
  file(RENAME "${staging}" "${shared}" RESULT moved)
  if(NOT moved EQUAL 0)
    file(REMOVE_RECURSE "${staging}")
  endif()
endif()

get_filename_component(base "${OUT_DIR}" DIRECTORY)
tavik_write_embed("${EMBED_OUT}" "${SYMBOL}" "${base}"
  "${OUT_DIR}/index.html" "${OUT_DIR}/${js}" "${OUT_DIR}/${css}")
