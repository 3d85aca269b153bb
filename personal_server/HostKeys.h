// The user defaults the personal-server agent keeps across launches.
#pragma once

namespace kova::host_keys {

inline constexpr const char* kServerId = "kovaHostServerId";
// A value of 0 or less makes port() fall back to the port in the daemon's info.
inline constexpr const char* kPort = "kovaHostPort";
inline constexpr const char* kRunning = "kovaHostRunning";
inline constexpr const char* kManualPortForward = "kovaHostManualPortForward";
inline constexpr const char* kName = "kovaHostName";
// notePublicIPv4 stores here only text that parses as IPv4.
inline constexpr const char* kPublicIP = "kovaHostPublicIP";
// Seconds since 1970.
inline constexpr const char* kPublicIPAt = "kovaHostPublicIPAt";
inline constexpr const char* kCarrierNAT = "kovaHostCarrierNAT";
inline constexpr const char* kVerifyFails = "kovaHostVerifyFails";
inline constexpr const char* kReachable = "kovaHostReachable";
inline constexpr const char* kPreferredPort = "kovaHostPreferredPort";
// The number of a LanAccessMode; lanAccess() reads a missing or out-of-range one as Owner.
inline constexpr const char* kLANAccess = "kovaHostLANAccess";
// The last name read from the certificate, used while the directory can't supply it.
inline constexpr const char* kOwnerCN = "kovaHostOwnerCN";
// The name last sent to the daemon; syncOwnerCNIfLearned compares it with ownerCN() to avoid
// sending it twice.
inline constexpr const char* kOwnerCNSent = "kovaHostOwnerCNSent";

// What deleting the server forgets ("kovaHostRunning" stays, as false).
inline constexpr const char* kRemovedOnDelete[] = {
    kServerId,    kPort,      kManualPortForward, kName,      kPublicIP, kPublicIPAt, kCarrierNAT,
    kVerifyFails, kReachable, kPreferredPort,     kLANAccess, kOwnerCN,  kOwnerCNSent};

}  // namespace kova::host_keys
