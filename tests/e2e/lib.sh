# Shared by the end-to-end tests: re-runs the test inside the sandbox, starts
# the simulators and the service there, and counts checks.
# Usage at the top of a test:  source "$(dirname "$0")/lib.sh" "$@"

set -uo pipefail
E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$E2E_DIR/../.." && pwd)
SERVICE=$(realpath "$1")
BUILD=$(realpath "$2")

# Everything below talks to the router's and the host's addresses: it runs
# only inside the sandbox.
if ! "$REPO/scripts/sandbox" --check; then
  exec "$REPO/scripts/sandbox" --bin "$BUILD" --root "$E2E_DIR/fixture" -- bash "$0" "$@"
fi

OUT=$(mktemp -d /tmp/pelix-e2e.XXXXXX)
PIDS=()
PASS=0
FAIL=0
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; }
trap cleanup EXIT

# wait_until CONDITION [SECONDS]: returns as soon as CONDITION (shell text,
# evaluated) holds; fails after SECONDS (whole seconds, default 5). Checks wait
# for the event they look for, never for a guessed time.
wait_until() {
  local deadline=$(($(date +%s%N) + ${2:-5} * 1000000000))
  until eval "$1"; do
    (($(date +%s%N) < deadline)) || return 1
    sleep 0.05
  done
}

# The access log line goes out after the answer: mark before a request, then
# settled waits until its line (and so every earlier log line) is written.
mark() { MARK=$(wc -l <"$OUT/stdout"); }
settled() { wait_until '(($(wc -l <"$OUT/stdout") > MARK))' "${1:-5}" || echo "no access line after the mark" >&2; }

wait_port() {  # host port
  wait_until "(exec 3<>/dev/tcp/$1/$2) 2>/dev/null" 5 && return 0
  echo "port $1:$2 never opened" >&2
  return 1
}

start_router_sim() {
  "$BUILD/sim/router/router-sim" --listen 198.18.1.1:58080 >"$OUT/router.out" 2>&1 &
  PIDS+=($!)
  wait_port 198.18.1.1 58080
}

start_cgi_sim() {
  "$BUILD/sim/host/login-cgi-sim" --http 127.0.0.1:8080 --https 127.0.0.1:8443 --make-cert "$OUT/cert" \
    --accounts /etc/config/accounts --record "$OUT/cgi.jsonl" >"$OUT/cgi.out" 2>&1 &
  PIDS+=($!)
  wait_port 127.0.0.1 8080
}

start_service() {  # extra env assignments may be given
  # The sandbox has no route out: a proxy from the outer environment would only get in the way.
  env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY "$@" "$SERVICE" >"$OUT/stdout" 2>"$OUT/stderr" &
  SERVICE_PID=$!
  PIDS+=($SERVICE_PID)
  wait_port 127.0.0.1 58888
}

ok() { PASS=$((PASS + 1)); echo "ok   - $1"; }
bad() { FAIL=$((FAIL + 1)); echo "FAIL - $1"; [[ -n ${2:-} ]] && echo "       $2"; }

# check NAME ACTUAL EXPECTED
check() { if [[ "$2" == "$3" ]]; then ok "$1"; else bad "$1" "got [$2] want [$3]"; fi; }
# check_has NAME HAYSTACK NEEDLE
check_has() { if [[ "$2" == *"$3"* ]]; then ok "$1"; else bad "$1" "[$3] not in [${2:0:400}]"; fi; }
# check_re NAME ACTUAL REGEX: ACTUAL matches the extended regular expression.
check_re() { if [[ "$2" =~ $3 ]]; then ok "$1"; else bad "$1" "[$2] does not match [$3]"; fi; }
check_not() { if [[ "$2" != *"$3"* ]]; then ok "$1"; else bad "$1" "[$3] unexpectedly in output"; fi; }

# http ARGS... : prints status, headers and body of one curl call into $OUT/last.*
http() {
  curl -sS -o "$OUT/last.body" -D "$OUT/last.head" -w '%{http_code}' --max-time 20 "$@" 2>"$OUT/last.err"
}
body() { cat "$OUT/last.body"; }
header() { grep -i "^$1:" "$OUT/last.head" | head -1 | cut -d: -f2- | sed 's/^ //; s/\r$//'; }

finish() {
  echo "$PASS passed, $FAIL failed"
  ((FAIL == 0))
  exit $?
}

# Router simulator control.
sim() {  # METHOD PATH [JSON]
  if [[ -n ${3:-} ]]; then
    curl -sS -X "$1" -H 'Content-Type: application/json' --data-binary "$3" "http://198.18.1.1:58080$2"
  else
    curl -sS -X "$1" "http://198.18.1.1:58080$2"
  fi
}
sim_script() { sim POST /__sim/script "$1" >/dev/null; }
sim_requests() { sim GET /__sim/requests; }
sim_clear() { sim DELETE /__sim/requests >/dev/null; }

# Signs in with the sample account and prints the token.
sign_in() {  # [user] [password]
  curl -sS -H 'Content-Type: application/json' \
    --data-binary "{\"username\":\"${1:-admin}\",\"password\":\"${2:-secret-pw}\"}" \
    http://127.0.0.1:58888/pelix/api/v1/login | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p'
}
