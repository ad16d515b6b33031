# SPDX-License-Identifier: MIT
# Sanitizer builds: -DKX_SANITIZE=address,undefined or -DKX_SANITIZE=thread
# with clang (what `KX_SANITIZE=... scripts/test.sh` configures; the thread
# sanitizer cannot be combined with the address sanitizer). Every object of
# the build is instrumented; any finding ends the process that made it
# (nothing recovers), and the tests collect the reports of every process they
# start (testsupport/sanitizer_reports.sh).
set(KX_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread (clang)")
if(KX_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KX_SANITIZE needs clang (CC=clang CXX=clang++), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options(-fsanitize=${KX_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KX_SANITIZE})
  # A C program links through the C driver, which leaves out the C++ part of
  # the runtime that the project's C++ libraries call into.
  add_link_options("$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime;-lstdc++>")

  # The sanitizer runtime lives in the programs; a shared library takes its
  # symbols from the program that loads it, so it cannot be linked with
  # --no-undefined. Dropped once every folder has declared its targets.
  function(kx_sanitize_allow_runtime_symbols directory)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_property(type TARGET ${target} PROPERTY TYPE)
      if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
        get_property(options TARGET ${target} PROPERTY LINK_OPTIONS)
        list(REMOVE_ITEM options -Wl,--no-undefined)
        set_property(TARGET ${target} PROPERTY LINK_OPTIONS ${options})
      endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
      kx_sanitize_allow_runtime_symbols(${subdirectory})
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}
    CALL kx_sanitize_allow_runtime_symbols ${PROJECT_SOURCE_DIR})
endif()

# Fuzz targets (fuzz/): libFuzzer, so clang only, and always with the
# sanitizers above; scripts/fuzz.sh configures such a build of its own. Every
# object gets the fuzzer's coverage instrumentation, so that the code under
# test, not only the targets, guides it.
option(KX_FUZZ "Build the fuzz targets (clang, with KX_SANITIZE=address,undefined)" OFF)
if(KX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KX_FUZZ needs clang (CC=clang CXX=clang++), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(NOT KX_SANITIZE MATCHES "address" OR NOT KX_SANITIZE MATCHES "undefined")
    message(FATAL_ERROR "KX_FUZZ needs KX_SANITIZE=address,undefined")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
