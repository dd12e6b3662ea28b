# Writes a backend answer of exactly `size` bytes: the envelope's opening
# text `head`, client records until the next one would not fit, then `tail`,
# a padding text and `end`. Keys are in no sorted order, and nothing needs
# escaping, so the service's re-encoded answer has the same length.
#
#   awk -v size=2048 -v head='{"error_code":0,"result":[' -v tail='],"note":"' -v end='"}' -f make_json.awk
BEGIN {
  fixed = length(head) + length(tail) + length(end)
  printf "%s", head
  used = 0
  for (i = 1; ; i++) {
    rec = sprintf("{\"mac\":\"02:00:5e:%02x:%02x:%02x\",\"ip\":\"192.168.%d.%d\",\"name\":\"device-%d\",\"band\":\"%s\",\"rssi\":-%d.5,\"online\":%s,\"rx_bytes\":%d,\"tx_bytes\":%d,\"node\":\"satellite-%d\",\"since\":%d}",
                  int(i / 65536) % 256, int(i / 256) % 256, i % 256, 50 + int(i / 250) % 100, 2 + i % 250, i,
                  (i % 3 ? "5GHz" : "2.4GHz"), 30 + i % 60, (i % 7 ? "true" : "false"), i * 7919, (i * 104729) % 2000000000,
                  i % 4, 1700000000 + i * 37)
    sep = (i > 1) ? "," : ""
    if (fixed + used + length(sep) + length(rec) > size) break
    printf "%s%s", sep, rec
    used += length(sep) + length(rec)
  }
  printf "%s", tail
  for (n = size - fixed - used; n > 0; n--) printf "x"
  printf "%s", end
}
