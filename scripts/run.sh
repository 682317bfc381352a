#!/usr/bin/env bash
# Installs what the build needs, builds the daemon and runs it.
#
#   ./scripts/run.sh [--no-sample] [daemon options]
#       Local run: starts the local backend with its dashboard on
#       http://127.0.0.1:8080/, the daemon pointed at it (socket, PID file and
#       database under var/ in this tree) and a short burst of sample traffic.
#       Ctrl-C stops both.
#   ./scripts/run.sh -server https://backend.example [daemon options]
#       Runs the daemon alone against that backend, as in production.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

sample=1
remote=0
args=()
for a in "$@"; do
  case "$a" in
    --no-sample) sample=0 ;;
    -server | --server | -server=* | --server=*) remote=1; args+=("$a") ;;
    *) args+=("$a") ;;
  esac
done

# OMBREXA_BUILD_DIR picks another build directory (default build/).
build="${OMBREXA_BUILD_DIR:-build}"
./scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)" --target ombrexa-daemon
daemon="$build/ombrexa-daemon"
[[ "$daemon" == /* ]] || daemon="./$daemon"

if ((remote)); then
  # The default stream socket lives in /var/run/ombrexa (systemd's RuntimeDirectory).
  mkdir -p /var/run/ombrexa 2>/dev/null || true
  exec "$daemon" "${args[@]}"
fi

# ---- local run -------------------------------------------------------------
port=8080
state="$root/var"
mkdir -p "$state"
[ -e "$state/.gitignore" ] || printf '# Runtime files of local runs.\n*\n' >"$state/.gitignore"
sock="$state/ombrexad.sock"
pidfile="$state/ombrexad.pid"

backend_pid=""
daemon_pid=""
sample_pid=""
stop() {
  trap - INT TERM EXIT
  # The daemon first: it sends a last report to the backend on its way out.
  [ -n "$sample_pid" ] && kill "$sample_pid" 2>/dev/null || true
  if [ -n "$daemon_pid" ]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  if [ -n "$backend_pid" ]; then
    kill -TERM "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
}
trap stop EXIT
trap 'exit 130' INT TERM

# In a session of its own, so that Ctrl-C reaches only this script and the
# backend stays up for the daemon's last report.
setsid python3 tools/local-backend/local_backend.py --listen "127.0.0.1:$port" \
  --db "$state/local-backend.sqlite3" &
backend_pid=$!

# Bounded wait for the dashboard to answer (the port may also be taken).
python3 - "$port" "$backend_pid" <<'EOF' || { echo "run.sh: the local backend did not start" >&2; exit 1; }
import os, sys, time, urllib.request
port, pid = sys.argv[1], int(sys.argv[2])
deadline = time.monotonic() + 15
while time.monotonic() < deadline:
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit(1)
    try:
        urllib.request.urlopen("http://127.0.0.1:%s/api/local/state" % port, timeout=1).read()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
EOF

start_daemon() {
  "$daemon" -server "http://127.0.0.1:$port" -address "$sock" -pidfile "$pidfile" \
    -env local "${args[@]}" &
  daemon_pid=$!
  # The socket appears once the daemon has its key-hash setting from the backend.
  for _ in $(seq 1 100); do
    # The UDP port is bound just after the socket opens: give it a moment, or
    # the sample's first datagrams could reach a port nobody listens on yet.
    [ -S "$sock" ] && { sleep 0.5; return 0; }
    kill -0 "$daemon_pid" 2>/dev/null || { echo "run.sh: the daemon stopped" >&2; exit 1; }
    sleep 0.1
  done
  echo "run.sh: the daemon did not open $sock within 10 s" >&2
  exit 1
}

send_sample() {
  python3 tools/send-sample/send_sample.py --socket "$sock" --backend "http://127.0.0.1:$port" "$@"
}

if ((sample)); then
  # The daemon reports right after its first request, then 10 to 59 s after
  # start and every interval after that. So that the sample is on the dashboard
  # at once, a first run of the daemon takes a burst and stops: its last report
  # carries the burst. The daemon then starts again for good.
  echo "run.sh: sending sample traffic through a first, short run of the daemon"
  start_daemon
  send_sample --rounds 2 --gap 0.5 || true
  kill -TERM "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" || true
  daemon_pid=""
  echo "run.sh: sample sent; starting the daemon again"
fi
start_daemon
if ((sample)); then
  # A slower trickle for the running daemon, so that the charts move.
  send_sample --rounds 8 --gap 5 >/dev/null &
  sample_pid=$!
fi

cat <<EOF

  Dashboard:  http://127.0.0.1:$port/
  Daemon:     UDP 127.0.0.1:8135, socket $sock
  Data:       $state/local-backend.sqlite3
  Ctrl-C stops the daemon (after a last report) and the backend.

EOF

# Runs until the daemon ends or Ctrl-C.
wait "$daemon_pid" || true
daemon_pid=""
