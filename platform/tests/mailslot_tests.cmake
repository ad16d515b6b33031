# SPDX-License-Identifier: MIT
# Mailslots: local inboxes, the network writer and the datagram format.
kx_add_gtest(platform_mailslot_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mailslot_local_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mailslot_network_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mailslot_load_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mailslot_custody_test.cpp
  LIBS platform platform_service kx_testsupport)
