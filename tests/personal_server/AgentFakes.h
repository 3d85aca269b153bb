// Stand-ins for the personal-server agent's ports, on virtual time: a daemon and a
// backend that answer on the main queue (or hold an answer until the test releases
// it), an account, a router with a table of mappings, busy ports, interfaces, and
// background work that runs at once on the calling thread.
// A LAN of one physical interface is set with setLan().
#pragma once

#include <arpa/inet.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/MainQueue.h"
#include "core/NetworkInterfaces.h"
#include "personal_server/BackgroundWork.h"
#include "personal_server/HomeRouter.h"
#include "personal_server/HomeServerBackend.h"
#include "personal_server/PersonalServerAccount.h"
#include "personal_server/ServerDaemon.h"
#include "personal_server/UdpPortCheck.h"

namespace kova::test {

// Answers go through the main queue; a held operation keeps its answers until release().
class Answers {
  public:
    explicit Answers(MainQueue& queue) : queue_(queue) {}
    // Counts the call before looking at `held`, so count() also includes requests whose reply is
    // still waiting. Whether a reply waits is settled here, when the request is made: naming an
    // operation in `held` afterwards does not catch a reply that is already posted.
    void answer(const std::string& operation, std::function<void()> reply) {
        ++calls[operation];
        if (held.count(operation)) {
            waiting_[operation].push_back(std::move(reply));
            return;
        }
        // Posting instead of calling means the requester has returned before its completion runs,
        // and nothing is delivered until the test runs the queue.
        queue_.post(std::move(reply));
    }
    // Posts the held answers of `operation` (and stops holding it).
    void release(const std::string& operation) {
        // The name goes first, so a request made after this point is answered normally. The held
        // replies are only posted here, in the order they were asked, and run with the queue. For
        // an operation nobody asked, the lookup below makes an empty list, posts nothing, and the
        // last line removes it again.
        held.erase(operation);
        for (auto& reply : waiting_[operation]) queue_.post(std::move(reply));
        waiting_.erase(operation);
    }
    int count(const std::string& operation) const {
        // Looks up without inserting, so asking for a count leaves `calls` empty for the tests
        // that check nothing was asked at all.
        auto it = calls.find(operation);
        return it == calls.end() ? 0 : it->second;
    }
    // Tests insert operation names such as "status" or "verify" here; release() takes them out.
    std::set<std::string> held;
    std::map<std::string, int> calls;

  private:
    MainQueue& queue_;
    std::map<std::string, std::vector<std::function<void()>>> waiting_;
};

// Arguments are recorded when a method is called, but each reply is built when it is delivered. A
// test can therefore change `state`, an error or a flag while an answer is held, and the late
// answer carries the new value.
class FakeServerDaemon final : public ServerDaemon {
  public:
    explicit FakeServerDaemon(MainQueue& queue) : answers(queue) {}

    // Answered directly and not through `answers`, so it leaves no trace in the call counts.
    bool isDaemonInstalled() const override { return installed; }
    void ensureInstalledWithCompletion(InstallCompletion completion) override {
        answers.answer("install", [this, completion] {
            // A failed installation leaves `installed` as it was.
            if (installError) return completion(false, installError);
            installed = true;
            completion(true, std::nullopt);
        });
    }
    void configureWithServerBinary(const std::string& serverBinary, const std::string& config,
                                   const ServerPKIEntries& pki, int port,
                                   ConfigureCompletion completion) override {
        // Kept before the answer, so a test sees what was sent even when the configuration is then
        // refused or held.
        configuredBinary = serverBinary;
        configuredText = config;
        configuredPki = pki;
        configuredPort = port;
        answers.answer("configure", [this, completion] {
            // An error holding an empty text is still an error: the optional is set, so the reply
            // is a failure whose message is "". The tests use this to reach the agent's own
            // default messages.
            if (configureError) return completion(false, false, configureError);
            // Only this key changes; the port given to the call is not copied into the status
            // information.
            info["configured"] = true;
            completion(true, portForwardOpen, std::nullopt);
        });
    }
    void deconfigureWithCompletion(OkCompletion completion) override {
        answers.answer("deconfigure", [this, completion] {
            // Replaces the whole object, so a port or client count placed there by a test goes
            // too.
            info = Json{{"configured", false}};
            state = 0;
            completion(true);
        });
    }
    void startServerWithCompletion(StartCompletion completion) override {
        answers.answer("start", [this, completion] {
            if (startError) return completion(false, startError);
            // No push follows a start or a stop. The new state shows only in a later status reply,
            // or when the test calls the agent's hostStateDidChange itself.
            state = 2;
            completion(true, std::nullopt);
        });
    }
    void stopServerWithCompletion(OkCompletion completion) override {
        answers.answer("stop", [this, completion] {
            state = 0;
            completion(true);
        });
    }
    void setLANAccess(std::int64_t mode, const std::optional<std::string>& ownerCN,
                      OkCompletion completion) override {
        // The two lists grow together, one entry per call, including calls that are answered with
        // a refusal.
        lanModes.push_back(mode);
        ownerNames.push_back(ownerCN);
        answers.answer("setLANAccess", [this, completion] { completion(lanAccessOk); });
    }
    void getHostStatusWithCompletion(StatusCompletion completion) override {
        answers.answer("status", [this, completion] {
            // A copy, so the "state" key appears in the reply but never in `info`.
            Json reply = info;
            reply["state"] = state;
            completion(state, reply);
        });
    }

