// SPDX-License-Identifier: MIT
// Compiled in front of every platform source (the build's -include): what
// platform.h declares is the platform library's interface and leaves it,
// through the version script, under a version node of this build alone;
// everything else stays hidden.
#pragma once

#pragma GCC visibility push(default)
#include "platform.h"
#pragma GCC visibility pop
