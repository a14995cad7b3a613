#!/bin/sh
# Release tarballs reproduce from any folder: a fresh clone of the commit in
# another folder (another path, another length) builds the static amd64
# agent with the compiler cache off, so that nothing compiled in the first
# folder is reused, packs it with scripts/make-dist, and its sum must be the
# one of the given release. The arm64 and armhf agents are built with the
# same flags by the same wrapper; only their compilers differ.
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
(
  cd "$clone" &&
  export CCACHE_DISABLE=1 &&
  cmake -S . -B build-static -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISVANE_STATIC=ON \
    -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER_LAUNCHER= &&
  cmake --build build-static -j "$(nproc)" --target brisvane &&
  ./scripts/make-dist dist amd64=build-static
) > "$scratch/build.log" 2>&1 || { tail -20 "$scratch/build.log" >&2; fail "the build in the clone failed"; finish; }

name=$(cd "$clone/dist" && ls brisvane-*-linux-amd64.tar.gz)
check_eq "sum of $name from another folder" "$(grep " $name\$" "$release/SHA256SUMS")" \
  "$(grep " $name\$" "$clone/dist/SHA256SUMS")"
if [ "$failures" -ne 0 ]; then
  echo "build IDs: $(readelf -n "$clone/build-static/brisvane" | grep 'Build ID')" >&2
fi
finish
