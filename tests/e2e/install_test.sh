#!/usr/bin/env bash
# Shipping: the install layout under two prefixes, the unit's supervision
# settings, the Debian package built from the same tree, its maintainer
# scripts, and the installed binary serving with its installed environment
# file.
source "$(dirname "$0")/lib.sh" "$@"

UNIT=pelix-webframework.service
ENV_FILE=/etc/pelix/pelix.env
SALT_FILE=/etc/pelix/key-salt.env

# "path mode" per installed file, sorted, modes as ls shows them.
layout() { (cd "$1" && find . -mindepth 1 ! -type d -printf '%P %M\n' | sort); }
unit_value() { sed -n "s/^$2=//p" "$1"; }

# Install into a temporary root under each prefix: exactly these files, and
# the unit names the binary where that prefix puts it.
while read -r prefix bindir unitdir; do
  root=$OUT/root$(tr / _ <<<"$prefix")
  if ! DESTDIR=$root cmake --install "$BUILD" --prefix "$prefix" >"$OUT/install.log" 2>&1; then
    bad "install under $prefix" "$(tail -5 "$OUT/install.log")"
    continue
  fi
  share=${prefix#/}/share
  check "layout under $prefix" "$(layout "$root")" "${ENV_FILE#/} -rw-------
${bindir#/}/pelix-webframework -rwxr-xr-x
${unitdir#/}/$UNIT -rw-r--r--
$share/doc/pelix-webframework/changelog.gz -rw-r--r--
$share/doc/pelix-webframework/copyright -rw-r--r--
$share/man/man8/pelix-webframework.8.gz -rw-r--r--"
  unit=$root$unitdir/$UNIT
  check "unit starts the installed binary ($prefix)" "$(unit_value "$unit" ExecStart)" "$bindir/pelix-webframework"
  check "unit reads the made salt, then the installed environment file ($prefix)" \
    "$(unit_value "$unit" EnvironmentFile)" "-$SALT_FILE
$ENV_FILE"
done <<'EOF'
/usr /usr/bin /usr/lib/systemd/system
/opt/pelix /opt/pelix/bin /opt/pelix/lib/systemd/system
EOF
ROOT=$OUT/root_usr
unit=$ROOT/usr/lib/systemd/system/$UNIT

# Supervision: back 1 s after a failure, output to the journal, and a start
# limit that a crash loop at that pace can never reach (else systemd would
# give up on the job for good).
check "restart on failure after 1 s" \
  "$(unit_value "$unit" Restart) $(unit_value "$unit" RestartSec)" "on-failure 1s"
check "output and errors to the journal" \
  "$(unit_value "$unit" StandardOutput) $(unit_value "$unit" StandardError)" "journal journal"
interval=$(unit_value "$unit" StartLimitIntervalSec)
burst=$(unit_value "$unit" StartLimitBurst)
if [[ $interval =~ ^([0-9]+)s$ && $burst =~ ^[0-9]+$ ]] && ((burst > BASH_REMATCH[1] + 1)); then
  ok "start limit ($burst in $interval) above the restart pace"
else
  bad "start limit ($burst in $interval) above the restart pace"
fi
check "a read-only system still lets the job write its logs" \
  "$(unit_value "$unit" ProtectSystem) $(unit_value "$unit" LogsDirectory)" "strict pelix"
check "started once it says it serves, restarted when it stops saying it lives" \
  "$(unit_value "$unit" Type) $([[ $(unit_value "$unit" WatchdogSec) =~ ^[1-9][0-9]*s$ ]] && echo watchdog)" "notify watchdog"

# The package, built from the tree the tests already use.
deb=$("$REPO/scripts/package" "$BUILD" "$OUT/pkg" 2>"$OUT/package.err" | tail -1)
[[ -f $deb ]] || bad "scripts/package" "$(tail -5 "$OUT/package.err")"
check "scripts/package leaves one .deb" "$(ls "$OUT/pkg")" "$(basename "$deb")"
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg --print-architecture)
check "named by version and architecture" "$(basename "$deb")" "pelix-webframework_${version}_${arch}.deb"
check "package name and architecture" "$(dpkg-deb -f "$deb" Package Architecture)" "Package: pelix-webframework
Architecture: $arch"
# Files (not directories) and their modes are the install layout.
contents=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6, $1}' <<<"$contents" | sort)
check "files and modes are the install layout" "$files" "$(layout "$ROOT")"
check "everything owned by root" "$(awk '{print $2}' <<<"$contents" | sort -u)" "root/root"
check "nothing of the host's: /var, /etc/config" "$(awk '{print $6}' <<<"$contents" | grep -E '^\./(var|etc/config)(/|$)')" ""
check "the environment file is the one conffile" "$(dpkg-deb -I "$deb" conffiles)" "$ENV_FILE"
dpkg-deb -e "$deb" "$OUT/control"
for s in postinst prerm postrm; do
  if [[ -x $OUT/control/$s ]] && sh -n "$OUT/control/$s"; then ok "$s: executable shell"; else bad "$s: executable shell"; fi
done

# The maintainer scripts, run as dpkg runs them on one machine in turn. The
# systemd helpers are stand-ins that record their calls (the sandbox's /etc
# and /var are scratch layers, so the salt and the logs are too).
STUBS=$OUT/stubs
mkdir -p "$STUBS"
for c in deb-systemd-helper deb-systemd-invoke systemctl; do
  cat >"$STUBS/$c" <<EOF
#!/bin/sh
echo "$c \$*" >>"$OUT/calls"
# was-enabled: what the administrator last chose (0 enabled, 1 disabled).
[ "\$2" != was-enabled ] || exit \${WAS_ENABLED:-0}
EOF
  chmod +x "$STUBS/$c"
done
U=pelix-webframework.service
# Only where systemd runs do the scripts reload it and start or stop the unit.
[[ -d /run/systemd/system ]] && SYSTEMD=1 || SYSTEMD=
# gone, malformed, made (new), or kept (as the step before left it)
salt_state() {
  [[ -e $SALT_FILE ]] || { echo gone; return; }
  [[ $SALT =~ ^PELIX_KEY_SALT=[0-9a-f]{64}$ ]] || { echo "malformed [$SALT]"; return; }
  [[ $SALT == "$LAST_SALT" ]] && echo kept || echo made
}
salt_mode() { [[ -e $SALT_FILE ]] && stat -c '%a %U' "$SALT_FILE" || echo -; }
SALT=
rm -rf /etc/pelix /var/log/pelix
mkdir -p /etc/pelix /var/log/pelix
echo '{}' >/var/log/pelix/webframework.log
# script | arguments | administrator's choice (0 enabled) | salt | logs |
# helper calls | calls where systemd runs besides
while IFS='|' read -r script args was salt logs calls running; do
  : >"$OUT/calls"
  [[ $script == postinst ]] && mkdir -p /etc/pelix  # dpkg unpacked the environment file there
  WAS_ENABLED=$was PATH="$STUBS:$PATH" sh "$OUT/control/$script" $args >"$OUT/script.out" 2>&1
  check "$script $args: succeeds" "$? $(cat "$OUT/script.out")" "0 "
  want=$calls
  [[ -n $SYSTEMD && -n $running ]] && want="${want:+$want;}$running"
  LAST_SALT=$SALT
  SALT=$(grep -sv '^#' "$SALT_FILE")
  # Purge takes the salt's directory with it (dpkg removed the environment
  # file first).
  check "  ... salt $salt, logs $logs" \
    "$(salt_state) $(salt_mode) $([[ -d /etc/pelix ]] && echo directory || echo no-directory) $([[ -d /var/log/pelix ]] && echo kept || echo gone)" \
    "$salt $([[ $salt == gone ]] && echo "- no-directory" || echo "600 root directory") $logs"
  check "  ... helper calls" "$(paste -sd';' "$OUT/calls")" "${want//@/$U}"
done <<'EOF'
postinst|configure|0|made|kept|deb-systemd-helper unmask @;deb-systemd-helper --quiet was-enabled @;deb-systemd-helper enable @|systemctl --system daemon-reload;deb-systemd-invoke start @
postinst|configure 1.0.0|0|kept|kept|deb-systemd-helper unmask @;deb-systemd-helper --quiet was-enabled @;deb-systemd-helper enable @|systemctl --system daemon-reload;deb-systemd-invoke restart @
postinst|configure 1.0.0|1|kept|kept|deb-systemd-helper unmask @;deb-systemd-helper --quiet was-enabled @;deb-systemd-helper update-state @|systemctl --system daemon-reload;deb-systemd-invoke restart @
prerm|upgrade 1.0.0|0|kept|kept||
prerm|remove|0|kept|kept||deb-systemd-invoke stop @
postrm|remove|0|kept|kept||systemctl --system daemon-reload
postrm|purge|0|gone|gone|deb-systemd-helper purge @|
postinst|configure|0|made|gone|deb-systemd-helper unmask @;deb-systemd-helper --quiet was-enabled @;deb-systemd-helper enable @|systemctl --system daemon-reload;deb-systemd-invoke start @
EOF

# Depends: exactly the packages of the libraries the binary itself needs,
# found by path on merged and split /usr alike.
bin=$ROOT/usr/bin/pelix-webframework
resolved=$(ldd "$bin")
paths=()
for so in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  p=$(awk -v so="$so" '$1 == so {print $3}' <<<"$resolved")
  paths+=("$p" "${p#/usr}" "/usr$p")
done
needed=$(dpkg -S "${paths[@]}" 2>/dev/null | cut -d: -f1 | sort -u)
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | sort -u)
check "Depends from the linked libraries" "$depends" "$needed"
check_has "  ... among them TLS for the outbound client" "$depends" "libssl3"
# The outbound client is the frame's own: no general HTTP library comes along.
check_not "  ... and no libcurl" "$depends" "libcurl"
check_not "the binary loads no libcurl" "$resolved" "libcurl"

