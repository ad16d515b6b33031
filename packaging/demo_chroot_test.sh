#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# packaging/demo_chroot_test.sh [--keep] [--mirror URL] [WORK]
#
# scripts/demo.sh as a new user meets it, on a fresh Debian 12 made with
# mmdebstrap (variant minbase, so that nothing of a build system is there):
#   1. as root: demo.sh installs what it needs, builds and shows a confirmed
#      message; the packages apt installed are counted;
#   2. as a user without sudo: demo.sh and scripts/test.sh say what to
#      install and exit non-zero, having installed nothing;
#   3. as that user with sudo (NOPASSWD): demo.sh says what it will install,
#      installs it through sudo, and shows the message; counted again.
# Each step runs in a mount namespace and a network namespace of its own
# (loopback up), so that the demonstration's channels 7 and 100 meet no
# channel of this machine; apt reaches the mirror through an HTTP proxy on
# the namespace's loopback that forwards, over a Unix socket, to the mirror
# (http only). Needs root, mmdebstrap, unshare, ip, python3, git. WORK
# (default: a new directory under /var/tmp) holds the chroots and the logs;
# it is removed at the end unless --keep is given or a step failed.
set -euo pipefail

keep=0
mirror=http://deb.debian.org/debian
while [ "$#" -gt 0 ]; do
  case $1 in
    --keep) keep=1; shift ;;
    --mirror) mirror=$2; shift 2 ;;
    --mirror=*) mirror=${1#--mirror=}; shift ;;
    -h | --help) sed -n '3,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "demo_chroot_test.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ "$#" -le 1 ] || { echo "usage: demo_chroot_test.sh [--keep] [--mirror URL] [WORK]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "demo_chroot_test.sh: needs root (chroot, mounts, namespaces)" >&2; exit 1; }
for tool in mmdebstrap unshare ip python3 git; do
  command -v "$tool" >/dev/null || { echo "demo_chroot_test.sh: $tool is not installed" >&2; exit 1; }
done
case $mirror in
  http://*) ;;
  *) echo "demo_chroot_test.sh: the mirror must be an http:// URL (apt goes through a proxy)" >&2; exit 2 ;;
