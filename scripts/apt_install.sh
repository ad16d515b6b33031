# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by scripts/setup.sh and scripts/demo.sh.
#
# install_missing WHO WHY PACKAGE...
#   Installs with apt-get, without recommends, those of the Debian packages
#   that are not installed yet. As root it installs them; another user is told
#   once what will be installed and why, then sudo is asked; a user without
#   sudo, or whom sudo refuses, is told what to install and the function
#   returns 1. WHO begins every line it says (demo, setup), WHY ends the sentence
#   "to WHY".
install_missing() {
  local who=$1 why=$2
  shift 2
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0

  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      {
        echo "$who: ${#missing[@]} Debian packages are missing, needed to $why:"
        echo "    ${missing[*]}"
        echo "$who: this user is not root and there is no sudo; as root, run"
        echo "    apt-get install --no-install-recommends ${missing[*]}"
        echo "$who: then run the script again"
      } >&2
      return 1
    fi
    as_root=(sudo)
  fi
  echo "$who: installing ${#missing[@]} Debian packages${as_root:+ with sudo}, needed to $why:"
  echo "    ${missing[*]}"
  # apt's and dpkg's lines go to a log, shown when they failed.
  local log status=0
  log=$(mktemp "${TMPDIR:-/tmp}/apt-install.XXXXXX")
  { "${as_root[@]}" apt-get update -qq &&
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    {
      tail -20 "$log"
      echo "$who: apt-get could not install them (exit $status); as root, run"
      echo "    apt-get install --no-install-recommends ${missing[*]}"
      echo "$who: then run the script again"
    } >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  echo "$who: installed"
}
