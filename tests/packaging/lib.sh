# Shared helpers of the packaging tests (POSIX sh). Sourced, not run.
# Exit statuses: 0 pass, 1 fail, 77 skip (SKIP_RETURN_CODE in CTest).

failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# skips_allowed: true unless BRISVANE_NO_SKIP is set (to anything but 0).
# CI sets it: it installs everything these tests need, so there a test that
# cannot run is a failure, not a skip that passes unseen.
skips_allowed() {
  [ -z "${BRISVANE_NO_SKIP:-}" ] || [ "${BRISVANE_NO_SKIP:-}" = 0 ]
}

# skip REASON: the test cannot run here (a program, a privilege or a
# facility of the machine is missing): status 77, or 1 where no skip is
# allowed.
skip() {
  if skips_allowed; then
    echo "SKIP: $*"
    exit 77
  fi
  echo "FAIL: cannot run here, and BRISVANE_NO_SKIP allows no skip: $*" >&2
  exit 1
}

# skip_by_design REASON: the test does not apply to this build at all (e.g.
# a sanitizer build): 77 even where no other skip is allowed.
skip_by_design() {
  echo "SKIP: $*"
  exit 77
}

# check_eq WHAT EXPECTED ACTUAL
check_eq() {
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

# check_line FILE LINE: FILE holds LINE as a whole line.
check_line() {
  grep -qxF -- "$2" "$1" || fail "$1 lacks the line [$2]"
}

# mode_of PATH: octal permission bits, e.g. 600
# What an install for the /usr prefix and the Debian package both put in
# place, one path a line, sorted. The TLS module comes with a dynamically
# linked agent only (a static one has TLS built in).
# Usage: packaged_files BUILD_DIR [PREFIX]
packaged_files() {
  prefix=${2:-usr}
  { if [ "$prefix" = usr ]; then echo etc/brisvane/brisvane.yaml; else echo "$prefix/etc/brisvane/brisvane.yaml"; fi
    printf '%s\n' bin/brisvane lib/brisvane/path/df lib/systemd/system/brisvane.service \
      lib/sysusers.d/brisvane.conf share/doc/brisvane/README.md share/doc/brisvane/changelog.gz \
      share/doc/brisvane/copyright share/lintian/overrides/brisvane share/man/man1/brisvane.1.gz |
      sed "s|^|$prefix/|"
    [ ! -f "$1/brisvane-tls.so" ] || echo "$prefix/lib/brisvane/brisvane-tls.so"
  } | sort
}

# free_port: a TCP port on loopback that nothing listens on just now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# self_signed CERT KEY: a P-256 pair for localhost, made with openssl; on
# failure, openssl's words on standard error and status 1.
self_signed() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$2" -out "$1" > "$scratch/openssl.log" 2>&1 ||
    { cat "$scratch/openssl.log" >&2; return 1; }
}

# check_tls_serves AGENT: the agent, as installed, serves a request over
# TLS with a pair made here (a dynamically linked one finds its module).
check_tls_serves() {
  tls=$scratch/tls
  mkdir -p "$tls"
  self_signed "$tls/cert.pem" "$tls/key.pem" || { fail "openssl could not make a pair"; return; }
  port=$(free_port)
  printf 'key: k\nport: %s\ntls:\n  cert_file: %s\n  key_file: %s\n' "$port" "$tls/cert.pem" \
    "$tls/key.pem" > "$tls/conf.yaml"
  "$1" -c "$tls/conf.yaml" > "$tls/agent.log" 2>&1 &
  agent=$!
  answer=$(curl -s --retry 40 --retry-connrefused --retry-delay 1 --cacert "$tls/cert.pem" \
    -H 'key: k' -o /dev/null -w '%{http_code}' "https://localhost:$port/mtr")
  kill "$agent" 2> /dev/null
  wait "$agent" 2> /dev/null
  check_eq "TLS answer of $1 ($(cat "$tls/agent.log"))" 200 "$answer"
}

# The files below a directory, relative to it, one a line, sorted.
files_below() {
  (cd "$1" && find . ! -type d | sed 's|^\./||' | sort)
}

mode_of() {
  stat -c %a "$1"
}

# A scratch directory removed on exit; extra cleanup goes in on_exit().
scratch=$(mktemp -d /tmp/brisvane-pkgtest.XXXXXX)
on_exit() { :; }
trap 'on_exit; rm -rf "$scratch"' EXIT
trap 'exit 1' INT TERM

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
