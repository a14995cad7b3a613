#!/bin/sh
# The Debian package: control fields, conffile, maintainer scripts, and the
# files it unpacks into a scratch root (dpkg-deb -x).
# Usage: deb_test.sh BUILD_DIR
. "$(dirname "$0")/lib.sh"
build=$1

command -v dpkg-deb > /dev/null || skip "dpkg-deb not installed (not a Debian system)"
command -v dpkg-shlibdeps > /dev/null || skip "dpkg-shlibdeps not installed (Debian package dpkg-dev)"
command -v lintian > /dev/null || skip "lintian not installed (Debian package lintian)"
# A cross build names its architecture (arm64, armhf); its agent runs here
# through binfmt_misc and qemu-user.
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$arch" ] || arch=$(dpkg --print-architecture)

# CPack's usual project install first builds every target; going through the
# install script (stripped, as CPACK_STRIP_FILES does) packages what is built
# and never rebuilds under tests that are running.
cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" \
  -D CPACK_INSTALL_CMAKE_PROJECTS= -D "CPACK_INSTALL_SCRIPTS=$build/cmake_install.cmake" \
  -D CMAKE_INSTALL_DO_STRIP=1 > "$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; finish; }
deb=$scratch/out/brisvane_1.0_$arch.deb
[ -f "$deb" ] || { fail "no $deb: $(ls "$scratch/out")"; finish; }

check_eq "Package" brisvane "$(dpkg-deb -f "$deb" Package)"
check_eq "Version" 1.0 "$(dpkg-deb -f "$deb" Version)"
check_eq "Architecture" "$arch" "$(dpkg-deb -f "$deb" Architecture)"

control=$scratch/control
dpkg-deb -e "$deb" "$control"
check_eq "conffiles" /etc/brisvane/brisvane.yaml "$(cat "$control/conffiles")"
for script in postinst prerm postrm; do
  check_eq "$script mode" 755 "$(mode_of "$control/$script")"
  sh -n "$control/$script" || fail "$script: shell syntax error"
done

# Owner and mode as dpkg will set them.
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
check_eq "files not owned by root" "" "$(echo "$listing" | awk '$2 != "root/root"')"
check_eq "configuration entry" "-rw------- root/root ./etc/brisvane/brisvane.yaml" \
  "$(echo "$listing" | grep 'brisvane\.yaml$')"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
check_eq "unpacked files" "$(packaged_files "$build")" "$(files_below "$root")"
check_line "$root/usr/lib/systemd/system/brisvane.service" \
  "ExecStart=/usr/bin/brisvane -c /etc/brisvane/brisvane.yaml"
# Depends names the shared libraries (a BRISVANE_STATIC build needs none).
depends=$(dpkg-deb -f "$deb" Depends)
if readelf -d "$root/usr/bin/brisvane" | grep -q NEEDED; then
  case ", $depends," in
    *", libc6"[,\ ]*) ;;
    *) fail "a dynamically linked agent, but Depends lacks libc6: $depends" ;;
  esac
else
  check_eq "Depends of the static agent" "" "$depends"
fi
check_eq "unpacked binary -v" "brisvane v1.0 (simple version)" \
  "$("$root/usr/bin/brisvane" -c "$root/etc/brisvane/brisvane.yaml" -v 2>&1)"
# The example sets no key, so a key given with -key stands: a key line in
# the file, even an empty one, would override it. (Run on port 0, the
# system's choice, rather than the example's 8080.)
sed 's/^port: .*/port: 0/' "$root/etc/brisvane/brisvane.yaml" > "$scratch/example.yaml"
"$root/usr/bin/brisvane" -c "$scratch/example.yaml" -key from-option > "$scratch/example.out" 2>&1 &
example=$!
waited=0  # tenths of a second, until both lines are out
until [ "$(grep -c '^Api ' "$scratch/example.out")" -ge 2 ] || [ $waited -ge 600 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
kill "$example" 2> /dev/null
wait "$example" 2> /dev/null
check_eq "startup lines with the example and -key" "Api port: 0
Api key: ***" "$(cat "$scratch/example.out")"
# Stripped as packaged, the agent still finds and binds its TLS module.
check_tls_serves "$root/usr/bin/brisvane"
# Only the module needs libssl3 (it is in Depends through it).
if [ -f "$root/usr/lib/brisvane/brisvane-tls.so" ]; then
  check_eq "libraries of the agent that are TLS's" "" \
    "$(readelf -d "$root/usr/bin/brisvane" | grep -E 'NEEDED.*lib(ssl|crypto)')"
  case ", $depends," in
    *", libssl3"[,\ ]*) ;;
    *) fail "Depends lacks libssl3, which the TLS module needs: $depends" ;;
  esac
fi

# Debian's own checker: no error and no warning (overrides shipped in the
# package, each with its reason, count as checked); and among its
# informational tags none of hardening-*: the agent is built with Debian's
# hardening flags.
lintian -I --fail-on error,warning "$deb" > "$scratch/lintian.log" 2>&1 ||
  fail "lintian: $(grep -v 'root privileges' "$scratch/lintian.log")"
# Sanitizer builds leave the hardening flags out on purpose (their
# packages are never shipped); every other build must carry them.
if ! grep -Eq '^BRISVANE_(SANITIZE|TSAN):BOOL=ON' "$build/CMakeCache.txt"; then
  check_eq "lintian's hardening tags" "" "$(grep -E '^.: brisvane: hardening-' "$scratch/lintian.log")"
fi

finish
