# Run after a test program is linked: lists its cases and writes the ctest
# file that runs each test suite as one test, "<program>:<suite>", all its
# cases in one process. A suite's shared set-up (SetUpTestSuite, a fixture
# made once per process) then runs once instead of once per case.
#
# -DEXE -DPROGRAM -DOUT -DWORKDIR -DTIMEOUT -DDISCOVERY_TIMEOUT, and FILTER:
# when set, only cases whose full name matches it are kept, and the tests
# get the label "concurrency".
execute_process(
  COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the cases of ${EXE} failed (${rc}):\n${listing}${listing_err}")
endif()

set(suites "")
set(suite "")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Comments name type and value parameters: "  # GetParam() = ...".
  string(REGEX REPLACE " +#.*$" "" line "${line}")
  if(line MATCHES "^Running main\\(\\)" OR line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^[^ ]")
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    continue()
  endif()
  string(STRIP "${line}" case)
  if(suite MATCHES "(^|/)DISABLED_" OR case MATCHES "^DISABLED_")
    continue()
  endif()
  if(FILTER AND NOT "${suite}.${case}" MATCHES "${FILTER}")
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${suite}" key)
  if(NOT DEFINED cases_${key})
    list(APPEND suites "${suite}")
    set(cases_${key} "")
  endif()
  list(APPEND cases_${key} "${suite}.${case}")
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  if(FILTER)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    string(REPLACE ";" ":" filter "${cases_${key}}")
    set(labels "LABELS concurrency")
  else()
    set(filter "${suite}.*")
    set(labels "")
  endif()
  set(name "${PROGRAM}:${suite}")
  string(APPEND script "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] TIMEOUT ${TIMEOUT} ${labels})\n")
endforeach()
file(WRITE "${OUT}" "${script}")
