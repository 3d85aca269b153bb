// NAT, forwarding and home-network access of the hosted server: loads and removes the
// daemon's own nftables table, switches IPv4 forwarding and gives it back as found,
// keeps the LAN access mode and the owner's common name, writes the files and the
// script the server's learn-address calls read, and applies the mode to the clients
// already connected.
//
// Not thread-safe: owned by the server controller and used on its queue only. The
// command and log ports must outlive it.
#pragma once

#include <optional>
#include <string>

#include "core/SystemLog.h"
#include "daemon/LanAccess.h"
#include "daemon/SystemCommands.h"

namespace kova::daemon {

class HomeNetwork {
  public:
    HomeNetwork(SystemCommands& commands, SystemLog& log, std::string serverDir);

    // Masquerades the VPN subnet out of `extInterface` and turns forwarding on. The
    // failure text ("no default route", or why the table did not load) when it could
    // not; forwarding is then left as it was.
    [[nodiscard]] std::optional<std::string> natUp(const std::optional<std::string>& extInterface);
    // Removes our table and puts forwarding back to the value natUp found (untouched
    // when no natUp switched it).
    void natDown();

    int lanAccess() const { return lanAccess_; }
    const std::string& ownerCN() const { return ownerCN_; }
    // Values restored from saved state (the mode brought into range).
    void restore(int lanAccess, const std::string& ownerCN);

    // "lan-access" and "owner-cn" in the server folder. Why not, when a file could not
    // be written (a link planted at its name is refused and left alone).
    std::optional<std::string> writeLANAccessFiles();
    // "learn-address.sh", and an empty "clients/". Why not, as above.
    std::optional<std::string> writeLearnAddressScript();
    [[nodiscard]] bool clientAllowed(const std::optional<std::string>& cn) const;
    // Refills the allowed set from "clients/" in one transaction and drops the tracked
    // connections of every denied client into the private ranges.
    void applyLANAccess();
    // Out-of-range modes become 1; an empty owner keeps the one held. Applies the mode
    // to connected clients when `hosting` (the server is starting or running).
    void setLANAccess(int mode, const std::string& ownerCN, bool hosting);

  private:
    std::string path(const std::string& name) const;
    std::optional<std::string> writeFile(const char* name, std::string_view text, mode_t mode);

    SystemCommands& commands_;
    SystemLog& log_;
    std::string serverDir_;
    int lanAccess_ = kLanOwner;
    std::string ownerCN_;
};

}  // namespace kova::daemon
