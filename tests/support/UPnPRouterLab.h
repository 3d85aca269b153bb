// A home network for UPnP tests and benchmarks, in network namespaces this process
// creates (root only): a "router" namespace with a WAN link to an "internet"
// namespace and a LAN link to a "home" namespace, where the mapper runs. SSDP
// multicast is routed onto the LAN link in both LAN namespaces and goes nowhere else.
// The router is either Debian's miniupnpd (nftables backend) or the scripted router.
// Everything is removed when the lab goes away.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/NetnsLab.h"
#include "tests/support/TempDir.h"

namespace kova::test {

class UPnPRouterLab {
  public:
    static constexpr const char* kRouterLan = "192.168.77.1";
    static constexpr const char* kHome = "192.168.77.20";
    // The router's WAN address. Not a reserved range: miniupnpd refuses to forward
    // from one. It exists only inside these namespaces.
    static constexpr const char* kRouterWan = "100.200.0.2";
    static constexpr const char* kInternet = "100.200.0.1";
    static constexpr int kScriptedRouterPort = 5080;

    // Why the lab cannot run here, or empty when it can.
    static std::string unavailableReason(bool withMiniupnpd);

    explicit UPnPRouterLab(const std::string& tag);
    ~UPnPRouterLab();
    UPnPRouterLab(const UPnPRouterLab&) = delete;
    UPnPRouterLab& operator=(const UPnPRouterLab&) = delete;

    // The namespaces and links are up.
    [[nodiscard]] bool ready() const { return ready_; }

    // miniupnpd on the LAN side with Debian's settings, changed only where the lab
    // needs it (see the configuration written in the .cpp); false with a reason.
    bool startMiniupnpd(std::string* error);
    // The scripted router program on the LAN address, port kScriptedRouterPort,
    // with these extra arguments.
    bool startScriptedRouter(const std::string& program, const std::vector<std::string>& args,
                             std::string* error);
    // Stops whichever router runs (its nftables rules stay until the lab goes).
    void stopRouter();
    // What the router printed so far.
    [[nodiscard]] std::string routerLog() const;

    // Runs `work` on a thread that entered the home namespace, and waits for it.
    // Sockets and threads made by `work` belong to that namespace.
    void inHome(const std::function<void()>& work);
    // A program's standard output, run in the home namespace.
    std::string homeOutput(const std::vector<std::string>& argv);

    // Makes the router a working home router once miniupnpd runs: the LAN may reach
    // the WAN, masqueraded as the router's WAN address, and replies come back.
    bool forwardLanToWan(std::string* error);

    const std::string& homeNamespace() const { return home_; }
    const std::string& internetNamespace() const { return internet_; }
    const std::string& routerNamespace() const { return router_; }
    // The namespaces' lab, to run and start programs in them.
    NetnsLab& lab() { return lab_; }

  private:
    bool waitForRouterLog(const std::string& text, std::string* error);

    NetnsLab lab_;
    TempDir dir_;
    std::string router_, home_, internet_;
    std::string wanIf_, lanIf_;
    pid_t routerPid_ = 0;
    bool ready_ = false;
};

}  // namespace kova::test
