#!/usr/bin/env bash
# The cases of scripts/bench, inside its sandbox: starts the router stand-in,
# the host's login service, the service and nginx, runs the chosen cases and
# prints the table. Settings come from scripts/bench through BENCH_*.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
"$REPO/scripts/sandbox" --check || { echo "bench: run_cases.sh runs only inside scripts/bench's sandbox" >&2; exit 1; }

BUILD=$BENCH_BUILD OUT=$BENCH_OUT DURATION=$BENCH_DURATION ROUNDS=$BENCH_ROUNDS
read -ra CASES <<<"$BENCH_CASES"
RAW=$OUT/raw
WORK=/var/lib/pelix-bench   # in the sandbox's /var layer, gone afterwards
LOGS=/var/log/pelix-bench
SERVICE=http://127.0.0.1:58888
NGINX_STATIC=http://127.0.0.1:58901
NGINX_PROXY=http://127.0.0.1:58902
MIB=1048576
STATIC_PATH=/js/app.js STATIC_SIZE=4096
ROUTE_PATH=/pelix/api/v1/laninfo ROUTE_SIZE=2048
GUARDED_PATH="/pelix/api/v1/clients?page=1&limit=10" GUARDED_SIZE=2048
JSON_PATH="/pelix/api/v1/eventlogs?page=1&limit=30000" JSON_SIZE=$((5 * MIB))
UPLOAD_PATH=/pelix/api/v1/initial/firmware UPLOAD_SIZE=$((50 * MIB))
EXPORT_PATH=/pelix/api/v1/system/backup EXPORT_SIZE=$((200 * MIB))
# Decodes to 1 GiB, 16 times the service's limit for answers read whole.
BOMB_PATH=/pelix/api/v1/diag/bomb BOMB_SIZE=$((1024 * MIB))
IDLE_CONNS=1000
ulimit -n 8192

waitPort() {  # HOST PORT
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: $1:$2 never opened" >&2
  return 1
}

# ---- Fixtures -----------------------------------------------------------------
json() {  # SIZE HEAD TAIL END > file
  awk -v size="$1" -v head="$2" -v tail="$3" -v end="$4" -f "$HERE/make_json.awk"
}
makeFixtures() {
  mkdir -p /var/www/pelix/js "$WORK/router/www/pelix/api/v1/system" "$WORK/front" "$LOGS"
  awk -v n=$STATIC_SIZE 'BEGIN { while (length(s) < n) s = s "export const label = (n) => `pelix ${n}`;\n"; printf "%s", substr(s, 1, n) }' \
    >/var/www/pelix$STATIC_PATH
  local api=$WORK/router/www/pelix/api/v1
  json $ROUTE_SIZE '{"error_code":0,"error_message":"","result":{"lan_ip":"192.168.50.1","netmask":"255.255.255.0","dhcp_enabled":true,"lease_time":86400,"clients":[' \
    '],"note":"' '"}}' >"$api/laninfo"
  json $GUARDED_SIZE '{"error_code":0,"error_message":"","total":23,"page":1,"limit":10,"result":[' '],"note":"' '"}' >"$api/clients"
  json $JSON_SIZE '{"error_code":0,"error_message":"","total":30000,"page":1,"limit":30000,"result":[' '],"note":"' '"}' >"$api/eventlogs"
  truncate -s $EXPORT_SIZE "$api/system/backup"
  head -c $UPLOAD_SIZE /dev/urandom >"$WORK/upload.bin"
}

