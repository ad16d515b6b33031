# SPDX-License-Identifier: MIT
# Windows across processes: send round trip and post rate against raw
# SOCK_SEQPACKET sockets in the same run. Built by default, run by hand.
add_executable(window_bench ${CMAKE_CURRENT_LIST_DIR}/window_bench.cpp)
target_link_libraries(window_bench PRIVATE platform kx_testsupport)
