#!/usr/bin/env bash
# Host integration against the real binary: device name with its allow-list,
# firmware comparison, and the host-name monitor pushing combined names.
source "$(dirname "$0")/lib.sh" "$@"

start_router_sim
start_service
L=http://127.0.0.1:58888
CONF=/etc/config/sysbase.conf

check "device name from loopback" "$(http $L/pelix/api/v1/hbx/device_name; body)" \
  '200{"error_code":0,"error_message":"","result":"NAS-01"}'
check "device name for a forwarded caller is refused" \
  "$(http -H 'X-Forwarded-For: 10.0.0.5' $L/pelix/api/v1/hbx/device_name; body)" '403{"message":"Permission denied","status":403}'
check "device name on the link from the router" \
  "$(http --interface 198.18.1.1 http://198.18.1.10:58889/pelix/api/v1/hbx/device_name; body)" \
  '200{"error_code":0,"error_message":"","result":"NAS-01"}'

check "firmware: same" "$(http $L/pelix/api/v1/hbx/firmware_version; body)" \
  '200{"error_code":0,"error_message":"","result":{"new_version_device":"same","hubapp_version":"1.2.3","gatex_version":"1.2.3"}}'
sim POST /__sim/state '{"fwVersion":"1.3.0"}' >/dev/null
check_has "firmware: router newer" "$(http $L/pelix/api/v1/hbx/firmware_version; body)" '"new_version_device":"gatex"'
sim POST /__sim/state '{"fwVersion":"1.3"}' >/dev/null
check "firmware: different lengths" "$(http $L/pelix/api/v1/hbx/firmware_version; body)" \
  '200{"error_code":10062,"error_message":"HUBAPP GATEX version length is not the same"}'
sim_script '{"method":"GET","path":"/pelix/api/v1/firmware","status":503,"body":"busy","times":1}'
check "firmware: router busy" "$(http $L/pelix/api/v1/hbx/firmware_version; body)" \
  '200{"error_code":10060,"error_message":"getGatexFwVersion: Failed to get version of gatex busy"}'

# The monitor: the router calls itself NAS01Mesh and knows the host as Lab-NAS.
sim POST /__sim/state '{"deviceName":"NAS01Mesh","hbxHostname":"Lab-NAS"}' >/dev/null
patches() { sim_requests | grep -o '"method":"PATCH","target":"/pelix/api/v1/system/device_name"' | wc -l; }
set_name() { sed "s/^Server Name = .*/Server Name = $1/" $CONF; }

sim_clear
set_name NAS-01 >"$OUT/same.conf"; cat "$OUT/same.conf" >$CONF   # written in place, name unchanged
# A push for it would show in the next step's count: no sim_clear between.
wait_until 'grep -qF "hostnameMonitor: Write : /etc/config/sysbase.conf" "$OUT/stderr"' 5
check_has "unchanged write is seen" "$(cat "$OUT/stderr")" 'msg="hostnameMonitor: Write : /etc/config/sysbase.conf"'
check "  and pushes nothing" "$(patches)" "0"

set_name Lab-NAS >"$OUT/new.conf"; cat "$OUT/new.conf" >$CONF   # rename by writing in place
wait_until '[[ $(patches) -ge 1 ]]' 10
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