# ---- Processes ----------------------------------------------------------------
BACKGROUND_PIDS=() SERVICE_PID="" FRONT_PID="" TOKEN="" SERVICE_USED=0
cleanup() {
  local p
  for p in $SERVICE_PID "${BACKGROUND_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The router stand-in, the host's login service and nginx, for the whole run.
startBackground() {
  nginx -p "$WORK/router/" -c "$HERE/nginx_router.conf" -e "$LOGS/router-error.log" &
  BACKGROUND_PIDS+=($!)
  "$BUILD/sim/host/login-cgi-sim" --http 127.0.0.1:8080 --https 127.0.0.1:8443 --make-cert "$WORK/cert" \
    --accounts /etc/config/accounts >"$LOGS/login-cgi.log" 2>&1 &
  BACKGROUND_PIDS+=($!)
  nginx -p "$WORK/front/" -c "$HERE/nginx_front.conf" -e "$LOGS/nginx-error.log" &
  FRONT_PID=$!
  BACKGROUND_PIDS+=("$FRONT_PID")
  waitPort 198.18.1.1 58080 && waitPort 127.0.0.1 8080 && waitPort 127.0.0.1 58901 && waitPort 127.0.0.1 58902
}

# The service as deployed: default log level, the JSON log file in its
# directory, standard output and standard error appended to files. Signs in
# through the host's login service for the guarded cases.
startService() {
  env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u LOG_LEVEL \
    PELIX_KEY_SALT=6f1c0b52-3d7e-4a18-9c25-8e4b7a90d1f3 "$BUILD/pelix-webframework" \
    >>"$LOGS/service.out" 2>>"$LOGS/service.err" &
  SERVICE_PID=$!
  waitPort 127.0.0.1 58888 || return 1
  TOKEN=$(curl -sS -H 'Content-Type: application/json' --data-binary '{"username":"admin","password":"secret-pw"}' \
    $SERVICE/pelix/api/v1/login | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
  [[ -n $TOKEN ]] || { echo "bench: sign-in through the host's login service failed" >&2; return 1; }
  SERVICE_USED=0
}

# The memory cases start from a service that has served nothing else, so
# that no heap left over from another case hides their own.
freshService() {
  ((SERVICE_USED)) || return 0
  kill "$SERVICE_PID"
  wait "$SERVICE_PID" 2>/dev/null || true
  startService || { echo "bench: the service did not start again (see $LOGS/service.err)" >&2; exit 1; }
}

# Resident memory in KiB: one process, or a group given by its parent.
rssOf() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# CPU time (user and system, all threads) in clock ticks.
cpuTicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
usPer() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", (n > 0) ? t * 1e6 / hz / n : 0 }'; }
hwmOf() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# FIGURE summed over nginx's master and its workers.
nginxSum() {  # FIGURE MASTER_PID
  local sum p
  sum=$("$1" "$2")
  for p in $(pgrep -P "$2"); do sum=$((sum + $("$1" "$p"))); done
  echo "$sum"
}
nginxRss() { nginxSum rssOf "$1"; }

# The logs grow with every request; they are emptied between cases (all are
# opened for appending) and their growth is noted per request.
logBytes() {  # service|nginx
  if [[ $1 == service ]]; then
    cat "$LOGS/service.out" "$LOGS/service.err" /var/log/pelix/webframework.log.* 2>/dev/null | wc -c
  else
    wc -c <"$LOGS/nginx-access.log"
  fi
}
emptyLogs() {
  local f
  for f in "$LOGS/service.out" "$LOGS/service.err" "$LOGS/nginx-access.log" /var/log/pelix/webframework.log.*; do
    [[ -f $f && ! -L $f ]] && : >"$f"
  done
  return 0
}

# ---- Measuring ----------------------------------------------------------------
# One wrk run; prints "requests/s p50_ms p99_ms failures requests".
wrkRun() {  # NAME SECONDS CONNS URL [wrk args...]
  local name=$1 secs=$2 conns=$3 url=$4 threads=2
  shift 4
  ((conns < 2)) && threads=1
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@" "$url" >"$RAW/$name.txt" 2>&1 || true
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v + 0 }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /requests in/ { n = $1 }
    /Non-2xx or 3xx responses:/ { bad += $NF }
    /Socket errors:/ { gsub(",", ""); bad += $4 + $6 + $8 + $10 }
    END { if (rps == "") { rps = 0; bad += 1 } printf "%s %s %s %d %d\n", rps, p50 + 0, p99 + 0, bad, n }
  ' "$RAW/$name.txt"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One request; fails unless it answers 200 with a body of the expected size.
probe() {  # URL SIZE [curl args...]
  local url=$1 size=$2 got
  shift 2
  got=$(curl -sS -o /dev/null -w '%{http_code} %{size_download}' --max-time 30 "$@" "$url" 2>&1) || true
  [[ $got == "200 $size" ]] && return 0
  echo "bench: $url answered [$got], expected [200 $size]" >&2
  return 1
}

ROWS=() NOTES=() FAILED=0
row() { ROWS+=("| $1 | $2 | $3 | $4 | $5 |"); }
note() { NOTES+=("$1"); }
failCase() {  # CASE REASON
  row "$1" "failed: $2" "" "" ""
  FAILED=1
}

fmtRps() { awk -v r="$1" 'BEGIN { if (r >= 1000) printf "%.1fk req/s", r / 1000; else printf "%.0f req/s", r }'; }
fmtMs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f / %.2f ms", a, b }'; }
fmtMib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
# Goal text and whether it is met: compare VALUE OP LIMIT.
goal() {  # TEXT VALUE OP LIMIT
  awk -v t="$1" -v v="$2" -v op="$3" -v l="$4" 'BEGIN {
    ok = (op == ">=") ? v >= l : (op == "<=") ? v <= l : v < l
    printf "%s (%s)", t, ok ? "met" : "not met" }'
}

# Service and nginx in alternating rounds, each side once per round, the
# first side changing from round to round; the ratio is the median of the
# rounds' ratios, the other figures medians of their own.
compare() {  # NAME LABEL CONNS SERVICE_URL NGINX_URL RATIO_GOAL [wrk args...]
  local name=$1 label=$2 conns=$3 surl=$4 nurl=$5 rgoal=$6 r side
  shift 6
  local -a s_rps=() n_rps=() s_p50=() n_p50=() s_p99=() n_p99=() ratios=()
  local s_req=0 n_req=0 bad=0 s_cpu=0 n_cpu=0 t0
  SERVICE_USED=1
  wrkRun "$name-warmup-service" 1 "$conns" "$surl" "$@" >/dev/null
  wrkRun "$name-warmup-nginx" 1 "$conns" "$nurl" "$@" >/dev/null
  emptyLogs
  for ((r = 1; r <= ROUNDS; r++)); do
    local order=(service nginx) rps p50 p99 fails n sr=0 nr=0
    ((r % 2)) || order=(nginx service)
    for side in "${order[@]}"; do
      if [[ $side == service ]]; then
        t0=$(cpuTicks "$SERVICE_PID")
        read -r rps p50 p99 fails n < <(wrkRun "$name-$r-service" "$DURATION" "$conns" "$surl" "$@")
        s_cpu=$((s_cpu + $(cpuTicks "$SERVICE_PID") - t0))
        s_rps+=("$rps") s_p50+=("$p50") s_p99+=("$p99") sr=$rps s_req=$((s_req + n))
      else
        t0=$(nginxSum cpuTicks "$FRONT_PID")
        read -r rps p50 p99 fails n < <(wrkRun "$name-$r-nginx" "$DURATION" "$conns" "$nurl" "$@")
        n_cpu=$((n_cpu + $(nginxSum cpuTicks "$FRONT_PID") - t0))
        n_rps+=("$rps") n_p50+=("$p50") n_p99+=("$p99") nr=$rps n_req=$((n_req + n))
      fi
      ((fails == 0)) || { bad=1; echo "bench: $name round $r, $side: $fails failed requests (see $RAW/$name-$r-$side.txt)" >&2; }
    done
    ratios+=("$(awk -v a="$sr" -v b="$nr" 'BEGIN { print (b > 0) ? a / b : 0 }')")
  done
  local sm nm rm
  sm=$(printf '%s\n' "${s_rps[@]}" | median) nm=$(printf '%s\n' "${n_rps[@]}" | median)
  rm=$(printf '%s\n' "${ratios[@]}" | median)
  local sp50 sp99 np50 np99
  sp50=$(printf '%s\n' "${s_p50[@]}" | median) sp99=$(printf '%s\n' "${s_p99[@]}" | median)
  np50=$(printf '%s\n' "${n_p50[@]}" | median) np99=$(printf '%s\n' "${n_p99[@]}" | median)
  ((bad)) && label="$label (some requests failed)" && FAILED=1
  row "$label, $conns conn." "$(fmtRps "$sm")" "$(fmtRps "$nm")" "$(printf '%.2f' "$rm")" \
    "$([[ -n $rgoal ]] && goal "≥ $rgoal" "$rm" ">=" "$rgoal")"
  local lgoal=""
  ((conns == 64)) && lgoal=$(goal "p99 ≤ nginx + 2 ms" "$sp99" "<=" "$(awk -v x="$np99" 'BEGIN { print x + 2 }')")
  row "$label, $conns conn.: p50 / p99" "$(fmtMs "$sp50" "$sp99")" "$(fmtMs "$np50" "$np99")" "" "$lgoal"
  local sb nb
  sb=$(logBytes service) nb=$(logBytes nginx)
  ((s_req > 0 && n_req > 0)) &&
    note "$label, $conns conn.: log bytes per request: service $((sb / s_req)), nginx $((nb / n_req)); CPU time per request: service $(usPer "$s_cpu" "$s_req") µs, nginx $(usPer "$n_cpu" "$n_req") µs"
  emptyLogs
}

caseStatic() {
  probe $SERVICE$STATIC_PATH $STATIC_SIZE && probe $NGINX_STATIC$STATIC_PATH $STATIC_SIZE || { failCase static "probe"; return; }
  compare static "static 4 KiB file" 64 $SERVICE$STATIC_PATH $NGINX_STATIC$STATIC_PATH 0.9
}
caseRelay() {
  probe $SERVICE$ROUTE_PATH $ROUTE_SIZE && probe $NGINX_PROXY$ROUTE_PATH $ROUTE_SIZE || { failCase relay "probe"; return; }
  compare relay "relayed JSON GET, route without token (2 KiB)" 64 $SERVICE$ROUTE_PATH $NGINX_PROXY$ROUTE_PATH 0.7
}
caseGuarded() {
  local auth="Authorization: Bearer $TOKEN"
  probe "$SERVICE$GUARDED_PATH" $GUARDED_SIZE -H "$auth" && probe "$NGINX_PROXY$GUARDED_PATH" $GUARDED_SIZE -H "$auth" ||
    { failCase guarded "probe"; return; }
  compare guarded "guarded relay call with a token (2 KiB)" 64 "$SERVICE$GUARDED_PATH" "$NGINX_PROXY$GUARDED_PATH" 0.6 -H "$auth"
}
caseLatency() {
  probe $SERVICE$ROUTE_PATH $ROUTE_SIZE && probe $NGINX_PROXY$ROUTE_PATH $ROUTE_SIZE || { failCase latency "probe"; return; }
  compare latency "relayed JSON GET, route without token (2 KiB)" 1 $SERVICE$ROUTE_PATH $NGINX_PROXY$ROUTE_PATH ""
}

# The 5 MiB answer over one connection, a few requests per side and round;
# the median time per request gives MB/s (10^6 bytes of backend JSON).
caseJson() {
  local auth="Authorization: Bearer $TOKEN" per=5 r i
  SERVICE_USED=1
  probe "$SERVICE$JSON_PATH" $JSON_SIZE -H "$auth" && probe "$NGINX_PROXY$JSON_PATH" $JSON_SIZE -H "$auth" ||
    { failCase json "probe"; return; }
  local -a args=()
  for ((i = 0; i < per; i++)); do args+=(-o /dev/null "PATH"); done
  : >"$RAW/json-service.txt"
  : >"$RAW/json-nginx.txt"
  for ((r = 1; r <= ROUNDS; r++)); do
    for side in service nginx; do
      local base=$SERVICE
      [[ $side == nginx ]] && base=$NGINX_PROXY
      curl -sS --max-time 300 -H "$auth" -w '%{http_code} %{size_download} %{time_total}\n' "${args[@]/#PATH/$base$JSON_PATH}" \
        >>"$RAW/json-$side.txt"
    done
  done
  local s n
  if grep -qv "^200 $JSON_SIZE " "$RAW/json-service.txt" "$RAW/json-nginx.txt"; then failCase json "answers (see $RAW/json-*.txt)"; return; fi
  s=$(awk '{ print $3 }' "$RAW/json-service.txt" | median) n=$(awk '{ print $3 }' "$RAW/json-nginx.txt" | median)
  local smb nmb
  smb=$(awk -v t="$s" -v b=$JSON_SIZE 'BEGIN { printf "%.0f", b / t / 1e6 }')
  nmb=$(awk -v t="$n" -v b=$JSON_SIZE 'BEGIN { printf "%.0f", b / t / 1e6 }')
  row "JSON re-encode of a 5 MiB answer, 1 conn." "$smb MB/s" "$nmb MB/s (bytes passed through)" "" "$(goal "≥ 300 MB/s" "$smb" ">=" 300)"
  emptyLogs
}

# Peak resident memory over one transfer: the kernel's high-water mark,
# reset just before. The goal is growth below GOAL_MIB.
peakOver() {  # LABEL EXPECT_PATTERN GOAL_MIB -- curl args...
  local label=$1 expect=$2 goalMib=$3 base peak got
  shift 4
  SERVICE_USED=1
  base=$(rssOf "$SERVICE_PID")
  echo 5 >"/proc/$SERVICE_PID/clear_refs"
  got=$(curl -sS -o /dev/null -w '%{http_code} %{size_download}' --max-time 300 "$@" 2>&1) || true
  peak=$(hwmOf "$SERVICE_PID")
  if [[ $got != $expect ]]; then failCase "$label" "answered [$got], expected [$expect]"; return 1; fi
  row "$label: peak resident memory" "$(fmtMib "$peak") (+$(fmtMib $((peak - base))))" "" "" \
    "$(goal "growth < $goalMib MiB" $((peak - base)) "<" $((goalMib * 1024)))"
}
caseUpload() {
  : >"$LOGS/router-upload.log"
  peakOver "upload of 50 MiB" "200 *" 64 -- -H 'Content-Type: application/octet-stream' \
    --data-binary @"$WORK/upload.bin" $SERVICE$UPLOAD_PATH || return 0
  local arrived
  arrived=$(awk '{ print $1 }' "$LOGS/router-upload.log" | tail -1)
  ((${arrived:-0} >= UPLOAD_SIZE)) || { failCase "upload of 50 MiB" "the router got ${arrived:-nothing} bytes"; }
  emptyLogs
}
caseExport() {
  peakOver "export of 200 MiB" "200 $EXPORT_SIZE" 64 -- -H "Authorization: Bearer $TOKEN" $SERVICE$EXPORT_PATH || return 0
  emptyLogs
}

# A gzip bomb answered to a relayed JSON GET: the service reads at most its
# 64 MiB limit of decoded body and answers 500 with the body null (4 bytes).
# The goal allows that limit and 16 MiB besides.
caseBomb() {
  local file=$WORK/router/www$BOMB_PATH
  if [[ ! -s $file ]]; then
    mkdir -p "$(dirname "$file")"
    { printf '{"result":"'; head -c $BOMB_SIZE /dev/zero | tr '\0' 'a'; printf '"}'; } | gzip -9 >"$file"
  fi
  peakOver "gzip bomb of $((BOMB_SIZE / MIB)) MiB ($(($(stat -c %s "$file") / 1024)) KiB sent) on a relayed JSON GET" \
    "500 4" 80 -- -H "Authorization: Bearer $TOKEN" "$SERVICE$BOMB_PATH" || return 0
  emptyLogs
}

pssOf() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
caseIdle() {
  local rss nrss npss
  cp "/proc/$SERVICE_PID/smaps" "$RAW/idle-service-smaps.txt"
  rss=$(rssOf "$SERVICE_PID") nrss=$(nginxRss "$FRONT_PID") npss=$(nginxSum pssOf "$FRONT_PID")
  row "idle resident memory" "$(fmtMib "$rss")" "$(fmtMib "$nrss") (master + workers)" "" "$(goal "≤ 10 MiB" "$rss" "<=" 10240)"
  note "idle: the service's resident memory is $(fmtMib "$(awk '/^RssAnon:/ {print $2}' "/proc/$SERVICE_PID/status")") anonymous and $(fmtMib "$(awk '/^RssFile:/ {print $2}' "/proc/$SERVICE_PID/status")") file-backed (code and libraries); proportional shares (PSS): service $(fmtMib "$(pssOf "$SERVICE_PID")"), nginx $(fmtMib "$npss")"
  note "idle: the service's largest mappings by resident memory: $(largestMappings "$RAW/idle-service-smaps.txt")"
}

# "name size, ..." for the five mappings (summed per file) holding the most.
largestMappings() {  # SMAPS_FILE
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "") ? "anonymous" : $6; sub(".*/", "", name) }
       /^Rss:/ { rss[name] += $2 }
       END { for (n in rss) print rss[n], n }' "$1" | sort -rn | head -5 |
    awk '{ printf "%s%s %.1f MiB", (NR > 1 ? ", " : ""), $2, $1 / 1024 }'
}

