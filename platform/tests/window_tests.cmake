# SPDX-License-Identifier: MIT
# Windows across processes: the platform calls, within one process and
# between real processes (forked children, unique titles).
kx_add_gtest(platform_window_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_local_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_process_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_load_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_wakeup_test.cpp
  LIBS platform kx_testsupport
  TIMEOUT 60)
