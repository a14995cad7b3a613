#!/bin/sh
# Release tarballs reproduce from any folder: a fresh clone of the commit in
# another folder (another path, another length) builds the static agents of
# all three architectures with the compiler cache off, so that nothing
# compiled in the first folder is reused, packs them with `make dist`, and
# each tarball's sum must be the one of the given release.
# Usage: reproducible_test.sh SOURCE_DIR RELEASE_DIR (holding SHA256SUMS)
. "$(dirname "$0")/lib.sh"
source=$(cd "$1" && pwd)
release=$2

command -v git > /dev/null || skip "git not installed"
git -C "$source" rev-parse HEAD > /dev/null 2>&1 || skip "$source is not a git checkout"
[ -f "$release/SHA256SUMS" ] || { fail "no $release/SHA256SUMS"; finish; }
# The clone builds the commit: changes not committed would differ from it.
changed=$(git -C "$source" status --porcelain --untracked-files=no)
[ -z "$changed" ] || { fail "uncommitted changes; commit them first: $changed"; finish; }

clone=$scratch/another/folder/brisvane
git clone -q --no-hardlinks "$source" "$clone" || { fail "git clone"; finish; }
echo "building $(git -C "$clone" rev-parse --short HEAD) in $clone"
(cd "$clone" && CCACHE_DISABLE=1 make dist) > "$scratch/build.log" 2>&1 ||
  { tail -20 "$scratch/build.log" >&2; fail "the build in the clone failed"; finish; }

for arch in amd64 arm64 armhf; do
  name=$(cd "$clone/dist" && ls brisvane-*-linux-$arch.tar.gz 2>/dev/null)
  [ -n "$name" ] || { fail "the clone built no $arch tarball"; continue; }
  ours=$(grep " $name\$" "$release/SHA256SUMS")
  [ -n "$ours" ] || { fail "$release/SHA256SUMS has no $name"; continue; }
  check_eq "sum of $name from another folder" "$ours" "$(grep " $name\$" "$clone/dist/SHA256SUMS")"
done
if [ "$failures" -ne 0 ]; then
  for build in build-static build-arm64 build-armhf; do
    echo "$build: here $(readelf -n "$source/$build/brisvane" 2>/dev/null | grep 'Build ID')," \
      "in the clone $(readelf -n "$clone/$build/brisvane" | grep 'Build ID')" >&2
  done
fi
finish