# Opens IDLE_CONNS connections, sends one request on each and reads its
# status line; the connections then stay open and idle. Prints the number
# answered 200; the descriptors stay in IDLE_FDS until closeIdle.
IDLE_FDS=()
openIdle() {  # PORT
  local fd i ok=0 line
  for ((i = 0; i < IDLE_CONNS; i++)); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$1" || break
    IDLE_FDS+=("$fd")
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' "$STATIC_PATH" >&"$fd"
  done
  for fd in "${IDLE_FDS[@]}"; do
    read -r -t 10 line <&"$fd" && [[ $line == "HTTP/1.1 200"* ]] && ok=$((ok + 1))
  done
  echo "$ok"
}
closeIdle() {
  local fd
  for fd in "${IDLE_FDS[@]}"; do exec {fd}>&-; done
  IDLE_FDS=()
}
caseConns() {
  local before after ok nbefore nafter nok
  SERVICE_USED=1
  before=$(rssOf "$SERVICE_PID")
  openIdle 58888 >"$RAW/conns-service.txt"
  ok=$(<"$RAW/conns-service.txt")
  sleep 0.5
  after=$(rssOf "$SERVICE_PID")
  closeIdle
  nbefore=$(nginxRss "$FRONT_PID")
  openIdle 58901 >"$RAW/conns-nginx.txt"
  nok=$(<"$RAW/conns-nginx.txt")
  sleep 0.5
  nafter=$(nginxRss "$FRONT_PID")
  closeIdle
  if ((ok != IDLE_CONNS || nok != IDLE_CONNS)); then
    failCase "1,000 idle keep-alive connections" "answered: service $ok, nginx $nok"
    return
  fi
  row "1,000 idle keep-alive connections: added resident memory" "+$(fmtMib $((after - before)))" \
    "+$(fmtMib $((nafter - nbefore)))" "" "$(goal "≤ +20 MiB" $((after - before)) "<=" 20480)"
  emptyLogs
}

