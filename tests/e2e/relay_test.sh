#!/usr/bin/env bash
# The relay against the router simulator: branches, answer shaping, headers,
# failures, large bodies, and the route table on both listeners.
source "$(dirname "$0")/lib.sh" "$@"

start_router_sim
start_cgi_sim
start_service
TOKEN=$(sign_in)
check "signed in for the guarded paths" "$([[ -n $TOKEN ]] && echo yes)" "yes"
AUTH=(-H "Authorization: Bearer $TOKEN")
L=http://127.0.0.1:58888

relay_headers() {
  echo "$(header Cache-Control)|$(header Access-Control-Allow-Origin)|$(header Access-Control-Allow-Headers)|$(header Access-Control-Allow-Methods)"
}
RELAY_HEADERS="no-store|*|*|GET, OPTIONS, POST, PUT, DELETE, UPDATE, PATCH"

code=$(http $L/pelix/api/v1/laninfo)
check "relay route needs no token" "$code" "200"
check_has "  backend body re-encoded" "$(body)" '"error_code":0,"error_message":"","result":{'
check "  relay headers" "$(relay_headers)" "$RELAY_HEADERS"
check "  JSON content type" "$(header Content-Type)" "application/json; charset=utf-8"

sim_clear
http $L/anything/api/v1/laninfo >/dev/null
check_has "any device segment reaches the backend as written" "$(sim_requests)" '"target":"/anything/api/v1/laninfo"'

check "unrouted path without a token is refused" "$(http $L/pelix/api/v1/clients; body)" \
  '200{"error_code":10032,"error_message":"Token is invalid"}'
code=$(http "${AUTH[@]}" "$L/pelix/api/v1/clients?page=2&limit=5")
check "paginated list" "$code $(body | grep -o '"limit":5,"page":2,"result":\[' )" '200 "limit":5,"page":2,"result":['

sim_script '{"method":"GET","path":"/pelix/api/v1/order","body":"{\"b\":1,\"a\":\"<x>\",\"B\":[1.0,0.0000001,1e21,123456.0,12345678901234567890]}"}'
check "keys sorted, HTML escapes, numbers" "$(http "${AUTH[@]}" $L/pelix/api/v1/order; body)" \
  '200{"B":[1,1e-7,1e+21,123456,12345678901234567000],"a":"\u003cx\u003e","b":1}'

sim_script '{"method":"GET","path":"/pelix/api/v1/html404","status":404,"headers":{"Content-Type":"text/html"},"body":"<html>nope</html>"}'
check "404 HTML: zero envelope" "$(http "${AUTH[@]}" $L/pelix/api/v1/html404; body)" '404{"error_code":0,"error_message":""}'
sim_script '{"method":"GET","path":"/pelix/api/v1/json404","status":404,"body":"{\"error_code\":404,\"x\":null}"}'
check "404 JSON: passed through" "$(http "${AUTH[@]}" $L/pelix/api/v1/json404; body)" '404{"error_code":404,"x":null}'
sim_script '{"method":"GET","path":"/pelix/api/v1/created","status":201,"body":"{\"id\":7}"}'
mark
check "201 passed through" "$(http "${AUTH[@]}" $L/pelix/api/v1/created; body)" '201{"id":7}'
settled
check_has "  logged as a failed call" "$(cat "$OUT/stderr")" 'level=error msg="Failed to Call PelixPro API"'
sim_script '{"method":"GET","path":"/pelix/api/v1/nocontent","status":204}'
check "204 without body" "$(http "${AUTH[@]}" $L/pelix/api/v1/nocontent; wc -c <"$OUT/last.body")" "2040"
sim_script '{"method":"GET","path":"/pelix/api/v1/empty","body":""}'
check "empty 200: zero envelope" "$(http "${AUTH[@]}" $L/pelix/api/v1/empty; body)" '200{"error_code":0,"error_message":""}'
sim_script '{"method":"GET","path":"/pelix/api/v1/clients?bad","body":"not json"}'
check "paginated, not JSON: zero paginated envelope" "$(http "${AUTH[@]}" "$L/pelix/api/v1/clients?bad"; body)" \
  '200{"error_code":0,"error_message":"","total":0,"page":0,"limit":0}'

