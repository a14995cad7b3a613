#!/bin/sh
# Prints the path of a Debian 12 tree for the booted-host test: minbase plus
# systemd, dbus and lsb-release (so that the search path of the unit has
# something to leave out) and curl (the checks' HTTP client). None of the
# package's own libraries beyond what minbase and these hold: the test
# installs the package with apt from the mirror, as the README does. The
# tree is kept under the cache directory between runs and made again when
# missing; a tree is only ever used read-only (the test boots it with a
# volatile overlay), so one copy serves every run.
# Usage: debian_tree.sh            Environment: BRISVANE_TREE_CACHE
# Exit status 77 when the tree cannot be made here (no debootstrap, no mirror).
set -eu
cache=${BRISVANE_TREE_CACHE:-/var/cache/brisvane-tests}
suite=bookworm
include=systemd,systemd-sysv,dbus,lsb-release,curl
# A new package list makes a new tree. Other runs on this machine may still
# boot an older one, so a tree is removed only when no run has asked for it
# for two days (its .used stamp beside it).
tree=$cache/$suite-minbase-$(printf %s "$include" | md5sum | cut -c1-8)
used() { touch "$tree.used"; echo "$tree"; exit 0; }

[ -x "$tree/usr/lib/systemd/systemd" ] && [ -f "$tree/.complete" ] && used
command -v debootstrap > /dev/null || { echo "debootstrap not installed" >&2; exit 77; }

# The mirror this machine's apt uses for the suite (one-line or deb822
# sources); debootstrap's own default when none is configured.
apt_mirror() {
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++;
      if ($2 ~ /^\[/) i++; if ($(i + 1) == s) { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v s="$suite" 'BEGIN { RS = ""; FS = "\n" }
      { uri = ""; ok = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { split($i, u, " "); uri = u[2] }
          if ($i ~ /^Suites:/) { n = split($i, w, " "); for (j = 2; j <= n; j++) if (w[j] == s) ok = 1 }
        }
        if (ok && uri != "") { print uri; exit } }' "$f"
  done
}
mirror=$(apt_mirror | head -n 1)

mkdir -p "$cache"
exec 9> "$cache/.lock"
flock 9
# Another run may have made it while this one waited.
[ -f "$tree/.complete" ] && used
rm -rf "$tree.partial"
log=$cache/debootstrap.log
if ! debootstrap --variant=minbase --include="$include" "$suite" "$tree.partial" $mirror \
    > "$log" 2>&1; then
  tail -n 20 "$log" >&2
  rm -rf "$tree.partial"
  echo "debootstrap of $suite failed (log: $log)" >&2
  exit 77
fi
# The tree boots without a password prompt and without a fixed identity.
rm -f "$tree.partial/etc/machine-id"
: > "$tree.partial/etc/machine-id"
apt-get -o RootDir="$tree.partial" clean 2>/dev/null || rm -f "$tree.partial"/var/cache/apt/archives/*.deb
touch "$tree.partial/.complete"
mv "$tree.partial" "$tree"
for old in "$cache/$suite"-minbase-*/.complete; do
  old=${old%/.complete}
  [ "$old" != "$tree" ] || continue
  stamp=$old.used
  [ -f "$stamp" ] || stamp=$old/.complete
  [ -n "$(find "$stamp" -mtime +2)" ] && rm -rf "$old" "$old.used"
done
used