esac
mirror_authority=${mirror#http://}
mirror_authority=${mirror_authority%%/*}
mirror_host=${mirror_authority%%:*}
mirror_port=80
[ "$mirror_host" = "$mirror_authority" ] || mirror_port=${mirror_authority#*:}

source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /var/tmp/kx-demo-chroot.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
jobs=${KX_JOBS:-4}
started=$(date +%s)
forwarders=()

step() { printf '\n== %s (%ds)\n' "$*" "$(( $(date +%s) - started ))"; }
fail() {
  echo "demo_chroot_test.sh: FAILED: $*" >&2
  echo "demo_chroot_test.sh: logs and chroots kept in $work" >&2
  exit 1
}
end_forwarders() {
  local pid
  for pid in "${forwarders[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
}
trap end_forwarders EXIT

# A TCP or Unix stream forwarder: python3 forward.py FROM TO, each
# tcp:HOST:PORT or unix:PATH; it prints "ready" once it listens.
cat >"$work/forward.py" <<'PY'
import socket, sys, threading

def address(spec):
    kind, _, rest = spec.partition(":")
    if kind == "unix":
        return socket.AF_UNIX, rest
    host, _, port = rest.rpartition(":")
    return socket.AF_INET, (host, int(port))

def pump(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

def serve(client, to):
    family, where = address(to)
    try:
        upstream = socket.create_connection(where) if family == socket.AF_INET else socket.socket(family)
        if family == socket.AF_UNIX:
            upstream.connect(where)
    except OSError:
        client.close()
        return
    threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
    pump(upstream, client)

family, where = address(sys.argv[1])
listener = socket.socket(family)
if family == socket.AF_INET:
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(where)
listener.listen(64)
print("ready", flush=True)
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client, sys.argv[2]), daemon=True).start()
PY

# wait_ready FILE: waits until a forwarder wrote its "ready" line to FILE.
wait_ready() {
  local tries=0
  until grep -q ready "$1" 2>/dev/null; do
    tries=$((tries + 1)); [ "$tries" -lt 300 ] || fail "a forwarder did not start ($1)"
    sleep 0.1
  done
}

# in_chroot ROOT COMMAND: COMMAND run by sh inside ROOT, in a mount and a
# network namespace of their own, /proc, /sys, /dev and an empty /tmp
# mounted, apt's proxy listening on the namespace's loopback.
in_chroot() {
  local root=$1
  shift
  unshare --mount --propagation private --net --fork -- sh -c '
    root=$1 work=$2; shift 2
    ip link set lo up || exit 1
    ready=$(mktemp "$work/proxy-ready.XXXXXX")
    python3 "$work/forward.py" tcp:127.0.0.1:3142 "unix:$work/mirror.sock" >"$ready" &
    proxy=$!
    tries=0
    until grep -q ready "$ready"; do
      tries=$((tries + 1)); [ "$tries" -lt 300 ] || { echo "the proxy did not start" >&2; exit 1; }
      sleep 0.1
    done
    mount -t proc proc "$root/proc" &&
    mount -t sysfs sysfs "$root/sys" &&
    mount --rbind /dev "$root/dev" &&
    mount -t tmpfs tmpfs "$root/tmp" || exit 1
    status=0
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LANG=C.UTF-8 TERM=dumb sh -c "$@" || status=$?
    kill "$proxy"
    exit "$status"
  ' in_chroot "$root" "$work" "$@"
}

# installed ROOT: the packages installed in ROOT, one a line, sorted.
installed() { chroot "$1" dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}' | sort; }

# newly ROOT BEFORE LABEL: prints and checks what apt installed since BEFORE.
newly() {
  local root=$1 before=$2 label=$3
  installed "$root" >"$work/after-$label.txt"
  comm -13 "$before" "$work/after-$label.txt" >"$work/new-$label.txt"
  echo "$label: apt installed $(wc -l <"$work/new-$label.txt") packages:"
  tr '\n' ' ' <"$work/new-$label.txt" | fold -s -w 100 | sed 's/^/    /'
  echo
  # Nothing that starts a service: no package of them ships a unit or an
  # init script, but for procps (cmake depends on it), whose init script
  # applies the sysctl settings once at boot and leaves no process running.
  local services
  services=$(grep -vx procps "$work/new-$label.txt" | xargs -r chroot "$root" dpkg -L |
    grep -E '^(/usr)?(/lib/systemd/system/.*\.(service|socket|timer)|/etc/init\.d/.)' || true)
  [ -z "$services" ] || fail "$label brought services: $services"
  echo "$label: none of them ships a service"
}

# shows_the_message LOG: the demonstration's output, confirmed and printed.
shows_the_message() {
  grep -q '^    confirmed by ' "$1" || fail "no confirmation in $1"
  grep -qE '^    [0-9]{2}:[0-9]{2}:[0-9]{2} .* 5 hello$' "$1" || fail "the listener's line is not in $1"
  grep -q '^listener ended and closed channel 7$' "$1" || fail "the listener did not end in $1"
}

step "the mirror's forwarder ($mirror_host:$mirror_port) on $work/mirror.sock"
rm -f "$work/mirror.sock"
python3 "$work/forward.py" "unix:$work/mirror.sock" "tcp:$mirror_host:$mirror_port" >"$work/mirror-ready" &
forwarders+=($!)
wait_ready "$work/mirror-ready"

step "a fresh Debian 12 (bookworm, variant minbase) in $work/pristine"
mmdebstrap --variant=minbase --quiet bookworm "$work/pristine" "$mirror" \
  >"$work/mmdebstrap.log" 2>&1 || { tail -30 "$work/mmdebstrap.log"; fail "mmdebstrap"; }
echo 'Acquire::http::Proxy "http://127.0.0.1:3142/";' >"$work/pristine/etc/apt/apt.conf.d/99proxy"
installed "$work/pristine" >"$work/pristine.txt"
echo "minbase: $(wc -l <"$work/pristine.txt") packages"

# copy_tree ROOT DIR OWNER: the source tree as git sees it into ROOT/DIR.
copy_tree() {
  mkdir -p "$1/$2"
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
     xargs -0 -I{} sh -c '[ -e "{}" ] && printf "%s\0" "{}"' | tar --null -T - -cf -) |
    tar -C "$1/$2" -xf -
  chroot "$1" chown -R "$3" "/$2"
}

step "as root: scripts/demo.sh"
cp -a "$work/pristine" "$work/root-run"
copy_tree "$work/root-run" root/kx root:root
in_chroot "$work/root-run" "cd /root/kx && KX_JOBS=$jobs scripts/demo.sh" >"$work/demo-root.log" 2>&1 ||
  { cat "$work/demo-root.log"; fail "scripts/demo.sh as root"; }
cat "$work/demo-root.log"
shows_the_message "$work/demo-root.log"
newly "$work/root-run" "$work/pristine.txt" root

step "as a user without sudo: scripts/demo.sh and scripts/test.sh refuse"
cp -a "$work/pristine" "$work/user-run"
chroot "$work/user-run" useradd --create-home --shell /bin/bash demo
copy_tree "$work/user-run" home/demo/kx demo:demo
for script in demo test; do
  status=0
  in_chroot "$work/user-run" "runuser -l demo -c 'cd ~/kx && scripts/$script.sh'" \
    >"$work/$script-no-sudo.log" 2>&1 || status=$?
  cat "$work/$script-no-sudo.log"
  [ "$status" -ne 0 ] || fail "scripts/$script.sh without root and sudo exited 0"
  grep -q 'there is no sudo; as root, run' "$work/$script-no-sudo.log" &&
    grep -q '    apt-get install --no-install-recommends ' "$work/$script-no-sudo.log" ||
    fail "scripts/$script.sh without sudo did not say what to install"
  echo "scripts/$script.sh without root and sudo: exit $status, said what to install"
done
installed "$work/user-run" | cmp -s - "$work/pristine.txt" || fail "something was installed without sudo"

step "as a user with sudo (NOPASSWD): scripts/demo.sh"
in_chroot "$work/user-run" 'apt-get update -qq && apt-get install -y -qq --no-install-recommends sudo' \
  >"$work/sudo-install.log" 2>&1 || { cat "$work/sudo-install.log"; fail "apt-get install sudo"; }
echo 'demo ALL=(ALL) NOPASSWD: ALL' >"$work/user-run/etc/sudoers.d/demo"
chmod 0440 "$work/user-run/etc/sudoers.d/demo"
installed "$work/user-run" >"$work/with-sudo.txt"
in_chroot "$work/user-run" "runuser -l demo -c 'cd ~/kx && KX_JOBS=$jobs scripts/demo.sh'" \
  >"$work/demo-sudo.log" 2>&1 || { cat "$work/demo-sudo.log"; fail "scripts/demo.sh with sudo"; }
cat "$work/demo-sudo.log"
grep -q '^demo: installing [0-9]* Debian packages with sudo, needed to ' "$work/demo-sudo.log" ||
  fail "scripts/demo.sh did not say what it installs before asking sudo"
shows_the_message "$work/demo-sudo.log"
newly "$work/user-run" "$work/with-sudo.txt" sudo-user

step "passed"
echo "demo_chroot_test.sh: passed in $(( $(date +%s) - started )) s"
if [ "$keep" -eq 0 ]; then
  rm -rf --one-file-system "$work"
else
  echo "demo_chroot_test.sh: kept $work"
fi
