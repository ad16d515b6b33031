#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed unit of kxmailslotd is valid (systemd-analyze verify) and
# hardened to an exposure of at most 3.0 (systemd-analyze security, offline);
# the sysctl drop-in beside it allows the receive buffer the service asks for.
set -euo pipefail
build=$1
limit=3.0
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed: skipped"; exit 77; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
# Only the parts the unit needs, each by its component: a whole install would
# write the build tree's install_manifest.txt, which Install.* writes too.
for component in service runtime documentation; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
unit=$prefix/lib/systemd/system/kxmailslotd.service
[ -e "$unit" ] || { echo "no unit installed"; exit 1; }
grep -qE "^ExecStart=$prefix/sbin/kxmailslotd( |\$)" "$unit" || { echo "ExecStart does not name the install"; exit 1; }
grep -qx "Type=notify" "$unit" || { echo "the unit is not Type=notify"; exit 1; }
# The unit runs without CAP_NET_ADMIN: the sysctl drop-in installed with it
# must let an unprivileged socket have the receive buffer the service asks for.
dropin=$prefix/lib/sysctl.d/50-kxmailslotd.conf
[ -e "$dropin" ] || { echo "no sysctl drop-in installed"; exit 1; }
! grep -q '^AmbientCapabilities=.' "$unit" || { echo "the unit grants capabilities"; exit 1; }
asked=$("$prefix/sbin/kxmailslotd" --help | sed -n 's/.*default \([0-9]*\)M,.*/\1/p')
[ -n "$asked" ] || { echo "kxmailslotd --help names no default receive buffer"; exit 1; }
allowed=$(sed -n 's/^net\.core\.rmem_max *= *\([0-9]*\)$/\1/p' "$dropin")
[ "${allowed:-0}" -ge $((asked * 1024 * 1024)) ] ||
  { echo "the drop-in allows ${allowed:-nothing}, the service asks for ${asked} MiB"; exit 1; }

cd "$(dirname "$unit")"
# Documentation= names the man page, which is installed with the unit.
MANPATH=$prefix/share/man systemd-analyze verify --man="$([ -e "$prefix/share/man/man8/kxmailslotd.8" ] && echo yes || echo no)" \
  kxmailslotd.service || { echo "systemd-analyze verify refused the unit"; exit 1; }
report=$(systemd-analyze security --offline=yes --no-pager kxmailslotd.service 2>&1) ||
  { echo "$report"; exit 1; }
level=$(printf '%s\n' "$report" | sed -n 's/.*Overall exposure level for kxmailslotd.service: \([0-9.]*\).*/\1/p')
[ -n "$level" ] || { echo "$report"; echo "no exposure level found"; exit 1; }
if awk -v level="$level" -v limit="$limit" 'BEGIN { exit !(level > limit) }'; then
  printf '%s\n' "$report" | grep '✗'
  echo "exposure $level is above $limit"
  exit 1
fi
echo "the unit verifies; exposure $level (at most $limit)"
