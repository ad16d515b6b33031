/* SPDX-License-Identifier: MIT */
/* A shared library that stands where kxsample looks for libkxcall and
 * exports none of its functions: the program must report the missing export
 * the way it reports a missing file. */
int kx_not_the_messaging_library(void) { return 0; }
