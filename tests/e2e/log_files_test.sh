#!/usr/bin/env bash
# The JSON log files as an operator can break them: a log disk that fills up
# and empties again, the log directory removed while the service runs, and
# the bound on the directory's size.
source "$(dirname "$0")/lib.sh" "$@"

LOG=/var/log/pelix
DAY=$LOG/webframework.log.$(date +%Y%m%d)0000

stop_service() { kill "$SERVICE_PID"; wait "$SERVICE_PID" 2>/dev/null; }

# post MARK BYTES: one request whose request-log entry carries MARK and a
# form value of BYTES bytes.
post() {
  local pad
  pad=$(head -c "$2" /dev/zero | tr '\0' p)
  curl -sS -o /dev/null --max-time 20 -H 'Content-Type: application/x-www-form-urlencoded' \
    --data-binary "mark=$1&pad=$pad" http://127.0.0.1:58888/
}

# Lines of the log files that are not one whole JSON object, and files that
# do not end with a line end.
broken_lines() {
  local f n=0
  for f in "$LOG"/webframework.log.*; do
    [[ -f $f && ! -L $f ]] || continue
    n=$((n + $(jq -R -r 'try (fromjson | if type == "object" then empty else "bad" end) catch "bad"' "$f" | wc -l)))
    [[ -s $f && -n $(tail -c1 "$f") ]] && n=$((n + 1))
  done
  echo "$n"
}

entries() { grep -c '^time=' "$OUT/stderr"; }                  # every entry has a text line
missed() { grep -c '^Failed to fire hook: ' "$OUT/stderr"; }
filed() { cat "$LOG"/webframework.log.* 2>/dev/null | wc -l; }
log_bytes() { find "$LOG" -maxdepth 1 -type f -name 'webframework.log.*' -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }

start_router_sim

# --- A full disk: every entry is in the file or reported, never cut.
mkdir -p "$LOG"
mount -t tmpfs -o size=1m,mode=0755 pelix-logs "$LOG"
start_service
post start 100
# Fill the file system to the last byte beside the log.
dd if=/dev/zero of="$LOG/filler" bs=4k 2>/dev/null
dd if=/dev/zero of="$LOG/filler2" bs=1 2>/dev/null
# Six at a time, so that entries share the logger's writes.
for round in 0 1 2 3 4; do
  posts=()
  for i in 1 2 3 4 5 6; do
    post "full-$round-$i" 9000 &
    posts+=($!)
  done
  wait "${posts[@]}"
done
rm -f "$LOG/filler" "$LOG/filler2"
for i in $(seq 1 5); do post "freed-$i" 9000; done
wait_until '(($(entries) == $(filed) + $(missed)))' 10
echo "# full disk: $(entries) entries, $(filed) in the file, $(missed) reported"
check "full disk: every entry is in the file or has its own report" "$(entries)" "$(($(filed) + $(missed)))"
check_re "full disk: entries missed the file" "$(missed)" '^[1-9][0-9]*$'
check "full disk: every line is one JSON object" "$(broken_lines)" "0"
check "full disk: entries after space returned are in the file" \
  "$(grep -c '"request_post_data":"mark=freed-' "$DAY")" "5"
stop_service
umount "$LOG"

# --- The log directory removed while running comes back; a bad bound is refused.
rm -rf "$LOG"
start_service PELIX_LOG_MAX_MB=0
check_has "a bound that is no positive whole number is refused" "$(cat "$OUT/stderr")" \
  'PELIX_LOG_MAX_MB="0" is not a positive whole number of MB; the log files are kept within 256 MB'
post before 10
wait_until "grep -q mark=before '$DAY'" 5
rm -rf "$LOG"
check "the directory comes back within a few seconds" \
  "$(wait_until "post again 10; [[ -f '$DAY' ]]" 5 && echo back)" "back"
post after 10
wait_until "grep -q mark=after '$DAY'" 5
check_has "entries go into the new file" "$(cat "$DAY")" 'mark=after'
check "the link points at it" "$(readlink "$LOG/webframework.log")" "$DAY"
check "the directory's mode" "$(stat -c %a "$LOG")" "755"
stop_service

# --- The size bound: several times the bound written, the newest kept.
rm -rf "$LOG"
start_service PELIX_LOG_MAX_MB=1
entry=40000
for i in $(seq 1 100); do post "bound-$i" "$entry"; done
wait_until "grep -q mark=bound-100 '$DAY'" 5
total=$(log_bytes)
check "bound: the files hold at most the bound plus one entry" \
  "$((total <= 1048576 + entry + 1000)) $((total >= 1048576 / 2))" "1 1"
check_has "bound: the newest entry is kept" "$(tail -1 "$DAY")" '"request_post_data":"mark=bound-100'
check "bound: every line is one JSON object" "$(broken_lines)" "0"
check "bound: the link points at the file being written" "$(readlink "$LOG/webframework.log")" "$DAY"
# Parts by number, then the day's file: the order in which they were written.
kept=$(cat $(ls -v "$LOG"/webframework.log.*.* 2>/dev/null) "$DAY" | jq -r '.request_post_data // empty' | sed -n 's/^mark=bound-\([0-9]*\)&.*/\1/p' | tr '\n' ' ')
first=${kept%% *}
check "bound: what is kept is the newest entries, in order" "$kept" "$(seq -s ' ' "$first" 100) "
check "bound: standard output has every request" "$(grep -c 'POST     "/"' "$OUT/stdout")" "100"
stop_service

finish
