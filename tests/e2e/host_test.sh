#!/usr/bin/env bash
# Host integration against the real binary: device name with its allow-list,
# firmware comparison, and the host-name monitor pushing combined names.
source "$(dirname "$0")/lib.sh" "$@"

start_router_sim
start_cgi_sim
start_service
L=http://127.0.0.1:58888
CONF=/etc/config/sysbase.conf

# The host's reader behind a wrapper that can make single runs hang or flood:
# each token file is taken by one run only.
mv /usr/sbin/getcfg /usr/sbin/getcfg.real
cat >/usr/sbin/getcfg <<WRAPPER
#!/bin/bash
for t in $OUT/hang.*; do
  if [[ -e \$t ]] && rm "\$t" 2>/dev/null; then sleep 8; break; fi
done
if rm $OUT/flood 2>/dev/null; then head -c 52428800 /dev/zero; exit 0; fi
exec /usr/sbin/getcfg.real "\$@"
WRAPPER
chmod 0755 /usr/sbin/getcfg

# hang_lookups N: N device-name calls whose host-name lookups hang for 8 s
# (more of them than the service has threads); returns once all have begun.
HUNG=()
hang_lookups() {
  local i
  HUNG=()
  for ((i = 0; i < $1; i++)); do touch "$OUT/hang.$i"; done
  for ((i = 0; i < $1; i++)); do
    curl -sS -o "$OUT/hung.$i" -w '%{http_code}' --max-time 30 $L/pelix/api/v1/hbx/device_name >"$OUT/hung.$i.status" &
    HUNG+=($!)
  done
  wait_until '! compgen -G "$OUT/hang.*" >/dev/null' 3
  check "$1 hung lookups all run at once" "$(compgen -G "$OUT/hang.*" | wc -l)" "0"
}
# hung_answers NAME HOSTNAME: the hung calls still answer, late, with the
# host name of that time.
hung_answers() {
  local i ok=0
  for i in "${!HUNG[@]}"; do
    wait "${HUNG[$i]}"
    [[ "$(cat "$OUT/hung.$i.status" "$OUT/hung.$i")" == "200{\"error_code\":0,\"error_message\":\"\",\"result\":\"$2\"}" ]] &&
      ok=$((ok + 1))
  done
  check "$1: the hung calls answer too" "$ok" "${#HUNG[@]}"
}
# start_timed NAME COMMAND...: runs COMMAND in the background, keeping its
# output and how long it took; timed NAME LIMIT then checks it ended in time.
TIMED=()
start_timed() {
  local name=$1
  shift
  (
    start=$(date +%s%N)
    "$@" >"$OUT/timed.$name" 2>&1
    echo $((($(date +%s%N) - start) / 1000000)) >"$OUT/timed.$name.ms"
  ) &
  TIMED+=($!)
}
timed() {
  local ms
  ms=$(cat "$OUT/timed.$1.ms")
  check "$1 within $2 s (took $ms ms)" "$((ms < $2 * 1000 ? 1 : 0))" 1
}

# Five host-name lookups hang: nobody else waits for them.
sim POST /__sim/state '{"fwVersion":"1.2.3"}' >/dev/null
hang_lookups 5
TIMED=()
start_timed "device name while lookups hang" curl -sS --max-time 20 $L/pelix/api/v1/hbx/device_name
start_timed "firmware while lookups hang" curl -sS --max-time 20 $L/pelix/api/v1/hbx/firmware_version
start_timed "sign-in while lookups hang" sign_in
wait "${TIMED[@]}"
timed "device name while lookups hang" 2
check "  answers the name" "$(cat "$OUT/timed.device name while lookups hang")" \
  '{"error_code":0,"error_message":"","result":"NAS-01"}'
timed "firmware while lookups hang" 2
check_has "  answers the comparison" "$(cat "$OUT/timed.firmware while lookups hang")" '"new_version_device":"same"'
timed "sign-in while lookups hang" 2
check "  signs in" "$(grep -c . "$OUT/timed.sign-in while lookups hang")" "1"
hung_answers "lookups hung for 8 s" NAS-01

# A reader that prints 50 MiB: the call fails, and the service keeps at most
# 1 MiB of it.
hwm() { awk '/^VmHWM:/ { print $2 }' /proc/$SERVICE_PID/status; }
before=$(hwm)
touch "$OUT/flood"
check "50 MiB from the reader: the lookup fails" "$(http $L/pelix/api/v1/hbx/device_name; body | head -c 200)" \
  '200{"error_code":10000,"error_message":"Please contact support team, get hostname fail"}'
