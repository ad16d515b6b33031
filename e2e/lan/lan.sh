# SPDX-License-Identifier: MIT
# A small LAN on one machine, sourced by the LAN cases:
#
#   . lan.sh; lan_start BIN N   # hosts h1..hN and a name server, one bridge
#
# Every host is a network namespace with its own host name (a UTS namespace
# per command), its own /etc/hosts, /etc/resolv.conf and /etc/nsswitch.conf
# (ip netns exec mounts /etc/netns/<namespace>/* over /etc) and its own
# kxmailslotd. Host hI has the address 10.78.0.I/24; the name server host
# (10.78.0.254) runs dnsmasq, which knows every hI, and can be stopped or
# silenced. Nothing leaves the namespaces, and everything is torn down when
# the case ends, also when it fails. Needs root; a case is skipped (exit 77)
# on a machine that does not allow namespaces or lacks the tools.
#
# Helpers: on HOST CMD..., on_exec HOST CMD... &, lan_datagrams, lan_service HOST,
# lan_services HOST..., lan_service_stop HOST, lan_listen HOST CHANNEL [kxcall options] (or
# lan_listen_start, then lan_listen_wait HOST CHANNEL), lan_dns_stop, lan_dns_silence,
# lan_mdns HOST (Avahi and nss-mdns instead of a name server),
# lan_loss HOST PERCENT, lan_wait_for FILE PATTERN [TENTHS], fail TEXT,
# lan_second_segment N (hosts g1..gN on a second bridge behind a router).
set -euo pipefail
# A command that fails outside a `|| fail` ends the case through errexit: say
# which, so that a case never ends without a word. (-E: in functions too.)
set -E
. "$(dirname "${BASH_SOURCE[0]}")/../../testsupport/patience.sh"
trap 'echo "FAILED: line $LINENO of $(basename "${BASH_SOURCE[0]}"): $BASH_COMMAND (status $?)" >&2' ERR

lan_net=10.78.0
lan_dns_address=$lan_net.254
# The second segment (lan_second_segment) and the router between the two.
lan_net2=10.79.0
lan_router_address=$lan_net.253
lan_router_address2=$lan_net2.253
lan_tag=kx$$
lan_work=""
lan_hosts=()
lan_hosts2=()
lan_namespaces=()

lan_skip() {
  echo "skipped: $*"
  exit 77
}

# True once no process is left in any of the namespaces.
lan_emptied() {
  local ns
  for ns in "${lan_namespaces[@]}"; do
    [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] || return 1
  done
}

lan_cleanup() {
  local ns
  for ns in "${lan_namespaces[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -TERM 2>/dev/null || true
  done
  # A moment to end on their own (relays end their channels), then killed.
  lan_until 30 lan_emptied || true
  for ns in "${lan_namespaces[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns delete "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  [ -n "$lan_work" ] && rm -rf "$lan_work"
}

# The namespace of host hI (or of "dns" and the switch).
lan_ns() { echo "$lan_tag-$1"; }

# Writes a host's own files: its name on 127.0.1.1 as Debian does, so that
# its own name never needs the name server; every other name does.
lan_host_files() {
  local host=$1 dir
  dir=/etc/netns/$(lan_ns "$host")
  mkdir -p "$dir"
  printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$host" >"$dir/hosts"
  printf 'nameserver %s\n' "$lan_dns_address" >"$dir/resolv.conf"
  printf 'hosts: files dns\n' >"$dir/nsswitch.conf"
}

lan_add_namespace() {
  local ns
  ns=$(lan_ns "$1")
  ip netns add "$ns" 2>/dev/null || lan_skip "this machine does not let us make network namespaces"
  lan_namespaces+=("$ns")
  ip -n "$ns" link set lo up
}

# Joins a namespace to a bridge (br0 unless told) as an interface (eth0
# unless told) with an address.
lan_plug() {
  local name=$1 address=$2 bridge=${3:-br0} dev=${4:-eth0}
  local port=p$1${4:-}
  ip -n "$(lan_ns sw)" link add "$port" type veth peer name "$dev" netns "$(lan_ns "$name")"
  ip -n "$(lan_ns sw)" link set "$port" master "$bridge" up
  ip -n "$(lan_ns "$name")" addr add "$address/24" brd + dev "$dev"
  ip -n "$(lan_ns "$name")" link set "$dev" up
}

# Replaces the shell with a command on a host: its namespace, its files,
# its host name. No display: relays log instead of showing boxes. Started
# with & it leaves $! naming the command itself, so that it can be stopped.
on_exec() {
  local host=$1
  shift
  # A host with multicast DNS has its own Avahi directory (socket, pid file);
  # ip netns exec gives each command a mount namespace of its own to put it in.
  local avahi=""
  [ -d "$lan_work/$host-avahi" ] && avahi=$lan_work/$host-avahi
  exec ip netns exec "$(lan_ns "$host")" unshare --uts env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    sh -c 'hostname "$0"; [ -z "$1" ] || mount --bind "$1" /run/avahi-daemon || exit 1; shift; exec "$@"' \
    "$host" "$avahi" "$@"
}

