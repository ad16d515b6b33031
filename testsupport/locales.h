// SPDX-License-Identifier: MIT
// Locales that a test makes for itself, without touching the machine's own:
// compiled with localedef into a directory that LOCPATH names.
#ifndef KX_TESTSUPPORT_LOCALES_H
#define KX_TESTSUPPORT_LOCALES_H

#include <string>

namespace kxtest {

// Compiles the locale NAME (say "ja_JP.EUC-JP") from its source (ja_JP) and
// character map (EUC-JP) into a directory of this process, once, and returns
// that directory for LOCPATH; empty, with the reason in *why, when the
// machine has no localedef or no locale sources (the Debian package
// "locales").
std::string made_locale_path(const std::string& source, const std::string& charmap, std::string* why);

}  // namespace kxtest

#endif
