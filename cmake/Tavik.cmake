# TAVIK_TEST_TIME_FACTOR: how far the tests stretch their bounds in this
# build. The sanitiser builds run several times slower; a bound is how long
# a loaded machine may take, never a measure. C++ tests find the same
# factor in tests/support/time_limits.h; tests run from outside (node) get
# it in their environment, and whole-program tests scale their ctest
# TIMEOUT with tavik_test_timeout.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set(TAVIK_TEST_TIME_FACTOR 5)
elseif(TAVIK_SANITIZE)
  set(TAVIK_TEST_TIME_FACTOR 3)
else()
  set(TAVIK_TEST_TIME_FACTOR 1)
endif()

# tavik_test_timeout(<var> <seconds>) sets <var> to <seconds> times the factor.
function(tavik_test_timeout var seconds)
  math(EXPR scaled "${seconds} * ${TAVIK_TEST_TIME_FACTOR}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# The test programs' own code goes without the undefined-behaviour checks on
# pointers (null, alignment, vptr, pointer-overflow): their instrumentation of
# large test bodies costs a third of their compile time, and what they would find
# there the address checks and a crash report find too. The components' own
# code keeps every check; so do the arithmetic, shift and bounds checks here.
set(TAVIK_TEST_CODE_OPTIONS "")
if(TAVIK_SANITIZE)
  set(TAVIK_TEST_CODE_OPTIONS -fno-sanitize=vptr,alignment,null,pointer-overflow)
endif()

# tavik_test_code(<target>...) compiles test code with those options.
function(tavik_test_code)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE ${TAVIK_TEST_CODE_OPTIONS})
  endforeach()
endfunction()

# tavik_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One component = one static library tavik_<name>, headers included as
# "<component path>/<file>.h" from src/.
function(tavik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tavik_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tavik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavik_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tavik_test(<name> SOURCES ... [DEPS ...])
# One test executable per component; ctest runs each of its test suites as
# one test named "<name>_test:<suite>".
#
# With TAVIK_TEST_FILTER set (the ThreadSanitizer build), a program keeps
# only the files with a case whose line matches the expression, and the
# files without cases (its fixtures); programs left with a matching case
# join the target tavik_filtered_tests, the others are not built at all.
set(TAVIK_TEST_FILTER "" CACHE STRING "Build only the test files with a case matching this regular expression")

function(tavik_test name)
  if(NOT TAVIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(exclude "")
  if(TAVIK_TEST_FILTER)
    set(kept "")
    set(matched FALSE)
    foreach(src ${ARG_SOURCES})
      get_filename_component(abs ${src} ABSOLUTE)
      set(cases "")
      if(EXISTS ${abs})
        file(STRINGS ${abs} cases REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
      endif()
      if(NOT cases)
        list(APPEND kept ${src})
        continue()
      endif()
      foreach(c IN LISTS cases)
        if(c MATCHES "${TAVIK_TEST_FILTER}")
          list(APPEND kept ${src})
          set(matched TRUE)
          break()
        endif()
      endforeach()
    endforeach()
    set(exclude EXCLUDE_FROM_ALL)
    if(matched)
      set(ARG_SOURCES ${kept})
      set_property(GLOBAL APPEND PROPERTY TAVIK_FILTERED_TESTS ${name}_test)
    endif()
  endif()
  add_executable(${name}_test ${exclude} ${ARG_SOURCES})
  tavik_test_code(${name}_test)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    TAVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TAVIK_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TAVIK_BIN_DIR="${PROJECT_BINARY_DIR}/bin")
  if(TAVIK_CHECK_ONLY)
    return()  # nothing to run: the program is an empty file
  endif()
  tavik_test_timeout(discovery 60)
  tavik_test_timeout(timeout 600)
  # One ctest test per test suite (see cmake/SuiteTests.cmake), listed
  # after each link. A program that was not built shows as a failing test.
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_suites.cmake)
  add_custom_command(TARGET ${name}_test POST_BUILD
    BYPRODUCTS ${suites_file}
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${name}_test> -DPROGRAM=${name}_test -DOUT=${suites_file}
            -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR} -DTIMEOUT=${timeout} -DDISCOVERY_TIMEOUT=${discovery}
            "-DFILTER=${TAVIK_TEST_FILTER}" -P ${PROJECT_SOURCE_DIR}/cmake/SuiteTests.cmake
    VERBATIM)
  if(TAVIK_TEST_FILTER AND NOT matched)
    return()
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${suites_file}]==])\n"
    "  include([==[${suites_file}]==])\n"
    "else()\n"
    "  add_test(${name}_test_NOT_BUILT ${name}_test_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# tavik_embed(<target> <symbol> <file>...) compiles files into the executable:
# for each file a `tavik::embedded::File` in the table `<symbol>`.
function(tavik_embed target symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embed.cpp)
  set(files ${ARGN})
  # The list travels inside one argument: its separators must stay escaped,
  # or the command line would split it into separate arguments.
  string(REPLACE ";" "\\;" files_arg "${files}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSYMBOL=${symbol} -DBASE=${CMAKE_CURRENT_SOURCE_DIR}
            "-DFILES=${files_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding ${symbol}")
  target_sources(${target} PRIVATE ${out})
  # Each generated table has the same file-local names; it is compiled on its own.
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
