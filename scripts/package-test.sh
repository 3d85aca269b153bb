#!/usr/bin/env bash
# Tests the Debian package in a fresh minimal Debian root made for the test:
#   - the package is built (scripts/package.sh) and lintian finds no errors;
#   - in the root, `apt-get install ./kova_*.deb` resolves every dependency from
#     the registry, the programs answer --version, the group exists, the units pass
#     `systemd-analyze verify`, the polkit action names the installer;
#   - `apt-get purge` leaves no file of ours: nothing named after us anywhere, and a
#     second install, used as the app would (units under /etc, state, log), purges
#     back to exactly the files there were before it.
# Needs root (it makes the root with mmdebstrap and chroots into it); skips without.
# Lintian warnings kept on purpose: initial-upload-closes-no-bugs (the package is not
# uploaded to Debian, so its changelog has no Debian bug to close).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

# --- inside the root (run by mmdebstrap's hook, the root's /proc, /sys, /dev mounted)
if [ "${1:-}" = "--checks" ]; then
  root=$2
  deb=$3
  in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  }
  step() { echo "package-test: $*" >&2; }
  fail() {
    echo "package-test: FAILED: $*" >&2
    exit 1
  }
  # Every file and folder but the package manager's own books, caches and logs.
  snapshot() {
    (cd "$root" && find . -xdev \
      \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp \
      -o -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg \
      -o -path ./var/log/apt -o -path ./var/log/dpkg.log -o -path ./var/log/alternatives.log \) \
      -prune -o -print | sort)
  }
  ours() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp \
      -o -path ./var/cache/apt \) -prune -o -iname '*kova*' -print)
  }

  step "apt-get install $deb"
  in_root apt-get install -y "$deb" >&2 || fail "apt-get could not install the package"

  step "programs answer --version"
  in_root kova --version | grep -E '^kova [0-9.]+ build [0-9]+$' || fail "kova --version"
  in_root /usr/libexec/kova/net.kova.helper --version |
    grep -E '^net\.kova\.helper [0-9.]+ build [0-9]+$' || fail "net.kova.helper --version"
  if [ -x "$root/usr/libexec/kova/net.kova.server" ]; then
    in_root /usr/libexec/kova/net.kova.server --version |
      grep -E '^net\.kova\.server [0-9.]+ build [0-9]+$' || fail "net.kova.server --version"
  fi
  if [ -x "$root/usr/bin/kovactl" ]; then
    in_root kovactl --help >/dev/null || fail "kovactl --help"
  fi

  step "group, runtime folder, polkit action"
  in_root getent group kova >/dev/null || fail "no group kova"
  [ "$(in_root stat -c '%a %U %G' /run/kova)" = "750 root kova" ] || fail "/run/kova not 0750 root:kova"
  grep -q '>/usr/libexec/kova/kova-service-install</annotate>' \
    "$root/usr/share/polkit-1/actions/net.kova.service-install.policy" ||
    fail "the polkit action does not name the installer"
  [ -x "$root/usr/libexec/kova/kova-service-install" ] || fail "no installer"

  step "systemd-analyze verify"
  units=$(cd "$root" && ls lib/systemd/system/net.kova.*.service)
  [ -n "$units" ] || fail "no units"
  for unit in $units; do
    in_root systemd-analyze verify "/$unit" || fail "systemd-analyze verify /$unit"
    # Nothing enabled that the user did not ask for.
    [ -z "$(cd "$root" && find etc/systemd -name "$(basename "$unit")")" ] ||
      fail "$(basename "$unit") enabled by the install"
  done

  step "apt-get purge leaves nothing named after us"
  in_root apt-get purge -y kova >&2 || fail "apt-get purge"
  left=$(ours)
  [ -z "$left" ] || fail "left after purge: $left"

  step "install again, use as the app would, purge: back to the same files"
  before=$(snapshot)
  in_root dpkg -i "$deb" >&2 || fail "dpkg -i"
  for unit in $units; do
    name=$(basename "$unit")
    # What kova-service-install does: a unit under /etc, enabled.
    cp "$root/$unit" "$root/etc/systemd/system/$name"
    mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
    ln -sf "/etc/systemd/system/$name" "$root/etc/systemd/system/multi-user.target.wants/$name"
  done
  # What the services leave: state, the daemon's log, sockets.
  mkdir -p "$root/var/lib/kova/server" && touch "$root/var/lib/kova/server/state.json"
  touch "$root/var/log/kova-server.log" "$root/run/kova/helper.sock"
  in_root apt-get purge -y kova >&2 || fail "apt-get purge"
  after=$(snapshot)
  if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") >&2 || true
    fail "the purge left the files above"
  fi
  step "passed"
  exit 0
fi

# --- on the machine
if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: SKIPPED: needs root (it builds a Debian root and chroots into it)" >&2
  exit 0
fi
cd "$here"
missing=()
for p in mmdebstrap lintian; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi

start=$SECONDS
deb=$(bash scripts/package.sh | tail -n 1)
echo "package-test: built $deb in $((SECONDS - start)) s" >&2

echo "package-test: lintian" >&2
lintian --fail-on error "$deb" >&2 || {
  echo "package-test: FAILED: lintian reports errors" >&2
  exit 1
}

# The root is the host's release from the host's own package sources.
. /etc/os-release
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && sources+=("$f")
done
root=$(mktemp -d /tmp/kova-package-test.XXXXXX)
trap 'rm -rf --one-file-system "$root"' EXIT
mmdebstrap --variant=apt --include=debian-archive-keyring \
  --customize-hook="copy-in '$deb' /tmp" \
  --customize-hook="bash '$here/scripts/package-test.sh' --checks \"\$1\" '/tmp/$(basename "$deb")'" \
  "$VERSION_CODENAME" "$root" "${sources[@]}" </dev/null
echo "package-test: passed in $((SECONDS - start)) s" >&2
