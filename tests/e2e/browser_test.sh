#!/usr/bin/env bash
# The sample UI (lab/www) in headless Chromium against the real service and
# the lab's settings: a refused sign-in, 2-step verification, the dashboard's
# panels, client pages, live status over the WebSocket, sign-out. Leaves a
# screenshot of the dashboard in BUILD/artifacts/dashboard.png.
BROWSER_DIR=$(cd "$(dirname "$0")/browser" && pwd)

# The browser driver comes from the npm registry, before the sandbox has cut
# the network off.
if ! "$BROWSER_DIR/../../../scripts/sandbox" --check && [[ ! -f $BROWSER_DIR/node_modules/playwright-core/package.json ]]; then
  if ! npm install --prefix "$BROWSER_DIR" --no-audit --no-fund --no-package-lock --loglevel=error >&2; then
    echo "FAIL - playwright-core installs from npm"
    echo "0 passed, 1 failed"
    exit 1
  fi
fi

source "$(dirname "$0")/lib.sh" "$@"

# The lab's host settings and accounts, and its UI as the web root.
cp -a "$REPO/lab/fixture/." /
find /var/www/pelix -mindepth 1 -delete
cp -a "$REPO/lab/www/." /var/www/pelix/

check "chromium is installed" "$([[ -x /usr/bin/chromium ]] && echo yes)" "yes"
start_router_sim
start_cgi_sim
start_service

ARTIFACTS="$BUILD/artifacts"
mkdir -p "$ARTIFACTS"
rm -f "$ARTIFACTS/dashboard.png"

# Each "ok"/"FAIL" line of the browser script counts as one check here.
while IFS= read -r line; do
  echo "$line" | tee -a "$OUT/browser.out"
  case $line in
    "ok   - "*) PASS=$((PASS + 1)) ;;
    "FAIL - "*) FAIL=$((FAIL + 1)) ;;
  esac
done < <(
  cd "$BROWSER_DIR" &&
    BASE_URL=http://127.0.0.1:58888/ SCREENSHOT="$ARTIFACTS/dashboard.png" PROFILE_DIR="$OUT/profile" \
      timeout -k 5 90 node ui_check.mjs 2>&1
  echo "browser script exit $?"
)

check "the browser script ran to the end" "$(tail -n 1 "$OUT/browser.out")" "browser script exit 0"
png=$(head -c 8 "$ARTIFACTS/dashboard.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')
check "the screenshot is a PNG" "$png" "89504e470d0a1a0a"

# What the browser did, as the service saw it.
wait_until 'grep -q msg=websocket "$OUT/stderr"' 5
check "the service survived the browser session" "$(kill -0 "$SERVICE_PID" 2>/dev/null && echo running)" "running"
check_has "the service relayed the live status socket" "$(cat "$OUT/stderr")" 'msg=websocket'
# Every token starts with the same header segment; the query token must be masked.
check_not "no token in the clear in any log" "$(cat "$OUT/stdout" "$OUT/stderr" /var/log/pelix/* 2>/dev/null)" \
  "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"

finish