# Export paths pass through raw.
code=$(http "${AUTH[@]}" $L/pelix/api/v1/eventlogs/export)
check "export passes bytes with Content-Disposition" "$code $(header Content-Disposition | cut -d';' -f1)" "200 attachment"
check "  no relay JSON type" "$([[ $(header Content-Type) != application/json* ]] && echo yes)" "yes"
sim_script '{"method":"GET","path":"/pelix/api/v1/x?to=/pelix/api/v1/system/backup","body":"raw <b>"}'
code=$(http "${AUTH[@]}" "$L/pelix/api/v1/x?to=/pelix/api/v1/system/backup")
check "backup named in a query counts as export" "$code $(body) [$(header Content-Disposition)]" "200 raw <b> []"
sim_script '{"method":"POST","path":"/pelix/api/v1/system/backup","body":"{\"ok\":true}"}'
check "POST to an export path answers JSON" "$(http "${AUTH[@]}" -X POST $L/pelix/api/v1/system/backup; body)" '200{"ok":true}'

# Machine information gains the package flag.
for c in '{"a":1}|{"a":1,"result":{"isHUBAPP":true}}' \
         '{"result":null}|{"result":{"isHUBAPP":true}}' \
         '{"result":{"x":1,"isHUBAPP":false}}|{"result":{"isHUBAPP":true,"x":1}}' \
         '{"result":[1]}|{"result":[1]}' \
         '5|{"result":{"isHUBAPP":true}}' \
         'oops|{"error_code":0,"error_message":""}'; do
  in=${c%%|*} want=${c#*|}
  sim_script "{\"method\":\"GET\",\"path\":\"/pelix/api/v2/system/machine_info\",\"times\":1,\"body\":$(printf '%s' "$in" | sed 's/\\/\\\\/g; s/"/\\"/g; s/^/"/; s/$/"/')}"
  check "machine_info $in" "$(http $L/pelix/api/v2/system/machine_info; body)" "200$want"
done
sim_script '{"method":"PATCH","path":"/pelix/api/v1/initial/machine_info","body":"{\"result\":{}}"}'
check "PATCH machine_info is not flagged" "$(http -X PATCH $L/pelix/api/v1/initial/machine_info; body)" '200{"result":{}}'

# Branches answered without the backend.
sim_clear
code=$(http -X OPTIONS "${AUTH[@]}" $L/pelix/api/v1/anything)
check "OPTIONS: 204 with the relay headers" "$code $(relay_headers)" "204 $RELAY_HEADERS"
check "HEAD: 500" "$(http -I "${AUTH[@]}" $L/pelix/api/v1/anything)" "500"
check "  nothing reached the backend" "$(sim_requests)" "[]"

# URLs holding "ws" go to the WebSocket bridge, even in the query (not in a
# secret's value, such as a token passed there).
for u in /pelix/api/v1/news "/pelix/api/v1/list?shows=1"; do
  code=$(http "${AUTH[@]}" "$L$u")
  check "plain GET of $u: handshake refused" "$code $(body | tr '\n' '|') $(header Sec-Websocket-Version)" "400 Bad Request| 13"
  check "  with the relay headers" "$(relay_headers)" "$RELAY_HEADERS"
done
check "  a refused handshake dials no backend" "$(sim_requests)" "[]"
WS=(-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==')
sim_script '{"prefix":"/pelix/api/v1/wsdown","status":403,"body":"no"}'
check "backend refusing the WebSocket: listener default" "$(http "${AUTH[@]}" "${WS[@]}" $L/pelix/api/v1/wsdown; body)" \
  "404404 page not found"
sim_script '{"prefix":"/pelix/api/v1/laninfo?ws","status":403,"body":"no"}'
check "  on a route: empty 200" "$(http "${WS[@]}" $L/pelix/api/v1/laninfo?ws; wc -c <"$OUT/last.body")" "2000"

# Transport failure: 500 null, no sooner than a second later.
sim_script '{"path":"/pelix/api/v1/drop","close":true}'
start=$(date +%s%N)
code=$(http "${AUTH[@]}" $L/pelix/api/v1/drop)
ms=$(( ($(date +%s%N) - start) / 1000000 ))
check "no answer: 500 null" "$code $(body)" "500 null"
check "  after the pause" "$((ms >= 1000))" "1"
mark
code=$(curl -sS -o "$OUT/last.body" -w '%{http_code}' -X PUT "${AUTH[@]}" --request-target "http://other/x" $L/)
check "absolute-form PUT cannot redirect the relay" "$code $(body)" "500 null"
settled
check_has "  logged as PUT error" "$(cat "$OUT/stderr")" 'msg="PUT error : '

# ZID sign-in becomes a backend sign-in.
sim_clear
http "${AUTH[@]}" -H 'Content-Type: application/json' --data-binary '{"USERNAME":"u1","password":"p1","Mobile":false}' \
  $L/pelix/api/v1/zid_login >/dev/null
check_has "ZID record in its order, Mobile true" "$(sim_requests)" \
  '"body":"{\"username\":\"u1\",\"password\":\"p1\",\"access_token\":\"\",\"gatex_token\":\"\",\"Mobile\":true,\"remember_me\":false,\"force\":false}"'
check_has "  sent to the backend sign-in" "$(sim_requests)" '"target":"/pelix/api/v1/login"'
check "ZID without user name: listener default" \
  "$(http "${AUTH[@]}" -H 'Content-Type: application/json' --data-binary '{"password":"p"}' $L/pelix/api/v1/zid_login; body)" \
  "404404 page not found"
sim_clear
http "${AUTH[@]}" -X POST "$L/pelix/api/v1/zid_login?x=1" >/dev/null
check_has "ZID path with a query is a plain relay" "$(sim_requests)" '"target":"/pelix/api/v1/zid_login?x=1"'

# The link listener.
code=$(http --interface 198.18.1.1 http://198.18.1.10:58889/pelix/api/v1/laninfo)
check "link: relay route from the router" "$code $(header Access-Control-Allow-Methods)" \
  "200 GET, OPTIONS, POST, PUT, DELETE, UPDATE, PATCH"
check "link: relay route from elsewhere" "$(http http://198.18.1.10:58889/pelix/api/v1/laninfo)" "403"

# Large bodies: a 50 MiB upload streams through chunked; memory stays flat.
sim_clear
head -c $((50 << 20)) /dev/urandom >"$OUT/big.bin"
want=$(sha256sum "$OUT/big.bin" | cut -d' ' -f1)
http "${AUTH[@]}" -X POST -H 'Content-Type: application/octet-stream' --data-binary @"$OUT/big.bin" $L/pelix/api/v1/upload >/dev/null
log=$(sim_requests)
check_has "50 MiB upload arrives whole" "$log" "\"bodySha256\":\"$want\""
check_has "  in chunked coding" "$log" '"chunked":true'
hwm=$(awk '/VmHWM/ {print $2}' /proc/$SERVICE_PID/status)
# AddressSanitizer keeps freed memory in quarantine and adds shadow memory:
# the bound holds for the plain build only.
if [[ -z ${ASAN_OPTIONS:-} ]]; then
  check "  peak memory stays under 40 MiB (${hwm} kB)" "$((hwm < 40960))" "1"
fi
rm -f "$OUT/big.bin"

sim_script '{"method":"GET","path":"/pelix/api/v1/system/backup","bodySize":209715200,"body":"0123456789abcdef","headers":{"Content-Disposition":"attachment; filename=backup.bin"}}'
sum=$(curl -sS "${AUTH[@]}" $L/pelix/api/v1/system/backup | sha256sum | cut -d' ' -f1)
want=$(yes 0123456789abcdef | tr -d '\n' | head -c 209715200 | sha256sum | cut -d' ' -f1)
check "200 MiB export passed byte for byte" "$sum" "$want"

# 5 MiB of JSON re-encoded: keys already sorted, so only the escapes change.
{
  printf '{"items":['
  for i in $(seq 1 140000); do printf '{"id":%d,"name":"<n%06d>","v":1.5},' "$i" "$i"; done
  printf '{"id":0}]}'
} >"$OUT/big.json"
{ printf '{"method":"GET","path":"/pelix/api/v1/bigjson","body":'; cat "$OUT/big.json"; printf '}'; } >"$OUT/big.script"
curl -sS -H 'Content-Type: application/json' --data-binary @"$OUT/big.script" http://198.18.1.1:58080/__sim/script >/dev/null
curl -sS "${AUTH[@]}" $L/pelix/api/v1/bigjson >"$OUT/big.out"
sed 's/</\\u003c/g; s/>/\\u003e/g' "$OUT/big.json" >"$OUT/big.want"
check "5 MiB JSON re-encoded exactly ($(wc -c <"$OUT/big.json") bytes)" "$(cmp -s "$OUT/big.out" "$OUT/big.want" && echo same)" "same"

finish