check_has "  as a failed command" "$(cat "$OUT/stderr")" \
  'cmd.Run() failed with output limit of 1 MiB exceeded (signal: killed)'
grown=$(($(hwm) - before))
check "  peak memory grew by less than 16 MiB (grew $grown KiB)" "$((grown < 16384 ? 1 : 0))" 1

# The monitor: the router calls itself NAS01Mesh and knows the host as Lab-NAS.
sim POST /__sim/state '{"deviceName":"NAS01Mesh","hbxHostname":"Lab-NAS"}' >/dev/null
patches() { sim_requests | grep -o '"method":"PATCH","target":"/pelix/api/v1/system/device_name"' | wc -l; }
set_name() { sed "s/^Server Name = .*/Server Name = $1/" $CONF; }

sim_clear
# Written in place by one write, name unchanged. One write makes one event
# (a truncating redirection makes two): its lookup must be over before the
# next step makes lookups hang, or the monitor's own would take a hang.
seen=$(wc -l <"$OUT/stderr")
looked_up() {
  tail -n +$((seen + 1)) "$OUT/stderr" | grep -A5 -F 'hostnameMonitor: Write : /etc/config/sysbase.conf' |
    grep -qF 'msg="NAS-01\n"'
}
set_name NAS-01 >"$OUT/same.conf"; cat "$OUT/same.conf" 1<>$CONF
# A push for it would show in the next step's count: no sim_clear between.
wait_until looked_up 5
check_has "unchanged write is seen" "$(cat "$OUT/stderr")" 'msg="hostnameMonitor: Write : /etc/config/sysbase.conf"'
check "  and pushes nothing" "$(patches)" "0"

# While device-name lookups hang, the monitor's own lookup is not held up.
hang_lookups 5
set_name Lab-NAS >"$OUT/new.conf"; cat "$OUT/new.conf" >$CONF   # rename by writing in place
wait_until '[[ $(patches) -ge 1 ]]' 3
check "rename while lookups hang: pushed within 3 s" "$(patches)" "1"
hung_answers "monitor" Lab-NAS
sleep 1  # a quiet second: no second PATCH may follow (an absence cannot be awaited)
check "rename in place: exactly one PATCH" "$(patches)" "1"
check_has "  with the combined name" "$(sim_requests)" '"body":"{\"name\":\"LabNASMesh\"}"'
check "  the router took it" "$(sim GET /__sim/state | grep -o '"deviceName":"[^"]*"')" '"deviceName":"LabNASMesh"'

sim_clear
sim POST /__sim/state '{"deviceName":"LabNASMesh","hbxHostname":"Lab-NAS2"}' >/dev/null
set_name Lab-NAS2 >"$OUT/repl.conf"; mv "$OUT/repl.conf" $CONF   # replace by rename
wait_until '[[ $(patches) -ge 1 ]]' 15
sleep 1  # a quiet second, as above
check "replace by rename: exactly one PATCH" "$(patches)" "1"
check_has "  with the combined name" "$(sim_requests)" '"body":"{\"name\":\"LabNAS2Mesh\"}"'
check_has "  after the remove-or-rename notice" "$(cat "$OUT/stderr")" \
  'msg="hostnameMonitor: Remove or Rename case: hostname is changed : Lab-NAS2"'

# A combined name of 16 bytes ends the monitor; the listeners keep serving.
sim_clear
sim POST /__sim/state '{"deviceName":"Mesh-Router-1","hbxHostname":"A-BC"}' >/dev/null
set_name A-BC >"$OUT/long.conf"; cat "$OUT/long.conf" >$CONF
wait_until 'grep -q "Exceed length 15" "$OUT/stderr"' 10
check_has "16 bytes: not pushed" "$(cat "$OUT/stderr")" 'level=error msg="hostnameMonitor: Exceed length 15"'
check "  no PATCH" "$(patches)" "0"
set_name Other >"$OUT/later.conf"; cat "$OUT/later.conf" >$CONF
sleep 1.5  # a quiet period: the ended monitor must not react (an absence cannot be awaited)
check "  a later rename is not seen" "$(patches)" "0"
check "  listeners still serve" "$(http $L/pelix/api/v1/hbx/device_name; body)" \
  '200{"error_code":0,"error_message":"","result":"Other"}'

rm -f /usr/sbin/getcfg
check "no getcfg: device name unavailable" "$(http $L/pelix/api/v1/hbx/device_name; body)" \
  '200{"error_code":10000,"error_message":"Please contact support team, get hostname fail"}'

finish
