#!/usr/bin/env bash
# The process on both listeners: start-up lines, dispatch and redirects,
# static files ahead of routes, log files, listener failures.
source "$(dirname "$0")/lib.sh" "$@"

start_router_sim
start_service

code=$(http http://127.0.0.1:58888/)
check "GET / serves the web root's index" "$code $(header Content-Type)" "200 text/html; charset=utf-8"
check_has "index body" "$(body)" "Pelix test page"
check "POST / serves the same file" "$(http -X POST http://127.0.0.1:58888/)" "200"

code=$(http http://127.0.0.1:58888/pelix/api/v1/laninfo/)
check "trailing slash on a GET route: 301" "$code $(header Location)" "301 /pelix/api/v1/laninfo"
check_has "301 body links the target" "$(body)" '<a href="/pelix/api/v1/laninfo">Moved Permanently</a>.'
code=$(http -X POST http://127.0.0.1:58888/pelix/api/v1/login/)
check "trailing slash on a POST route: 307" "$code $(header Location) $(wc -c <"$OUT/last.body")" "307 /pelix/api/v1/login 0"
check "single segment and slash: 301" "$(http http://127.0.0.1:58888/assets/?x=1) $(header Location)" "301 /assets?x=1"
check "// redirects to /" "$(http http://127.0.0.1:58888//) $(header Location)" "301 /"
check "X-Forwarded-Prefix goes in front" \
  "$(http -H 'X-Forwarded-Prefix: /ui' http://127.0.0.1:58888/a/) $(header Location)" "301 /ui//a"
check "a prefix cannot name another host" \
  "$(http -H 'X-Forwarded-Prefix: /' http://127.0.0.1:58888/a/) $(header Location)" "301 /a"
for t in '%5Cevil.example' '%3Fa=1' '%23frag'; do
  check "decoded $t stays in the path" "$(http --path-as-is "http://127.0.0.1:58888/$t/") $(header Location)" "301 /$t"
done
check "DELETE with a slash is not redirected (no DELETE routes)" \
  "$(http -X DELETE http://127.0.0.1:58888/pelix/api/v1/laninfo/)" "200"
check_has "  ... and meets the token check or the relay" "$(body)" "error_code"

mark
check "case matters after the first segment" "$(http http://127.0.0.1:58888/pelix/API/v1/laninfo; body)" \
  '200{"error_code":10032,"error_message":"Token is invalid"}'

# Redirects write neither access log nor request log lines.
settled
check_not "no access line for a redirect" "$(cat "$OUT/stdout")" 'GET      "/pelix/api/v1/laninfo/"'
check_has "access line for GET /" "$(cat "$OUT/stdout")" '| GET      "/"'
check_has "debug route line" "$(cat "$OUT/stdout")" "[PELIX-debug] GET    /:device/api/v1/laninfo"
check_has "start line" "$(cat "$OUT/stderr")" 'msg="Start Pelix Webframework"'

# The request log: text line on standard error, JSON line in the file.
mark
http "http://127.0.0.1:58888/?token=abc&x=1" >/dev/null
settled
# The text line: its fields in order, one space apart, then each value.
line=$(grep 'request_uri="/?token=\*&x=1"' "$OUT/stderr" | head -1)
read -ra pairs <<<"$line"
check "request log text: fields in order" "${pairs[*]%%=*}" \
  "time level latency_time request_client_ip request_method request_post_data request_proto request_referer request_uri response_status_code"
check "request log text: one space between fields, none around" "$line" "${pairs[*]}"
declare -A text=()
for p in "${pairs[@]}"; do text[${p%%=*}]=${p#*=}; done
check_re "request log text: time, quoted, with its zone" "${text[time]-}" '^"[0-9T:+-]+(Z|[+-][0-9]{2}:[0-9]{2})"$'
check "request log text: level" "${text[level]-}" "info"
check_re "request log text: latency is a duration" "${text[latency_time]-}" '^[^ ]+$'
check "request log text: client address" "${text[request_client_ip]-}" "127.0.0.1"
check "request log text: method" "${text[request_method]-}" "GET"
check "request log text: no post data for a GET" "${text[request_post_data]-x}" ""
check "request log text: protocol" "${text[request_proto]-}" "HTTP/1.1"
check "request log text: no referer" "${text[request_referer]-x}" ""
check "request log text: URI quoted, token masked" "${text[request_uri]-}" '"/?token=*&x=1"'
check "request log text: status" "${text[response_status_code]-}" "200"
today=$(date +%Y%m%d)
logfile=/var/log/pelix/webframework.log.${today}0000
check "log file of the day" "$(test -f "$logfile" && echo yes)" "yes"
check "link points to it" "$(readlink /var/log/pelix/webframework.log)" "$logfile"
check "file mode" "$(stat -c %a "$logfile") $(stat -c %a /var/log/pelix)" "644 755"
# The JSON line: its members in order, then each value as written.
jline=$(grep -F '"request_uri":"/?token=*\u0026x=1"' "$logfile" | head -1)
check_re "request log JSON: one object" "$jline" '^\{.*\}$'
IFS=, read -ra members <<<"${jline:1:${#jline}-2}"
check "request log JSON: members one comma apart" "$jline" "{$(IFS=,; echo "${members[*]}")}"
names=()
declare -A json=()
for m in "${members[@]}"; do
  n=${m%%:*}
  names+=("$n")
  json[$n]=${m#*:}
done
check "request log JSON: members in order" "${names[*]}" \
  '"latency_time" "level" "msg" "request_client_ip" "request_method" "request_post_data" "request_proto" "request_referer" "request_uri" "response_status_code" "time"'
check_re "request log JSON: latency in nanoseconds" "${json['"latency_time"']-}" '^[0-9]+$'
check "request log JSON: level" "${json['"level"']-}" '"info"'
check "request log JSON: empty message" "${json['"msg"']-}" '""'
check "request log JSON: client address" "${json['"request_client_ip"']-}" '"127.0.0.1"'
check "request log JSON: method" "${json['"request_method"']-}" '"GET"'
check "request log JSON: no post data" "${json['"request_post_data"']-}" '""'
check "request log JSON: protocol" "${json['"request_proto"']-}" '"HTTP/1.1"'
check "request log JSON: no referer" "${json['"request_referer"']-}" '""'
check "request log JSON: URI with the token masked and & escaped" "${json['"request_uri"']-}" '"/?token=*\u0026x=1"'
check "request log JSON: status as a number" "${json['"response_status_code"']-}" "200"
check_re "request log JSON: local time without zone" "${json['"time"']-}" '^"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"$'
[[ -n $jline ]] || grep request_uri "$logfile" | head -3

# Form posts: the password never shows.
mark
http -X POST -d 'user=bob&password=hunter2' http://127.0.0.1:58888/ >/dev/null
settled
check_has "form fields logged with the password masked" "$(cat "$OUT/stderr")" 'request_post_data="password=*&user=bob"'
check_not "password value nowhere" "$(cat "$OUT/stderr" "$logfile")" "hunter2"

# The link listener: only the router's address passes.
check "link: OPTIONS from the router" "$(http -X OPTIONS --interface 198.18.1.1 http://198.18.1.10:58889/x/y)" "204"
code=$(http --interface 198.18.1.1 http://198.18.1.10:58889/pelix/api/v1/clients)
check "link: unrouted from the router" "$code $(body) $(header Access-Control-Allow-Methods)" \
  "404 404 page not found GET, OPTIONS, POST, PUT, DELETE, UPDATE,PATCH"
code=$(http http://198.18.1.10:58889/pelix/api/v1/laninfo)
check "link: other address refused" "$code $(body)" '403 {"message":"Permission denied","status":403}'

# Framing that standard servers refuse.
raw() { printf '%b' "$1" | timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/58888; cat >&3; head -c 200 <&3' 2>/dev/null | head -1 | tr -d '\r'; }
check "TE and CL together" "$(raw 'POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n')" "HTTP/1.1 400 Bad Request"
check "unknown transfer coding" "$(raw 'POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n')" "HTTP/1.1 501 Not Implemented"
check "differing lengths" "$(raw 'POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd')" "HTTP/1.1 400 Bad Request"
check "no Host on HTTP/1.1" "$(raw 'GET / HTTP/1.1\r\n\r\n')" "HTTP/1.1 400 Bad Request"
check "obsolete line folding" "$(raw 'GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n')" "HTTP/1.1 400 Bad Request"
check "bad escape in the path" "$(raw 'GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n')" "HTTP/1.1 400 Bad Request"
check "target that is no origin form" "$(raw 'GET @evil.example/x HTTP/1.1\r\nHost: x\r\n\r\n')" "HTTP/1.1 400 Bad Request"
big=$(head -c 70000 /dev/zero | tr '\0' a)
check "one field over 64 KiB" "$(raw "GET / HTTP/1.1\r\nHost: x\r\nX-Big: $big\r\n\r\n")" "HTTP/1.1 431 Request Header Fields Too Large"
check "service still up after that" "$(http http://127.0.0.1:58888/)" "200"

# A second instance cannot listen: exit status 2 and the line on stderr.
"$SERVICE" >"$OUT/second.out" 2>"$OUT/second.err"
check "second instance exits with 2" "$?" "2"
check_has "second instance says why" "$(cat "$OUT/second.err")" "Static file server run error: listen tcp 127.0.0.1:58888: bind: Address already in use"
check_has "  and in debug mode on standard error" "$(cat "$OUT/second.err")" "[PELIX-debug] [ERROR] listen tcp 127.0.0.1:58888: bind: Address already in use"
check_not "  not on standard output" "$(cat "$OUT/second.out")" "[ERROR]"

# Without the link address the local listener still serves.
kill "$SERVICE_PID"; wait "$SERVICE_PID" 2>/dev/null
ip addr del 198.18.1.10/32 dev lo
start_service
check "local serves without the link address" "$(http http://127.0.0.1:58888/)" "200"
check_has "link failure logged at info" "$(cat "$OUT/stderr")" 'level=info msg="server run error: listen tcp 198.18.1.10:58889: bind: Cannot assign requested address"'

# The link address comes up late, as in a boot where the network is slower
# than the service: the link listener follows within its retry interval.
ip addr add 198.18.1.10/32 dev lo
if wait_until "(exec 3<>/dev/tcp/198.18.1.10/58889) 2>/dev/null" 8; then ok "link listens once its address is up"; else bad "link listens once its address is up"; fi
check "link: the router is served" "$(http -X OPTIONS --interface 198.18.1.1 http://198.18.1.10:58889/x/y)" "204"
check "link failure logged once" "$(grep -c 'server run error' "$OUT/stderr")" "1"
check "local still serves" "$(http http://127.0.0.1:58888/)" "200"

finish
