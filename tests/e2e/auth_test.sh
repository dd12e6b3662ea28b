#!/usr/bin/env bash
# Sign-in against the host login service and the token guard, end to end:
# 2-step verification, one token per user, forged and damaged tokens, the
# exact forms the host receives, and no secret in any output.
source "$(dirname "$0")/lib.sh" "$@"

SALT=3b7e1d42-8a6f-4c09-b5d3-7e21f0a9c648
start_router_sim
start_cgi_sim
start_service PELIX_KEY_SALT=$SALT
L=http://127.0.0.1:58888

login() {  # JSON body, extra curl args...
  local b=$1; shift
  curl -sS -H 'Content-Type: application/json' --data-binary "$b" "$@" $L/pelix/api/v1/login
}
token_of() { sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p'; }
guarded() { curl -sS -H "Authorization: Bearer $1" "$L/pelix/api/v1/clients?page=1&limit=2"; }

# 2-step: the question first, then the answer.
first=$(login '{"username":"alice","password":"alice-pw"}')
check "2-step: question asked" "$first" \
  "{\"error_code\":10030,\"error_message\":\"Login failed : invalid Username or Password\",\"result\":{\"access_token\":\"\",\"need_2sv\":1,\"security_question_no\":4,\"security_question_text\":\"What is your pet's name?\",\"emergency_try_count\":\"\",\"emergency_try_limit\":\"\"}}"
forms=$(grep -o '"body":"[^"]*"' "$OUT/cgi.jsonl")
check_has "password form, exact fields in order" "$forms" \
  '"body":"force_to_check_2sv=1&pwd=alice-pw&remme=1&remote_ip=127.0.0.1&serviceKey=1&user=alice"'
check_has "second pass asks for the question" "$forms" \
  '"body":"force_to_check_2sv=1&get_question=1&pwd=alice-pw&remme=&remote_ip=127.0.0.1&serviceKey=1&user=alice"'
answer=$(login '{"username":"alice","password":"alice-pw","security_answer":"rex"}')
T1=$(token_of <<<"$answer")
check "2-step answered: token issued" "$([[ -n $T1 ]] && echo yes)" "yes"
check_has "  with all six members" "$answer" '"need_2sv":0,"security_question_no":0,"security_question_text":"","emergency_try_count":"","emergency_try_limit":""}}'
check_has "guarded path relayed with the token" "$(guarded "$T1")" '"limit":2,"page":1,"result":['
check_has "token in the query works too" "$(curl -sS "$L/pelix/api/v1/clients?token=$T1")" '"page":1'
check_has "token in the jwt cookie works too" "$(curl -sS -b "jwt=$T1" "$L/pelix/api/v1/clients")" '"page":1'

T2=$(login '{"username":"alice","password":"alice-pw","security_answer":"rex"}' | token_of)
check "a second sign-in refuses the first token" "$(guarded "$T1")" '{"error_code":10032,"error_message":"Token is invalid"}'
check_has "  and the new one passes" "$(guarded "$T2")" '"page":1'
TA=$(login '{"username":"admin","password":"secret-pw"}' | token_of)
check_has "another user's sign-in leaves it alone" "$(guarded "$T2")" '"page":1'
check_has "  and works itself" "$(guarded "$TA")" '"page":1'

# Forged tokens with the deployment key.
KEY=$(printf '%s' "00:11:22:33:44:55$SALT" | base64 -w0)
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
forge() {  # header claims
  local h c s
  h=$(printf '%s' "$1" | b64url)
  c=$(printf '%s' "$2" | b64url)
  s=$(printf '%s' "$h.$c" | openssl dgst -sha256 -hmac "$KEY" -binary | b64url)
  echo "$h.$c.$s"
}
now=$(date +%s)
HS256='{"alg":"HS256","typ":"JWT"}'
expired=$(forge "$HS256" "{\"\":\"z\",\"Pelix login\":\"admin\",\"exp\":$((now - 10)),\"orig_iat\":$((now - 100))}")
check "expired, good signature: 10031" "$(guarded "$expired")" '{"error_code":10031,"error_message":"Token is expired"}'
# Damage a middle character of the signature (the last one may only carry padding bits).
sig=${expired##*.}
c=${sig:10:1}; [[ $c == A ]] && d=B || d=A
damaged=${expired%.*}.${sig:0:10}$d${sig:11}
check "expired, damaged signature: 10032" "$(guarded "$damaged")" '{"error_code":10032,"error_message":"Token is invalid"}'
fresh=$(forge "$HS256" "{\"\":\"z\",\"Pelix login\":\"admin\",\"exp\":$((now + 100)),\"orig_iat\":$now}")
check "good signature but never issued: 10032" "$(guarded "$fresh")" '{"error_code":10032,"error_message":"Token is invalid"}'
for alg in none HS512; do
  t=$(forge "{\"alg\":\"$alg\",\"typ\":\"JWT\"}" "{\"Pelix login\":\"admin\",\"exp\":$((now + 100))}")
  check "alg $alg: 10030" "$(guarded "$t")" '{"error_code":10030,"error_message":"Login failed : invalid Username or Password"}'
done
check "no token at all: 10032" "$(curl -sS -D "$OUT/h" $L/pelix/api/v1/clients)" '{"error_code":10032,"error_message":"Token is invalid"}'
check "refusals carry WWW-Authenticate" "$(grep -i '^WWW-Authenticate' "$OUT/h" | tr -d '\r')" "WWW-Authenticate: JWT realm=Pelix"
check "lower-case bearer is no header token" \
  "$(curl -sS -H "Authorization: bearer $TA" $L/pelix/api/v1/clients)" '{"error_code":10032,"error_message":"Token is invalid"}'

# Refusals of the host.
check_has "wrong password: emergency count" "$(login '{"username":"admin","password":"nope"}')" \
  '"emergency_try_count":"1","emergency_try_limit":"5"'
check "nothing to sign in with" "$(login '{}')" \
  '{"error_code":10030,"error_message":"Login failed : invalid Username or Password"}'
check_has "malformed host answer is a refusal" "$(login '{"username":"badxml","password":"x"}')" '"error_code":10030'
check_has "authPassed with blanks counts" "$(login '{"username":"spaces","password":"x"}')" '"error_code":0'
check_has "authPassed yes does not" "$(login '{"username":"nonint","password":"x"}')" '"error_code":10030'

# Session cookie alone: the host names the user.
: >"$OUT/cgi.jsonl"
TC=$(curl -sS -X POST -b 'NAS_SID=SESSIONSID1' $L/pelix/api/v1/login | token_of)
check_has "cookie sign-in form" "$(cat "$OUT/cgi.jsonl")" '"body":"pwd=&remme=&remote_ip=127.0.0.1&sid=SESSIONSID1&user="'
claims=$(cut -d. -f2 <<<"$TC" | tr '_-' '/+' | base64 -d 2>/dev/null)
check_has "cookie sign-in takes the host's user name" "$claims" '"Pelix login":"carol"'
TZ=$(curl -sS -X POST -b 'ztoken=ZTOKENSECRET1; HBX_SSID=S2' --data-binary '{"password":"ignored"}' \
  -H 'Content-Type: application/json' $L/pelix/api/v1/login | token_of)
check_has "ztoken form has no pwd" "$(tail -1 "$OUT/cgi.jsonl")" '"body":"remme=1&sid=S2&user=&ztoken=ZTOKENSECRET1"'
check "  signed in" "$([[ -n $TZ ]] && echo yes)" "yes"
# carol's session with admin's name in the body: the host's user is the identity.
TX=$(curl -sS -X POST -b 'ztoken=ZTOKENSECRET1' --data-binary '{"username":"admin"}' \
  -H 'Content-Type: application/json' $L/pelix/api/v1/login | token_of)
claims=$(cut -d. -f2 <<<"$TX" | tr '_-' '/+' | base64 -d 2>/dev/null)
check_has "another user's name in the body is ignored" "$claims" '"Pelix login":"carol"'
check_has "  admin's token still passes" "$(guarded "$TA")" '"page":1'
check_has "  and the attempt is a warning" "$(cat "$OUT/stderr")" \
  'level=warning msg="Login: user name admin of the body ignored, the host signed in carol"'

# No host: a refusal with an empty record.
kill "${PIDS[1]}"; wait "${PIDS[1]}" 2>/dev/null
mark
check "host unreachable" "$(login '{"username":"admin","password":"secret-pw"}')" \
  '{"error_code":10030,"error_message":"Login failed : invalid Username or Password","result":{"access_token":"","need_2sv":0,"security_question_no":0,"security_question_text":"","emergency_try_count":"","emergency_try_limit":""}}'

# No secret anywhere in what the process wrote.
settled
all=$(cat "$OUT/stdout" "$OUT/stderr" /var/log/pelix/webframework.log.*)
for secret in alice-pw secret-pw carol-pw '"rex"' '=rex' SESSIONSID1 ZTOKENSECRET1 "$SALT" "$KEY" "$T1" "$T2" "$TA" "$TC" "$TZ" "$TX"; do
  check_not "no ${secret:0:12}... in the output" "$all" "$secret"
done

finish
