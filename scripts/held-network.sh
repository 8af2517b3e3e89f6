#!/usr/bin/env bash
# Runs a command where the web application is out of reach but its navigation stays in flight:
# in the private mount and network namespace this script is started in (unshare -mn), dovra.app
# is 127.0.0.1 and a listener on 127.0.0.1:443 accepts every connection and never answers. Only
# loopback exists there; the listener ends with the command. Each connection it takes adds a line
# to COUNT_FILE, so callers can check that the program really waited on it.
#
#   unshare -mn scripts/held-network.sh COUNT_FILE COMMAND [ARGS...]
#
# Loopback also carries 127.0.0.2: the resolver gives IPv4 answers only when the machine has an
# IPv4 address other than 127.0.0.1, and without one every lookup of dovra.app would fail at once.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: unshare -mn $0 COUNT_FILE COMMAND [ARGS...]" >&2; exit 2; }
count=$1
shift

ip link set lo up
ip addr add 127.0.0.2/8 dev lo
hosts=$(mktemp)
printf '127.0.0.1 localhost\n127.0.0.1 dovra.app\n' > "$hosts"
mount --bind "$hosts" /etc/hosts
: > "$count"
python3 - "$count" <<'PY' &
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 443))
s.listen(64)
s.settimeout(1.0)
held = []
deadline = time.time() + 3600
while time.time() < deadline:
    try:
        held.append(s.accept()[0])
        with open(sys.argv[1], "a") as log:
            log.write("accepted\n")
    except socket.timeout:
        pass
PY
listener=$!
trap 'kill $listener 2>/dev/null || true; rm -f "$hosts"' EXIT
sleep 0.5
"$@"
