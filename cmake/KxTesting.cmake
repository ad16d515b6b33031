# kx_add_gtest(<target> SOURCES ... LIBS ... [TIMEOUT s] [LOCK name])
# One CTest entry per test case, each with a timeout, so that `ctest -j` runs
# them in parallel and a hung case cannot stall the run. LOCK serialises tests
# that use fixed machine-wide names (channel IDs fixed by their cases).
function(kx_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT;LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()
