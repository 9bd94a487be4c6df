# Run as a script after a test program is linked:
#   cmake -D PROGRAM=<program> -D PREFIX=<name prefix> -D OUTPUT=<file> -D TIMEOUT=<s>
#         [-D SPLIT=<suite>,<suite>...] -P SuiteList.cmake
# Lists the program's tests and writes one CTest entry per test suite
# (--gtest_filter=<suite>.*) into OUTPUT: a test program starts (and checks
# its leaks at exit) once per suite rather than once per case, which on a
# sanitizer build costs up to half a second of processor time each. The
# suites in SPLIT get one entry per case: each case needs a process of its
# own (a toolkit that is set up once per process, say).
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${PROGRAM} --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}): ${errors}")
endif()
string(REPLACE "," ";" split "${SPLIT}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(text "")
set(suite "")
set(count 0)
macro(add_entry name filter cost)
  string(APPEND text
    "add_test([==[${PREFIX}${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${PREFIX}${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} COST ${cost})\n")
endmacro()
macro(flush_suite)
  if(NOT suite STREQUAL "" AND count GREATER 0 AND NOT suite IN_LIST split)
    add_entry("${suite}" "${suite}.*" ${count})
  endif()
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    flush_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(count 0)
    if(suite MATCHES "^DISABLED_")
      set(suite "")
    endif()
  elseif(NOT suite STREQUAL "" AND line MATCHES "^  ([^ ]+)")
    set(case "${CMAKE_MATCH_1}")
    if(NOT case MATCHES "^DISABLED_")
      math(EXPR count "${count} + 1")
      if(suite IN_LIST split)
        add_entry("${suite}.${case}" "${suite}.${case}" 1)
      endif()
    endif()
  endif()
endforeach()
flush_suite()
file(WRITE ${OUTPUT} "${text}")