# The installed binary, run as its unit runs it: the environment file's
# assignments and nothing else of ours.
unset LOG_LEVEL PELIX_KEY_SALT
env_of() {  # the assignments systemd takes from an environment file
  grep -vE '^[[:space:]]*([#;]|$)' "$1"
}
SERVICE=$bin
start_router_sim
run_installed() {
  [[ -n ${SERVICE_PID:-} ]] && { kill "$SERVICE_PID"; wait "$SERVICE_PID" 2>/dev/null; }
  local assignments
  mapfile -t assignments < <(env_of "$ROOT$ENV_FILE")
  start_service "${assignments[@]}"
}

check "shipped environment file sets nothing" "$(env_of "$ROOT$ENV_FILE")" ""
run_installed
code=$(http http://127.0.0.1:58888/)
check "installed binary serves the web root" "$code" "200"
check_has "  ... its index" "$(body)" "Pelix test page"
check "  ... and guards the relay" "$(http http://127.0.0.1:58888/pelix/api/v1/clients; body)" \
  '200{"error_code":10032,"error_message":"Token is invalid"}'
check_has "start-up line shows the package's version" "$(cat "$OUT/stdout")" \
  "[PELIX-debug] Pelix Webframework version $version"
check_has "unset salt is reported" "$(cat "$OUT/stderr")" "Token key salt is not configured"

# The commented lines are the real names: uncommented, they take effect.
while IFS='|' read -r name value gone still; do
  sed -i -E "s|^#($name)=.*|\\1=$value|" "$ROOT$ENV_FILE"
  run_installed
  check "serves with $name=$value" "$(http http://127.0.0.1:58888/)" "200"
  check_not "  ... [$gone] not logged" "$(cat "$OUT/stderr")" "$gone"
  [[ -n $still ]] && check_has "  ... [$still] still logged" "$(cat "$OUT/stderr")" "$still"
done <<'EOF'
PELIX_KEY_SALT|install-test-salt|Token key salt is not configured|Start Pelix Webframework
LOG_LEVEL|error|Start Pelix Webframework|
EOF

finish
