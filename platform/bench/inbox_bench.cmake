# SPDX-License-Identifier: MIT
# An inbox's reader against a plain UDP socket's: system calls and rate per
# message from a kept connection. Built by default, run by hand.
add_executable(inbox_bench ${CMAKE_CURRENT_LIST_DIR}/inbox_bench.cpp)
target_link_libraries(inbox_bench PRIVATE platform platform_service)
