#!/usr/bin/env bash
# The service as its systemd unit sees it: the installed unit passes
# systemd-analyze verify (known keys, a binary at ExecStart, dependencies
# that exist); the process tells the manager when it serves and keeps its
# watchdog fed (the notification protocol, received here on a socket of our
# own); the command line takes only --version. Without systemd the test
# exits 77, which ctest reports as skipped.
command -v systemd-analyze >/dev/null && [[ -d /lib/systemd/system ]] || {
  echo "SKIP - systemd is not installed: the unit is not verified"
  exit 77
}
source "$(dirname "$0")/lib.sh" "$@"

# The installed layout, beside the host's own units so that the targets the
# unit names resolve.
ROOT=$OUT/root
DESTDIR=$ROOT cmake --install "$BUILD" --prefix /usr >"$OUT/install.log" 2>&1 || cat "$OUT/install.log"
cp -a /lib/systemd/system/. "$ROOT/usr/lib/systemd/system/"
unit=$ROOT/usr/lib/systemd/system/pelix-webframework.service
# The manual page it names is installed under ROOT, where man does not look
# (the layout check finds it).
report=$(systemd-analyze verify --man=no --root="$ROOT" "$unit" 2>&1)
rc=$?
check "systemd-analyze verify: no finding" "$rc $report" "0 "

# The command line: --version alone, or a one-line usage and status 2
# without starting anything.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
out=$("$SERVICE" --version 2>"$OUT/args.err")
check "--version: the version, status 0" "$? $out $(cat "$OUT/args.err")" "0 pelix-webframework $version "
while read -r args; do
  out=$(timeout 5 "$SERVICE" $args 2>"$OUT/args.err")
  check "arguments [$args]: usage, status 2" "$? [$out] $(cat "$OUT/args.err")" \
    "2 [] usage: pelix-webframework [--version]"
done <<'EOF'
--help
-V
--version extra
--versions
run
EOF

# The manager's side of the notification protocol: a datagram socket that
# prints what it receives, one message after another.
NOTIFY=$OUT/notify.sock
listen_notify() {
  rm -f "$NOTIFY" "$OUT/notify.log"
  socat -u UNIX-RECV:"$NOTIFY" OPEN:"$OUT/notify.log",creat,append &
  PIDS+=($!)
  wait_until "[[ -S $NOTIFY ]]"
}
said() { grep -o "$1" "$OUT/notify.log" 2>/dev/null | wc -l; }
stop_service() { kill "$SERVICE_PID"; wait "$SERVICE_PID" 2>/dev/null; }
start_router_sim

# No watchdog asked for: readiness once, no keep-alives.
listen_notify
start_service NOTIFY_SOCKET="$NOTIFY"
wait_until '(($(said READY=1) > 0))'
check "ready once the local listener accepts" "$(said READY=1) $(http http://127.0.0.1:58888/)" "1 200"
sleep 0.5
check "  ... no keep-alives without a watchdog" "$(said WATCHDOG=1)" 0
stop_service

# A watchdog of 200 ms: keep-alives every 100 ms or so while the process
# runs, none while it is stopped.
listen_notify
start_service NOTIFY_SOCKET="$NOTIFY" WATCHDOG_USEC=200000
if wait_until '(($(said WATCHDOG=1) >= 5))' 5; then ok "keep-alives while serving"; else bad "keep-alives while serving" "$(said WATCHDOG=1) in 5 s"; fi
kill -STOP "$SERVICE_PID"
sleep 0.2  # a keep-alive under way may still arrive
before=$(said WATCHDOG=1)
sleep 0.5
check "  ... none while the process is stopped" "$(said WATCHDOG=1)" "$before"
kill -CONT "$SERVICE_PID"
if wait_until "((\$(said WATCHDOG=1) >= before + 3))" 5; then ok "  ... again once it runs"; else bad "  ... again once it runs"; fi
stop_service

# A process that cannot listen never says it is ready, so the manager
# fails the start.
listen_notify
socat TCP-LISTEN:58888,bind=127.0.0.1,reuseaddr,fork /dev/null &
PIDS+=($!)
wait_port 127.0.0.1 58888
NOTIFY_SOCKET=$NOTIFY WATCHDOG_USEC=200000 timeout 10 "$SERVICE" >"$OUT/stdout" 2>"$OUT/stderr"
check "local address taken: status 2, never ready" "$? $(said READY=1)" "2 0"

finish
