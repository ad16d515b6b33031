#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# packaging/chroot_test.sh [--keep] [--mirror URL] [WORK]
#
# The packages as a Debian user and a packager meet them, from nothing: in a
# clean Debian 12 chroot made with mmdebstrap, the build dependencies are
# installed, dpkg-buildpackage builds the packages and runs their tests; in a
# second clean chroot, apt installs kxcall and python3-kxcall (recommends
# included) from a local repository of the built packages without a single Qt
# package, then kxsample, and a message goes from `kxcall send` to
# `kxcall listen`.
#
# Needs root, mmdebstrap, unshare and a reachable Debian mirror. The source is
# the tree this script lies in, as git sees it (tracked and untracked files,
# not the ignored ones), so uncommitted changes are built too. WORK (default:
# a new directory under /var/tmp) holds the two chroots, the logs and the
# packages; it is removed at the end unless --keep is given or a step failed.
# The chroots are plain directories, not mount points, as most chroots are;
# each step runs in a mount namespace of its own with /proc, /sys and /dev
# mounted, so that nothing stays mounted when it ends.
set -euo pipefail

keep=0
mirror=http://deb.debian.org/debian
while [ "$#" -gt 0 ]; do
  case $1 in
    --keep) keep=1; shift ;;
    --mirror) mirror=$2; shift 2 ;;
    --mirror=*) mirror=${1#--mirror=}; shift ;;
    -h | --help) sed -n '3,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "chroot_test.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ "$#" -le 1 ] || { echo "usage: chroot_test.sh [--keep] [--mirror URL] [WORK]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "chroot_test.sh: needs root (chroot, mounts, namespaces)" >&2; exit 1; }
for tool in mmdebstrap unshare git; do
  command -v "$tool" >/dev/null || { echo "chroot_test.sh: $tool is not installed" >&2; exit 1; }
done

source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /var/tmp/kx-chroot.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
suite=bookworm
jobs=${KX_CHROOT_JOBS:-8}
started=$(date +%s)

step() { printf '\n== %s (%ds)\n' "$*" "$(( $(date +%s) - started ))"; }
fail() {
  echo "chroot_test.sh: FAILED: $*" >&2
  echo "chroot_test.sh: logs and chroots kept in $work" >&2
  exit 1
}

# in_chroot ROOT COMMAND: COMMAND run by sh inside ROOT, in a mount namespace
# of its own with /proc, /sys, /dev and an empty /tmp mounted. With
# KX_CHROOT_NET=own in the environment it also runs in a network namespace of
# its own with loopback up (brought up from outside, where ip is installed).
in_chroot() {
  local root=$1 net=host namespaces=(--mount --propagation private)
  shift
  if [ "${KX_CHROOT_NET:-}" = own ]; then net=own namespaces+=(--net); fi
  unshare "${namespaces[@]}" --fork -- sh -c '
    root=$1 net=$2; shift 2
    if [ "$net" = own ]; then ip link set lo up || exit 1; fi
    mount -t proc proc "$root/proc" &&
    mount -t sysfs sysfs "$root/sys" &&
    mount --rbind /dev "$root/dev" &&
    mount -t tmpfs tmpfs "$root/tmp" &&
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive sh -c "$@"
  ' in_chroot "$root" "$net" "$@"
}

# --- The build chroot: build dependencies, then the packages and their tests.
step "build chroot ($suite, variant buildd) in $work/build-root"
mmdebstrap --variant=buildd --quiet "$suite" "$work/build-root" "$mirror" \
  >"$work/mmdebstrap-build.log" 2>&1 || { tail -30 "$work/mmdebstrap-build.log"; fail "mmdebstrap (build)"; }

step "source tree into the chroot"
mkdir -p "$work/build-root/build/kx"
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
   xargs -0 -I{} sh -c '[ -e "{}" ] && printf "%s\0" "{}"' | tar --null -T - -cf -) |
  tar -C "$work/build-root/build/kx" -xf -

step "build dependencies (apt-get build-dep)"
in_chroot "$work/build-root" 'apt-get update -q && cd /build/kx && apt-get build-dep -y -q ./' \
  >"$work/build-dep.log" 2>&1 || { tail -30 "$work/build-dep.log"; fail "build dependencies"; }

step "dpkg-buildpackage -us -uc -b, tests included"
in_chroot "$work/build-root" "cd /build/kx && DEB_BUILD_OPTIONS=parallel=$jobs dpkg-buildpackage -us -uc -b" \
  >"$work/dpkg-buildpackage.log" 2>&1 || {
    grep -E '^(The following tests FAILED|[[:space:]]+[0-9]+ - )|tests passed' "$work/dpkg-buildpackage.log" || true
    tail -40 "$work/dpkg-buildpackage.log"
    fail "dpkg-buildpackage"
  }
grep -E 'tests passed|tests failed|tests skipped|^[[:space:]]+[0-9]+ - .*\(Skipped\)' "$work/dpkg-buildpackage.log" || true

