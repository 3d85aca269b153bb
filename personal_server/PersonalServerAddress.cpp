// The agent's questions to the router and the backend about addresses and ports: the
// port choice, the public address and the router's view of the port for the log.
// Each router question runs as background work with a router object of its own.
#include <chrono>

#include "core/Localization.h"
#include "core/LogText.h"
#include "personal_server/HostAddresses.h"
#include "personal_server/HostKeys.h"
#include "personal_server/PersonalServerAgent.h"
#include "personal_server/PortChoice.h"

namespace kova {

using namespace host_keys;

namespace {

// Ten minutes, compared with the age of kPublicIPAt.
constexpr double kPublicAddressFreshSeconds = 600;

double secondsSince1970(SystemTime when) {
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

}  // namespace

// Gathers the input on the main queue, lets choosePort query the router and the local ports on the
// worker, and brings the choice back to the main queue. The worker works on a snapshot, so a
// setting changed meanwhile doesn't affect this choice.
void PersonalServerAgent::choosePortWithCompletion(
    std::function<void(int port, bool mapped)> completion) {
    PortChoiceInput input;
    // The port in use is put forward only for a configured server; otherwise 0 is passed.
    input.candidates = portCandidatesPreferring(configured() && port() > 0 ? port() : 0);
    input.preferredPort = static_cast<int>(preferredPort());
    input.currentPort = static_cast<int>(port());
    input.lanIP = lanIP();
    const auto epoch = configurationEpoch_;
    // The work captures these references instead of the agent, which may be destroyed while the
    // work runs; the ports must outlive both.
    HomeRouterFactory& routers = ports_.routers;
    const UdpPortCheck& udpPorts = ports_.udpPorts;
    MainQueue& queue = ports_.queue;
    ports_.background.run([&routers, &udpPorts, &queue, input = std::move(input),
                           back = guarded([this, epoch, completion](const PortChoice& choice) {
                               // A router behind carrier NAT shows a shared address: not ours.
                               if (choice.routerAddress &&
                                   !KOVAIsPrivateIPv4(*choice.routerAddress)) {
                                   notePublicIPv4(choice.routerAddress, epoch);
                               }
                               completion(choice.port, choice.mapped);
                           })]() mutable {
        auto router = routers.makeRouter();
        PortChoice choice = choosePort(input, *router, udpPorts);
        // The guarded handler is only moved on the worker. It is called on the main queue, so the
        // check that the agent still lives happens there as well.
        queue.post(
            [back = std::move(back), choice = std::move(choice)]() mutable { back(choice); });
    });
}

// Asks the router first and leaves the decision to afterRouterAddress, which turns to the backend
// when the router gave no usable public address.
void PersonalServerAgent::resolvePublicIPv4WithCompletion(AddressCompletion completion) {
    const auto epoch = configurationEpoch_;
    HomeRouterFactory& routers = ports_.routers;
    MainQueue& queue = ports_.queue;
    ports_.background.run(
        [&routers, &queue,
         back = guarded([this, epoch, completion](const std::optional<std::string>& address) {
             afterRouterAddress(address, epoch, completion);
         })]() mutable {
            auto router = routers.makeRouter();
            std::optional<std::string> address;
            // A router that doesn't answer leaves the address empty, which leads to the backend
            // lookup.
            if (router->isAvailable()) address = router->externalIPAddress();
            queue.post([back = std::move(back), address = std::move(address)]() mutable {
                back(address);
            });
        });
}

// Three cases: a public address is taken as it is; a private or shared one, such as one in
// 100.64/10, sets the carrier NAT flag and asks the backend; no address clears the flag and asks
// the backend.
void PersonalServerAgent::afterRouterAddress(const std::optional<std::string>& address,
                                             std::uint64_t epoch,
                                             const AddressCompletion& completion) {
    const bool present = address && !address->empty();
    // Deleting the server removes this key; a late reply must not bring it back.
    if (epoch == configurationEpoch_) {
        ports_.defaults.set(kCarrierNAT, present && KOVAIsPrivateIPv4(*address));
    }
    if (present && !KOVAIsPrivateIPv4(*address)) {
        notePublicIPv4(address, epoch);
        if (completion) completion(address);
        return;
    }
    // The caller gets the backend's answer as it came, including none, whether or not
    // notePublicIPv4 stores it.
    ports_.backend.fetchPublicIPv4(
        guarded([this, epoch, completion](std::optional<std::string> lookedUp) {
            notePublicIPv4(lookedUp, epoch);
            if (completion) completion(lookedUp);
        }));
}

void PersonalServerAgent::notePublicIPv4(const std::optional<std::string>& address,
                                         std::uint64_t epoch) {
    if (epoch != configurationEpoch_ || !address || !isIPv4Text(*address)) return;
    // An unchanged address is neither written nor announced, so repeated lookups don't wake the
    // observers.
    if (*address == ports_.defaults.string(kPublicIP).value_or("")) return;
    ports_.defaults.set(kPublicIP, *address);
    publish();
}

// Runs after each status reply from the daemon, so the age check is what keeps it from starting a
// lookup every time.
void PersonalServerAgent::refreshPublicAddress() {
    if (!configured()) return;
    const double now = secondsSince1970(ports_.queue.nowSystem());
    const auto stored = ports_.defaults.string(kPublicIP);
    const auto at = ports_.defaults.object(kPublicIPAt);
    // Skipping needs both a stored address and a numeric time. With 1000 stored, a call at 1599
    // returns and one at 1600 looks up again. Without an address the lookup runs whatever the time
    // says.
    if (stored && !stored->empty() && at && at->is_number() &&
        now - at->get<double>() < kPublicAddressFreshSeconds) {
        return;
    }
    // Written before the lookup ends, so with an address already stored, a refresh in the meantime
    // doesn't start a second one. A failed lookup keeps the old address for another ten minutes.
    ports_.defaults.set(kPublicIPAt, now);
    resolvePublicIPv4WithCompletion(nullptr);
}

void PersonalServerAgent::logRouterViewOfPort() {
    // Port and LAN address are read here because the agent's state belongs to the main queue; the
    // worker gets copies.
    const long serverPort = port();
    const std::string lan = lanIP().value_or("?");
    HomeRouterFactory& routers = ports_.routers;
    MainQueue& queue = ports_.queue;
    ports_.background.run(
        [&routers, &queue, serverPort, lan, back = guarded([this](const std::string& line) {
                                                ports_.account.appendLog(line);
                                            })]() mutable {
            auto router = routers.makeRouter();
            std::string line;
            if (router->isAvailable()) {
                // None here means that the router lists no mapping for the port, or gave no answer
                // about it; the line then says "no forward".
                const auto client =
                    router->internalClientForUDPExternalPort(static_cast<std::int32_t>(serverPort));
                const auto wan = router->externalIPAddress();
                // Text from the router is escaped before it enters the log line. The temporary
                // strings behind c_str() live until format returns.
                line = format("Router: udp/%ld → %s (this computer %s, router WAN %s)", serverPort,
                              escapeControlCharacters(client.value_or("no forward")).c_str(),
                              lan.c_str(), escapeControlCharacters(wan.value_or("?")).c_str());
            } else {
                line = format("Router: no UPnP answer (udp/%ld, this computer %s)", serverPort,
                              lan.c_str());
            }
            queue.post([back = std::move(back), line = std::move(line)]() mutable { back(line); });
        });
}

}  // namespace kova