# Runs a command on a host and waits for it.
on() { (on_exec "$@"); }

# lan_until TENTHS COMMAND...: until the command succeeds, at most TENTHS
# tenths of a second, stretched for a slow build and a busy machine
# (testsupport/patience.sh): a safety net, never a bound a case checks.
lan_until() {
  local tenths=$1
  shift
  kx_until "$((tenths / 10)).$((tenths % 10))" "$@"
}

# Waits until FILE holds a line matching PATTERN (grep -E), at most TENTHS
# tenths of a second (default 50), stretched as lan_until stretches them.
# False when it never comes.
lan_wait_for() {
  local file=$1 pattern=$2 tenths=${3:-50}
  lan_until "$tenths" grep -Eq -- "$pattern" "$file" 2>/dev/null
}

fail() {
  echo "FAILED: $*"
  local f
  for f in "$lan_work"/*; do
    [ -f "$f" ] || continue
    echo "--- $(basename "$f")"
    tail -n 40 "$f"
  done
  exit 1
}

lan_service() {
  local host=$1
  : >"$lan_work/$host-service.out"
  on_exec "$host" "$lan_bin/kxmailslotd" >>"$lan_work/$host-service.out" 2>>"$lan_work/$host-service.err" &
  echo $! >"$lan_work/$host-service.pid"
  lan_wait_for "$lan_work/$host-service.out" '^ready$' || fail "the mailslot service of $host did not start"
}

# Stops a host's service with SIGTERM and waits for it (it logs its totals).
lan_service_stop() {
  local host=$1 pid
  pid=$(cat "$lan_work/$host-service.pid")
  kill -TERM "$pid" 2>/dev/null || true
  local status=0
  wait "$pid" 2>/dev/null || status=$?
  # Only the shell that started it can wait for it; any other waits until
  # it is gone, so that its last log lines are written.
  lan_until 100 eval '! kill -0 "$pid" 2>/dev/null' || true
  # Kept beside its logs: a failing case shows how the service ended.
  echo "exit status $status" >"$lan_work/$host-service.status"
}

# Sends raw datagrams from a host to another host's mailslot service:
# lan_datagrams FROM TO-ADDRESS COUNT BYTES... (printf formats, one datagram
# per COUNT, all through one socket).
lan_datagrams() {
  local from=$1 to=$2 count=$3
  shift 3
  on "$from" bash -c 'exec 3>"/dev/udp/$0/45054"; n=$1; shift
    for ((i = 0; i < n; i++)); do printf "$@" >&3; done' "$to" "$count" "$@"
}

# Starts the services of many hosts side by side, then waits for each:
# lan_services HOST...
lan_services() {
  local host
  for host in "$@"; do
    : >"$lan_work/$host-service.out"
    on_exec "$host" "$lan_bin/kxmailslotd" >>"$lan_work/$host-service.out" 2>>"$lan_work/$host-service.err" &
    echo $! >"$lan_work/$host-service.pid"
  done
  for host in "$@"; do
    lan_wait_for "$lan_work/$host-service.out" '^ready$' 100 || fail "the mailslot service of $host did not start"
  done
}

# Starts `kxcall listen` on a host; its lines go to $lan_work/HOST-CHANNEL.out.
lan_listen() {
  lan_listen_start "$@"
  lan_listen_wait "$1" "$2"
}

# lan_listen in two halves, so that many listeners start side by side before
# each is waited for.
lan_listen_start() {
  local host=$1 channel=$2
  shift 2
  on_exec "$host" "$lan_bin/kxcall" listen --interval 20 "$@" "$channel" \
    >"$lan_work/$host-$channel.out" 2>"$lan_work/$host-$channel.err" &
}
lan_listen_wait() {
  local host=$1 channel=$2
  # The relay's inbox exists once the channel is open.
  lan_wait_for "$lan_work/$host-$channel.err" "listening on channel $channel" 100 ||
    fail "the listener of $host on channel $channel did not start"
}

lan_dns_start() {
  local i hosts=$lan_work/dns-hosts
  : >"$hosts"
  for i in "${!lan_hosts[@]}"; do printf '%s.%s %s\n' "$lan_net" $((i + 1)) "${lan_hosts[$i]}" >>"$hosts"; done
  for i in "${!lan_hosts2[@]}"; do printf '%s.%s %s\n' "$lan_net2" $((i + 1)) "${lan_hosts2[$i]}" >>"$hosts"; done
  on_exec dns dnsmasq --conf-file=/dev/null --keep-in-foreground --no-resolv --no-hosts --addn-hosts="$hosts" \
    --listen-address="$lan_dns_address" --bind-interfaces --pid-file= --user=root \
    --log-facility=- >"$lan_work/dns.out" 2>&1 &
  echo $! >"$lan_work/dns.pid"
  lan_wait_for "$lan_work/dns.out" 'started' || fail "the name server did not start"
}

# The name server's port closed: queries are answered "port unreachable".
lan_dns_stop() {
  kill -TERM "$(cat "$lan_work/dns.pid")" 2>/dev/null || true
  wait "$(cat "$lan_work/dns.pid")" 2>/dev/null || true
}

# The name server's host swallows queries without an answer, as a name
# server that is down behind a router would.
lan_dns_silence() {
  ip netns exec "$(lan_ns dns)" nft -f - <<'EOF'
table inet kxlan {
  chain input { type filter hook input priority 0; udp dport 53 drop; tcp dport 53 drop; }
}
EOF
}

# Drops PERCENT of the datagrams that reach a host's mailslot service.
lan_loss() {
  local host=$1 percent=$2
  ip netns exec "$(lan_ns "$host")" nft -f - <<EOF
table inet kxloss {
  chain input { type filter hook input priority 0; udp dport 45054 numgen random mod 100 < $percent drop; }
}
EOF
}

# Multicast DNS on a host: avahi-daemon without D-Bus, and nss-mdns asked
# before DNS. Hosts that run it need no name server for each other's names.
lan_mdns() {
  local host=$1 dir
  if ! command -v avahi-daemon >/dev/null || [ -z "$(find /usr/lib /lib -name 'libnss_mdns4_minimal.so*' 2>/dev/null | head -1)" ]; then
    lan_skip "needs avahi-daemon and libnss-mdns (scripts/setup.sh installs them)"
  fi
  mkdir -p /run/avahi-daemon "$lan_work/$host-avahi"
  printf 'hosts: files mdns4_minimal [NOTFOUND=return] dns\n' >"/etc/netns/$(lan_ns "$host")/nsswitch.conf"
  printf '[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=no\nallow-interfaces=eth0\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n' \
    >"$lan_work/$host-avahi.conf"
  on_exec "$host" avahi-daemon -f "$lan_work/$host-avahi.conf" --no-drop-root --no-chroot --no-rlimits \
    >"$lan_work/$host-avahi.out" 2>&1 &
}

# lan_start BIN N [nodns]: hosts h1..hN, the name server (unless nodns), the
# bridge; the services are left to the case (lan_service).
lan_start() {
  lan_bin=$1
  local count=$2 dns=${3:-dns} i
  [ "$(id -u)" -eq 0 ] || lan_skip "needs root to make network namespaces"
  local tool
  for tool in ip unshare nft dnsmasq; do
    command -v "$tool" >/dev/null || lan_skip "needs $tool (scripts/setup.sh installs it)"
  done
  trap lan_cleanup EXIT
  lan_work=$(mktemp -d)
  lan_add_namespace sw
  ip -n "$(lan_ns sw)" link add br0 type bridge
  ip -n "$(lan_ns sw)" link set br0 up
  for i in $(seq "$count"); do lan_hosts+=("h$i"); done
  for i in "${!lan_hosts[@]}"; do
    lan_add_namespace "${lan_hosts[$i]}"
    lan_host_files "${lan_hosts[$i]}"
    lan_plug "${lan_hosts[$i]}" "$lan_net.$((i + 1))"
  done
  [ "$dns" = nodns ] && return 0
  lan_add_namespace dns
  lan_host_files dns
  lan_plug dns "$lan_dns_address"
  lan_dns_start
}

# lan_second_segment N: hosts g1..gN (10.79.0.I/24) on a bridge of their own
# (br1), joined to the first segment by the router host "router" (10.78.0.253
# and 10.79.0.253, IPv4 forwarding on). Every host of either segment routes
# the other segment's subnet through it, and so does the name server host,
# which knows the gI too. A broadcast stays on its segment: the router
# forwards none. Called after lan_start.
lan_second_segment() {
  local count=$1 i host
  ip -n "$(lan_ns sw)" link add br1 type bridge
  ip -n "$(lan_ns sw)" link set br1 up
  lan_add_namespace router
  lan_host_files router
  lan_plug router "$lan_router_address" br0 eth0
  lan_plug router "$lan_router_address2" br1 eth1
  ip netns exec "$(lan_ns router)" sysctl -qw net.ipv4.ip_forward=1
  for i in $(seq "$count"); do lan_hosts2+=("g$i"); done
  for i in "${!lan_hosts2[@]}"; do
    host=${lan_hosts2[$i]}
    lan_add_namespace "$host"
    lan_host_files "$host"
    lan_plug "$host" "$lan_net2.$((i + 1))" br1
    ip -n "$(lan_ns "$host")" route add "$lan_net.0/24" via "$lan_router_address2"
  done
  for host in "${lan_hosts[@]}"; do
    ip -n "$(lan_ns "$host")" route add "$lan_net2.0/24" via "$lan_router_address"
  done
  [ -f "$lan_work/dns.pid" ] || return 0
  ip -n "$(lan_ns dns)" route add "$lan_net2.0/24" via "$lan_router_address"
  # The name server learns the new names: it reads its hosts file again.
  lan_dns_stop
  rm -f "$lan_work/dns.pid"
  lan_dns_start
}