    Answers answers;
    bool installed = true;
    std::optional<Error> installError;
    std::optional<std::string> configureError;
    std::optional<std::string> startError;
    bool portForwardOpen = true;
    bool lanAccessOk = true;
    std::int64_t state = 0;
    Json info = Json{{"configured", false}};
    std::string configuredBinary;
    std::string configuredText;
    ServerPKIEntries configuredPki;
    // -1 until the first configure call.
    int configuredPort = -1;
    std::vector<std::int64_t> lanModes;
    std::vector<std::optional<std::string>> ownerNames;
};

// Records each request as it is made and answers it from the fields below as they stand at
// delivery. The account token is kept for a registration only; the other methods leave that
// argument unnamed.
class FakeHomeServerBackend final : public HomeServerBackend {
  public:
    explicit FakeHomeServerBackend(MainQueue& queue) : answers(queue) {}

    void registerHomeServer(const std::string& token, const std::string& name, long port,
                            const std::string& publicIP, ObjectCompletion completion) override {
        registered.push_back({token, name, port, publicIP});
        answers.answer("register", [this, completion] {
            // The completion takes either an error or a JSON object, so a failure is told apart by
            // the type of its argument.
            if (registerError) return completion(*registerError);
            completion(registerReply);
        });
    }
    void verifyHomeServer(std::int64_t serverId, const std::string&,
                          VerifyCompletion completion) override {
        verifiedIds.push_back(serverId);
        // Two separate answers: whether a check was made at all, and whether it got through. With
        // `performed` false, `reachable` is still passed on and carries no finding.
        answers.answer("verify", [this, completion] { completion(performed, reachable); });
    }
    void onlineHomeServer(std::int64_t serverId, const std::string&, long port,
                          const std::string& publicIP, OnlineCompletion completion) override {
        online.push_back({serverId, port, publicIP});
        answers.answer("online", [this, completion] { completion(true, onlineIP); });
    }
    void offlineHomeServer(std::int64_t serverId, const std::string&,
                           DoneCompletion completion) override {
        offlineIds.push_back(serverId);
        answers.answer("offline", [completion] { completion(true); });
    }
    void deregisterHomeServer(std::int64_t serverId, const std::string&,
                              DoneCompletion completion) override {
        deregisteredIds.push_back(serverId);
        // Replies false, unlike its neighbours, so a delete in these tests runs against a backend
        // that did not confirm it and must finish all the same.
        answers.answer("deregister", [completion] { completion(false); });
    }
    void renameHomeServer(std::int64_t serverId, const std::string& name, const std::string&,
                          DoneCompletion completion) override {
        renames.emplace_back(serverId, name);
        answers.answer("rename", [completion] { completion(true); });
    }
    void fetchPublicIPv4(AddressCompletion completion) override {
        // An empty optional here is a lookup that found no address.
        answers.answer("publicIPv4", [this, completion] { completion(lookedUpIPv4); });
    }
    void fetchGeo(ObjectCompletion completion) override {
        answers.answer("geo", [this, completion] {
            if (geoError) return completion(*geoError);
            // The text is passed on unchecked, which lets a test answer with something that is not
            // an address.
            completion(Json{{"ip", geoIP}});
        });
    }

    struct Registration {
        std::string token;
        std::string name;
        long port;
        std::string publicIP;
    };
    struct Online {
        std::int64_t serverId;
        long port;
        std::string publicIP;
    };

