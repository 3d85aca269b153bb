#!/usr/bin/env bash
# Installs every build, test and run dependency from Debian packages.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format ccache
  clang libclang-rt-14-dev locales
  qt6-base-dev libfontconfig-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsimdjson-dev libsecret-1-dev libsystemd-dev
  dbus gnome-keyring
  libicu-dev gettext
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev
  jq openssl curl
  # systemd-analyze checks the service units the installer writes; it runs
  # without systemd as the init system
  systemd
  openvpn nftables iproute2 xvfb
  # the personal-server daemon drops a client's tracked connections when its home
  # network access is withdrawn
  conntrack
  # the personal server's whole-product lab pings home-network and internet addresses
  # through the tunnel
  iputils-ping
  # the desktop: flags need a colour emoji font, the text a plain one; trayer is a
  # system tray host on Xvfb and xdotool gives the desktop test real input
  fonts-noto-color-emoji fonts-dejavu-core trayer xdotool
  tcpdump iperf3
  # the UPnP mapper's tests: a real IGD daemon (nftables backend) in the test's
  # namespaces, and a real client to check it with
  miniupnpd miniupnpd-nftables miniupnpc
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  # miniupnpd asks whether to start its daemon; it must not run on this machine:
  # the tests start their own inside network namespaces.
  echo "miniupnpd miniupnpd/start_daemon boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
