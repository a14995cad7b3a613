#!/bin/sh
# scripts/run-agent, the wrapper of `make run`: it makes a key once, with
# mode 0600 whatever the umask, passes it in a file rather than on the
# command line, and prints a curl line that works; the key shows in that
# line only when the output is a terminal. Everything runs on loopback and
# is bounded in time.
# Usage: run_agent_test.sh AGENT_BINARY SOURCE_DIR
agent=$(realpath "$1")
source_dir=$2
run_agent=$source_dir/scripts/run-agent

. "$source_dir/tests/packaging/lib.sh"

command -v curl > /dev/null || skip "curl not installed"
command -v python3 > /dev/null || skip "python3 (to find a free port) not installed"
command -v script > /dev/null || skip "script (bsdutils, for a terminal) not installed"
command -v pgrep > /dev/null || skip "pgrep (procps, to find the agent) not installed"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
build=$scratch/build
conf=$build/run/brisvane.yaml
url=http://127.0.0.1:$port/stat
mkdir -p "$build"

# 1. On a terminal, with a stand-in agent that shows its arguments.
printf '#!/bin/sh\necho "agent $*"\n' > "$build/brisvane"
chmod +x "$build/brisvane"
(umask 000 && timeout 20 script -qec "$run_agent $build $port" /dev/null) |
  tr -d '\r' > "$scratch/tty.out"

check_eq "key directory mode" 700 "$(mode_of "$build/run")"
check_eq "key file mode" 600 "$(mode_of "$conf")"
grep -Eqx 'key: [0-9a-f]{32}' "$conf" || fail "key file: $(cat "$conf")"
key=$(sed -n 's/^key: //p' "$conf")
check_eq "terminal output" \
  "curl -H 'key: $key' $url
agent -c $conf -port $port" "$(cat "$scratch/tty.out")"
check_eq "nothing but the key file left" "brisvane.yaml" "$(ls -A "$build/run")"

# 2. Output to a file, the real agent: the same key, and the printed line works.
ln -sf "$agent" "$build/brisvane"
pid=""
on_exit() { [ -z "$pid" ] || { kill "$pid"; wait "$pid"; } 2> /dev/null; }
timeout 60 "$run_agent" "$build" "$port" > "$scratch/run.out" 2>&1 &
pid=$!
tries=40
until curl -s -o /dev/null "http://127.0.0.1:$port/none"; do
  tries=$((tries - 1))
  [ "$tries" -gt 0 ] || { cat "$scratch/run.out" >&2; fail "the agent does not answer"; finish; }
  sleep 0.25
done

check_eq "key kept" "key: $key" "$(cat "$conf")"
line=$(head -n 1 "$scratch/run.out")
check_eq "curl line for a log" "curl -H @$conf $url" "$line"
answer=$(eval "$line -s")
case $answer in
  '{"data":{'*'"success":true}') ;;
  *) fail "the printed curl line got: $answer" ;;
esac
answer=$(eval "$(head -n 1 "$scratch/tty.out") -s -o /dev/null -w %{http_code}")
check_eq "the terminal's curl line" 200 "$answer"
check_eq "without the key" '{"data":"Api key Incorrect","success":false}' "$(curl -s "$url")"

# The key is in no output and not on the agent's command line: the
# agent's, which run-agent became below timeout, not timeout's own.
grep -qF "$key" "$scratch/run.out" && fail "the key is in the output: $(cat "$scratch/run.out")"
agent_pid=$(pgrep -P "$pid" -x brisvane)
command_line=$(tr '\0' ' ' < "/proc/${agent_pid:-none}/cmdline")
check_eq "the agent's command line" "$build/brisvane -c $conf -port $port " "$command_line"
case $command_line in *"$key"*) fail "the key is on the command line" ;; esac
grep -qxF "Api key: ***" "$scratch/run.out" || fail "no masked key line: $(cat "$scratch/run.out")"

finish