    Answers answers;
    // Null until filled; the test rig puts a complete registration here before any setup.
    Json registerReply;
    std::optional<Error> registerError;
    bool performed = true;
    bool reachable = true;
    std::optional<std::string> onlineIP;
    std::optional<std::string> lookedUpIPv4 = std::string("198.51.100.9");
    std::optional<Error> geoError;
    std::string geoIP = "198.51.100.9";
    std::vector<Registration> registered;
    std::vector<std::int64_t> verifiedIds;
    std::vector<Online> online;
    std::vector<std::int64_t> offlineIds;
    std::vector<std::int64_t> deregisteredIds;
    std::vector<std::pair<std::int64_t, std::string>> renames;
};

class FakeAccount final : public PersonalServerAccount {
  public:
    std::optional<std::string> authToken() const override { return token; }
    std::optional<std::string> userName() const override { return name; }
    std::optional<std::string> userEmail() const override { return email; }
    ConnectionState connectionState() const override { return state; }
    // Points into the optional, so the pointer holds only until `directory` is reset or assigned
    // again.
    const Json* cachedDirectory() const override { return directory ? &*directory : nullptr; }
    void appendLog(const std::string& line) override { log.push_back(line); }

    std::optional<std::string> token = std::string("token-1");
    std::optional<std::string> name = std::string("Ada Lovelace");
    std::optional<std::string> email = std::string("ada@example.com");
    ConnectionState state = ConnectionState::Disconnected;
    std::optional<Json> directory;
    std::vector<std::string> log;
};

// One router shared by every router object the factory makes (the home network).
struct RouterTable {
    // When false, no address, no mapping and no addition succeeds, but the table keeps its
    // contents.
    bool available = true;
    std::optional<std::string> wanAddress = std::string("203.0.113.1");
    std::map<int, std::string> mappings;  // external port -> internal client
    std::set<int> refusedPorts;           // additions the router does not accept
    // Counts the routers made, which is how a test sees whether the agent asked the router again.
    int made = 0;
};

class FakeRouter final : public HomeRouter {
  public:
    explicit FakeRouter(RouterTable& table) : table_(table) {}
    bool isAvailable() override { return table_.available; }
    std::optional<std::string> externalIPAddress() override {
        return table_.available ? table_.wanAddress : std::nullopt;
    }
    std::optional<std::string> internalClientForUDPExternalPort(std::int32_t port) override {
        auto it = table_.mappings.find(port);
        if (!table_.available || it == table_.mappings.end()) return std::nullopt;
        return it->second;
    }
    bool addUDPMapping(std::int32_t port, const std::string& internalIP,
                       const std::string&) override {
        // Refused ports matter only for additions: a mapping already in the table for such a port
        // is still reported.
        if (!table_.available || table_.refusedPorts.count(port)) return false;
        // A port has one client, so a second addition replaces the first, even when it belonged to
        // another device.
        table_.mappings[port] = internalIP;
        return true;
    }

  private:
    // The table belongs to the factory, so a router must not outlive the factory that made it.
    RouterTable& table_;
};

class FakeRouterFactory final : public HomeRouterFactory {
  public:
    std::unique_ptr<HomeRouter> makeRouter() override {
        ++table.made;
        return std::make_unique<FakeRouter>(table);
    }
    RouterTable table;
};

class FakeInterfaces final : public NetworkInterfaces {
  public:
    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const override {
        return addresses;
    }
    // Replaces the whole list with one interface that is up and marked as a physical LAN. The mark
    // does not depend on the address, so a public address can be given as well.
    void setLan(const std::string& dotted) {
        InterfaceAddress a;
        a.name = "eth0";
        a.up = true;
        a.physicalLan = true;
        a.ipv4 = true;
        a.hasNetmask = true;
        in_addr parsed{};
        ::inet_pton(AF_INET, dotted.c_str(), &parsed);
        a.address = ntohl(parsed.s_addr);
        a.netmask = 0xFFFFFF00u;
        addresses = std::vector<InterfaceAddress>{a};
    }
    // Unset until setLan() is called, which stands for a machine without a network.
    std::optional<std::vector<InterfaceAddress>> addresses;
};

class InlineBackgroundWork final : public BackgroundWork {
  public:
    // The work has finished when this returns, so whatever it posts to the main queue is already
    // there and no thread has to be joined.
    void run(std::function<void()> work) override {
        ++runs;
        work();
    }
    int runs = 0;
};

class BusyPorts final : public UdpPortCheck {
  public:
    bool canBind(int port) const override { return !busy.count(port) && !allBusy; }
    std::set<int> busy;
    bool allBusy = false;
};

}  // namespace kova::test