step "lintian --pedantic --info on the packages"
in_chroot "$work/build-root" 'apt-get install -y -q --no-install-recommends lintian >/dev/null &&
  lintian --pedantic --info --fail-on error,warning,info,pedantic /build/*.changes' \
  >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian --pedantic --info"; }
grep -v 'running with root privileges' "$work/lintian.log" || true
echo "lintian --pedantic --info: no tag"

# --- The install chroot: a clean system with the packages in a local repository.
step "install chroot ($suite, variant apt) in $work/install-root"
mmdebstrap --variant=apt --quiet "$suite" "$work/install-root" "$mirror" \
  >"$work/mmdebstrap-install.log" 2>&1 || { tail -30 "$work/mmdebstrap-install.log"; fail "mmdebstrap (install)"; }
repo=$work/install-root/srv/kx-repo
mkdir -p "$repo"
cp "$work"/build-root/build/*.deb "$repo/"
ls "$repo"
in_chroot "$work/build-root" 'cd /build && dpkg-scanpackages --multiversion . /dev/null' \
  >"$repo/Packages" 2>"$work/scanpackages.log" || { cat "$work/scanpackages.log"; fail "dpkg-scanpackages"; }
echo 'deb [trusted=yes] file:/srv/kx-repo ./' >"$work/install-root/etc/apt/sources.list.d/kx.list"
in_chroot "$work/install-root" 'apt-get update -q' >"$work/install-update.log" 2>&1 ||
  { tail -20 "$work/install-update.log"; fail "apt-get update in the install chroot"; }

# no_qt LABEL: no package of Qt is installed in the install chroot.
no_qt() {
  local qt
  qt=$(in_chroot "$work/install-root" "dpkg-query -W -f '\${Package}\n'" | grep -iE 'qt' || true)
  [ -z "$qt" ] || fail "$1 installed Qt packages: $(echo "$qt" | tr '\n' ' ')"
  echo "$1: no Qt package installed"
}

for package in kxcall python3-kxcall; do
  step "apt-get install $package (recommends included)"
  in_chroot "$work/install-root" "apt-get install -y -q $package" >"$work/install-$package.log" 2>&1 ||
    { tail -30 "$work/install-$package.log"; fail "apt-get install $package"; }
  grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$work/install-$package.log" || true
  no_qt "$package"
done

step "the installed layout"
# The private platform library in its own directory, unknown to ldconfig and
# found through the run paths; the service in sbin; the Python package with
# its metadata, byte-compiled, of the project's version.
project_version=$(sed -n 's/^project(KX VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
in_chroot "$work/install-root" 'apt-get install -y -q kxmailslotd' >"$work/install-kxmailslotd.log" 2>&1 ||
  { tail -30 "$work/install-kxmailslotd.log"; fail "apt-get install kxmailslotd"; }
in_chroot "$work/install-root" '
  set -eu
  platform=$(dpkg -L libkxcall1 | grep "/libkxplatform\.so\.1$")
  echo "libkxcall1: $platform"
  case $platform in /usr/lib/*-linux-*/kxcall/libkxplatform.so.1) ;; *) exit 1 ;; esac
  if ldconfig -p | grep kxplatform; then echo "ldconfig knows the private library"; exit 1; fi
  for binary in /usr/bin/kxcall /usr/libexec/kx/kx /usr/sbin/kxmailslotd "$(dpkg -L libkxcall1 | grep "/libkxcall\.so\.1$")"; do
    found=$(ldd "$binary" | sed -n "s/.*libkxplatform\\.so\\.1 => \\([^ ]*\\) .*/\\1/p")
    echo "$binary: libkxplatform.so.1 => $found"
    test "$(realpath "$found")" = "$(realpath "$platform")"
  done
  test -x /usr/sbin/kxmailslotd && test ! -e /usr/bin/kxmailslotd
  grep -x "ExecStart=/usr/sbin/kxmailslotd" /lib/systemd/system/kxmailslotd.service
  kxmailslotd --version
  dpkg-query -W -f "python3-kxcall Depends: \${Depends}\n" python3-kxcall
  ls /usr/lib/python3/dist-packages/kxcall/__pycache__
  version=$(python3 -c "import importlib.metadata as m; print(m.version(\"kxcall\"))")
  echo "importlib.metadata.version(\"kxcall\"): $version"
  test "$version" = '"$project_version"'
' || fail "the installed layout"

step "a message from kxcall send to kxcall listen, in a network namespace of its own"
# A network namespace of the step's own: the channel meets no channel of this
# machine (channels exist once per network namespace).
KX_CHROOT_NET=own in_chroot "$work/install-root" '
  set -eu
  kxcall listen 42 >/tmp/listen.out 2>/tmp/listen.err &
  listener=$!
  tries=0
  until kxcall send --confirm 43 42 "hello from the chroot" >/tmp/send.out 2>/tmp/send.err; do
    tries=$((tries + 1)); [ "$tries" -lt 50 ] || { cat /tmp/send.err /tmp/listen.err; exit 1; }
    sleep 0.1
  done
  kill "$listener"; wait "$listener" || true
  cat /tmp/send.out /tmp/listen.out
  grep -q "hello from the chroot" /tmp/listen.out
' || fail "kxcall send to kxcall listen"
echo "kxcall listen printed the message of kxcall send, with a confirmation"

step "apt-get install kxsample"
in_chroot "$work/install-root" 'apt-get install -y -q kxsample' >"$work/install-kxsample.log" 2>&1 ||
  { tail -30 "$work/install-kxsample.log"; fail "apt-get install kxsample"; }
grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$work/install-kxsample.log" || true
in_chroot "$work/install-root" 'kxsample --version && kxcall --version && /usr/libexec/kx/kx --version' ||
  fail "the installed programs' --version"
# kxsample recommends the relay's dialog module, which apt then installs.
in_chroot "$work/install-root" 'test -e /usr/libexec/kx/libkxrelaygui.so' ||
  fail "apt-get install kxsample did not bring kxcall-gui"
echo "kxsample brought kxcall-gui"

step "passed"
echo "chroot_test.sh: passed in $(( $(date +%s) - started )) s"
if [ "$keep" -eq 0 ]; then
  rm -rf --one-file-system "$work"
else
  echo "chroot_test.sh: kept $work"
fi
