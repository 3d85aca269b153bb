# Build settings shared by the app, the root services, the tools and the tests.
# Each is a cache variable so a release build can set real values.

set(KOVA_BUILD_NUMBER "1" CACHE STRING "Build number reported by app, helper and daemon")

# Backend bases, tried in this order; empty ones are skipped. The default build
# points at the local dev backend on loopback, by IP literal.
set(KOVA_API_SITE_BASE "" CACHE STRING "Web-site base (also an API route)")
set(KOVA_API_PRIMARY_BASE "http://127.0.0.1:8765" CACHE STRING "Primary API base")
set(KOVA_API_FALLBACK_BASE "" CACHE STRING "IPv4-literal fallback API base")
set(KOVA_DEV_API_HOST "127.0.0.1:8765" CACHE STRING "Host that marks a development backend")

set(KOVA_KVEN_SEED "0x5EED4B0A" CACHE STRING "32-bit seed of the payload substitution table")

set(KOVA_PROBE_LABEL "KOVA-PROBE-v1" CACHE STRING "Probe label, exactly 13 ASCII bytes")
set(KOVA_PROBE_BALLAST_ADDEND "0x9E3779B9" CACHE STRING "Probe ballast addend (32-bit)")
set(KOVA_PROBE_EPOCH_SECONDS "30" CACHE STRING "Probe epoch length in seconds")

set(KOVA_RUN_DIR "/run/kova" CACHE STRING "Folder of the root services' sockets")
set(KOVA_INSTALLED_APP_PATH "/usr/bin/kova" CACHE STRING "Installed path of the desktop app")
set(KOVA_HELPER_PATH "/usr/libexec/kova/net.kova.helper" CACHE STRING "Installed VPN helper")
set(KOVA_OPENVPN_PATH "/usr/sbin/openvpn" CACHE STRING "OpenVPN the VPN helper runs")
set(KOVA_SERVER_OPENVPN_PATH "/usr/sbin/openvpn" CACHE STRING
    "The only OpenVPN server executable the daemon stages and runs")
set(KOVA_SERVER_DAEMON_PATH "/usr/libexec/kova/net.kova.server" CACHE STRING "Installed daemon")
set(KOVA_DAEMON_DIR "/var/lib/kova/server" CACHE STRING "Daemon state folder")
set(KOVA_DATA_DIR "${CMAKE_INSTALL_PREFIX}/share/kova" CACHE STRING "Installed resources")
set(KOVA_TEAM_ID "KOVA000000" CACHE STRING "Expected package signer id (10 characters)")

string(LENGTH "${KOVA_PROBE_LABEL}" _kova_label_length)
if(NOT _kova_label_length EQUAL 13)
  message(FATAL_ERROR "KOVA_PROBE_LABEL must be exactly 13 bytes")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/UpdateSigningKey.cmake)

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in
               ${CMAKE_BINARY_DIR}/generated/kova/BuildSettings.h @ONLY)
