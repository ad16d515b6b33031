// SPDX-License-Identifier: MIT
#include "locales.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace kxtest {
namespace {

// The directory of this process's locales, removed when it ends (not when
// a forked child of it does).
struct LocaleDirectory {
  std::string path;
  // A forked child gets a copy of this object with the parent's id still in it, so the comparison
  // in the destructor fails there and the directory stays for the parent.
  pid_t owner = getpid();
  LocaleDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-locales-XXXXXX").string();
    // mkdtemp replaces the X's in place. When it fails, path stays empty, which made_locale_path
    // reports through *why.
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~LocaleDirectory() {
    std::error_code ignored;
    if (!path.empty() && getpid() == owner) std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

std::string made_locale_path(const std::string& source, const std::string& charmap, std::string* why) {
  // Made on the first call and shared by all later ones, so a single LOCPATH serves every locale
  // the process compiles.
  static const LocaleDirectory made;
  const std::string& directory = made.path;
  if (directory.empty()) {
    *why = "no temporary directory for the locales";
    return {};
  }
  const std::string name = source + "." + charmap;
  if (std::filesystem::exists(directory + "/" + name)) return directory;
  if (!std::filesystem::exists("/usr/share/i18n/locales/" + source)) {
    *why = "no locale sources for " + source + " (the package locales)";
    return {};
  }
  const std::string command = "localedef -c -i " + source + " -f " + charmap + " " + directory + "/" + name +
                              " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // localedef can exit nonzero for mere warnings although -c made it write the locale, so only a
  // missing result counts as failure.
  if (status != 0 && !std::filesystem::exists(directory + "/" + name)) {
    *why = "localedef could not make " + name;
    return {};
  }
  return directory;
}

}  // namespace kxtest
