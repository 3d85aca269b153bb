#!/usr/bin/env bash
# Makes the Debian package: a Release build in its own folder (build-package, or
# $KOVA_PACKAGE_BUILD_DIR) of only the targets the package holds, then CPack.
# The last line printed is the .deb's path.
#   KOVA_BUILD_NUMBER=N   the build number (the Debian revision too); default 1
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KOVA_PACKAGE_BUILD_DIR:-build-package}
bash scripts/setup.sh >&2
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

# Installed under /usr, linked read-only after relocation and bound at start (the
# hardening Debian's own builds have); cpack installs what is built and builds nothing.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKOVA_BUILD_TESTS=OFF -DKOVA_BUILD_BENCH=OFF -DKOVA_BUILD_NUMBER="${KOVA_BUILD_NUMBER:-1}" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >&2
cmake --build "$build" --parallel "$(nproc)" --target kova_package_contents >&2
rm -f "$build"/kova_*.deb
(cd "$build" && cpack -G DEB >&2)
ls "$PWD/$build"/kova_*.deb
