#!/usr/bin/env bash
# The installed systemd unit passes systemd-analyze verify: known keys, a
# binary at ExecStart, dependencies that exist. Without systemd the test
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
report=$(systemd-analyze verify --root="$ROOT" "$unit" 2>&1)
rc=$?
check "systemd-analyze verify: no finding" "$rc $report" "0 "

finish