# ---- Run ----------------------------------------------------------------------
want() {
  [[ " ${CASES[*]} " == *" $1 "* ]] || return 1
  echo "bench: $1" >&2
}

makeFixtures
if ! startBackground || ! startService; then
  echo "bench: a part did not start; the ends of its logs:" >&2
  tail -n 5 "$LOGS"/*.log "$LOGS"/service.err >&2
  exit 1
fi
emptyLogs

started=$(date '+%Y-%m-%d %H:%M %Z')
load=$(cut -d' ' -f1-3 /proc/loadavg)
want idle && caseIdle
want conns && freshService && caseConns
want upload && freshService && caseUpload
want export && freshService && caseExport
want bomb && freshService && caseBomb
want static && caseStatic
want relay && caseRelay
want guarded && caseGuarded
want latency && caseLatency
want json && caseJson

# What the logs say at the end, for a case that went wrong.
mkdir -p "$OUT/logs"
cp "$LOGS"/nginx-error.log "$LOGS"/router-error.log "$LOGS"/login-cgi.log "$OUT/logs/" 2>/dev/null || true
tail -n 200 "$LOGS/service.err" >"$OUT/logs/service.err.tail" 2>/dev/null || true

{
  echo "pelix-webframework against nginx, $started"
  echo
  echo "| Case | service | nginx | ratio | goal |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${ROWS[@]}"
  echo
  ((${#NOTES[@]})) && printf -- '- %s\n' "${NOTES[@]}"
  echo "- rounds: $ROUNDS of ${DURATION} s per side and case, wrk with 2 threads (1 for 1 connection)"
  echo "- machine: $(nproc) cores, $(awk -F': *' '/^model name/ {print $2; exit}' /proc/cpuinfo)," \
    "$(awk '/^MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), Linux $(uname -r)"
  echo "- load average at the start: $load"
  echo "- nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), $(wrk -v 2>&1 | head -1 | awk '{print $1, $2}')," \
    "service at $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$REPO" diff --quiet HEAD 2>/dev/null || echo ' (with changes)')"
} | tee "$OUT/results.md"
exit "$FAILED"
