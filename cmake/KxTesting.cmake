# SPDX-License-Identifier: MIT
# Test isolation. Inboxes and window titles are machine-wide, once per network
# namespace: where this machine lets us make network namespaces, every test
# runs in one of its own (testsupport/run_isolated.sh), so that no two tests,
# no two runs of the suite and no application of the machine can meet on a
# fixed channel. Elsewhere tests that fix their channel hold a CTest resource
# lock instead, which keeps one run safe but not two.
set(KX_TEST_ISOLATION AUTO CACHE STRING
    "Run each test in a network namespace of its own: AUTO (where the machine allows it), ON, OFF")
set_property(CACHE KX_TEST_ISOLATION PROPERTY STRINGS AUTO ON OFF)
set(KX_TEST_ISOLATOR "")
if(NOT KX_TEST_ISOLATION STREQUAL "OFF")
  set(kx_isolation_script ${PROJECT_SOURCE_DIR}/testsupport/run_isolated.sh)
  execute_process(COMMAND ${kx_isolation_script} true
    RESULT_VARIABLE kx_isolation_result ERROR_VARIABLE kx_isolation_error OUTPUT_QUIET)
  if(kx_isolation_result EQUAL 0)
    set(KX_TEST_ISOLATOR ${kx_isolation_script})
    message(STATUS "Tests run in network namespaces of their own")
  elseif(KX_TEST_ISOLATION STREQUAL "ON")
    message(FATAL_ERROR "KX_TEST_ISOLATION is ON but ${kx_isolation_error}")
  else()
    message(STATUS "Tests share this machine's network namespace (fixed channels take a lock): "
                   "${kx_isolation_error}")
  endif()
endif()
# How much slower this build runs than a plain one. Tests stretch the
# safety-net deadlines of their waits by it (KX_TEST_TIME_SCALE, read by
# kxtest::patient_ms and testsupport/patience.sh), and CTest their timeouts.
set(KX_TEST_TIME_SCALE 1)
if(KX_SANITIZE MATCHES "thread")
  set(KX_TEST_TIME_SCALE 6)
elseif(KX_SANITIZE)
  set(KX_TEST_TIME_SCALE 3)
endif()
# What every test runs through: the isolation, then, in a sanitizer build,
# the scale and the collection of every process's reports (env execs, so a
# CTest time-out still reaches the script).
set(KX_TEST_LAUNCHER ${KX_TEST_ISOLATOR})
if(KX_SANITIZE)
  list(APPEND KX_TEST_LAUNCHER env KX_TEST_TIME_SCALE=${KX_TEST_TIME_SCALE}
       ${PROJECT_SOURCE_DIR}/testsupport/sanitizer_reports.sh)
endif()

# Properties for a test of the given options (see kx_add_gtest).
function(kx_test_properties out timeout lock host_network)
  math(EXPR timeout "${timeout} * ${KX_TEST_TIME_SCALE}")
  set(props TIMEOUT ${timeout})
  # An isolated test meets nobody; a test that shares the network namespace
  # takes its lock.
  if(lock AND (host_network OR NOT KX_TEST_ISOLATOR))
    list(APPEND props RESOURCE_LOCK ${lock})
  endif()
  if(host_network AND KX_TEST_ISOLATOR)
    list(APPEND props ENVIRONMENT KX_TEST_HOST_NETWORK=1)
  endif()
  set(${out} ${props} PARENT_SCOPE)
endfunction()

# kx_add_gtest(<target> SOURCES ... LIBS ... [TIMEOUT s] [LOCK name]
#              [HOST_NETWORK gtest-pattern...])
# One CTest entry per test case, each with a timeout, so that `ctest -j` runs
# them in parallel and a hung case cannot stall the run. LOCK serialises tests
# that use fixed machine-wide names (channel IDs fixed by their cases) where
# tests are not isolated. Cases matching a HOST_NETWORK pattern (Suite.* ...)
# run in this machine's own network namespace: they look at its interfaces.
function(kx_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT;LOCK" "SOURCES;LIBS;HOST_NETWORK" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  if(KX_TEST_LAUNCHER)
    # Discovery and every case run through the launcher.
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${KX_TEST_LAUNCHER})
  endif()
  kx_test_properties(props ${ARG_TIMEOUT} "${ARG_LOCK}" FALSE)
  if(ARG_HOST_NETWORK)
    string(JOIN ":" host_cases ${ARG_HOST_NETWORK})
    kx_test_properties(host_props ${ARG_TIMEOUT} "${ARG_LOCK}" TRUE)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "${host_cases}"
      PROPERTIES ${host_props})
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "-${host_cases}"
      PROPERTIES ${props})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
  endif()
endfunction()

# kx_add_test(NAME <name> COMMAND <program> [argument...] [TIMEOUT s]
#             [LOCK name] [HOST_NETWORK] [SKIP_RETURN_CODE code])
# A test that is a program or script of its own, isolated like the cases of
# kx_add_gtest.
function(kx_add_test)
  cmake_parse_arguments(ARG "HOST_NETWORK" "NAME;TIMEOUT;LOCK;SKIP_RETURN_CODE" "COMMAND" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_test(NAME ${ARG_NAME} COMMAND ${KX_TEST_LAUNCHER} ${ARG_COMMAND})
  kx_test_properties(props ${ARG_TIMEOUT} "${ARG_LOCK}" ${ARG_HOST_NETWORK})
  if(ARG_SKIP_RETURN_CODE)
    list(APPEND props SKIP_RETURN_CODE ${ARG_SKIP_RETURN_CODE})
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES ${props})
  if(KX_SANITIZE)
    # Scripts that compile programs against the build's libraries build them
    # with the same sanitizers, whose runtime those libraries expect.
    set(environment "KX_EXAMPLE_CC=${CMAKE_C_COMPILER}"
        "KX_EXAMPLE_CFLAGS=-fsanitize=${KX_SANITIZE} -fno-sanitize-recover=all -fsanitize-link-c++-runtime -lstdc++")
    if(ARG_HOST_NETWORK AND KX_TEST_ISOLATOR)
      list(APPEND environment KX_TEST_HOST_NETWORK=1)
    endif()
    set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()
