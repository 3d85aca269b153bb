/*
 * Brings the controller up against the scripted helper and takes it to a sent connect request or a
 * finished connection. SetUp has to run first, since connecting relies on its started helper,
 * server record and config; the readers then look at what the sink and the window recorded.
 */
#include "tests/app/ConnectionTestSupport.h"

#include "tests/support/ServerRecords.h"

namespace kova::test {

void ConnectionFixture::SetUp() {
    ASSERT_TRUE(helper.start());
    client.setDelegate(&app);
    reporter.setTestMode(true);
    app.networkAvailable = true;
    app.configContent = "client\ndev tun\n";
    app.currentServer = record({{"id", 7}, {"name", "Alpha"}, {"host", "203.0.113.7"}});
    app.showMainWindow();
    // Ready only now: showing the window of a ready helper asks for its state, and
    // tests script that state themselves.
    app.helperReady = true;
}

void ConnectionFixture::startConnect() {
    // Counted before connect(), so a later connect in the same test waits for its own request, not
    // an earlier one.
    const int before = helper.connectRequests();
    app.connect();
    ASSERT_TRUE(helperSaw([&] { return helper.connectRequests() > before; }));
}

void ConnectionFixture::reachConnected() {
    geo.base = "http://127.0.0.1:8765";
    helper.setConnectReply(true, std::nullopt);
    startConnect();
    helper.pushState(1);
    helper.pushState(2);
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Connected; }));
}

std::vector<RecordingEventSink::Sent> ConnectionFixture::events(const std::string& type) const {
    std::vector<RecordingEventSink::Sent> out;
    for (const auto& e : sink.sent) {
        if (e.type == type) out.push_back(e);
    }
    return out;
}

Json ConnectionFixture::lastServiceInfo() const {
    // Without a window or a recorded state the result is a default Json.
    if (!window || window->serviceStates.empty()) return Json();
    return window->serviceStates.back().info;
}

}  // namespace kova::test
