// The secret store adapter against a real Secret Service: a gnome-keyring-daemon on a
// private session bus made by dbus-run-session, with a fresh login keyring unlocked by
// a test password. The test runs itself again inside dbus-run-session, so the bus, the
// daemon and their environment belong to that child run alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "account/KeychainHelper.h"
#include "core/Files.h"
#include "platform/linux/LibsecretStore.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace kova::test {
namespace {

constexpr const char* kInnerMarker = "KOVA_KEYRING_TEST_INNER";
constexpr const char* kSkipMarker = "KOVA-KEYRING-SKIP: ";
constexpr const char* kPassword = "kova-test-keyring-password";

std::string findProgram(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// A child process with an argument vector and an environment, never a shell. Its
// standard input, and its standard output and error together, are pipes to us.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Its own process group, so that a run that hangs can be ended whole.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        std::vector<char*> args, vars;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
        args.push_back(nullptr);
        vars.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, args.data(),
                          vars.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() {
        stop();
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    void writeAndClose(const std::string& text) {
        if (stdin_ < 0) return;
        [[maybe_unused]] ssize_t n = ::write(stdin_, text.data(), text.size());
        ::close(stdin_);
        stdin_ = -1;
    }
    // Reads output until the child closes it or the time is up; false on timeout.
    bool readAll(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            if (n <= 0) return true;
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Ends the child's process group and collects the child; its exit status.
    int stop() {
        if (pid_ <= 0) return status_;
        ::kill(-pid_, SIGTERM);
        return wait();
    }
    int wait() {
        if (pid_ <= 0) return status_;
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
    }

    std::string output;

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// Waits, on a private main loop, until someone owns `name` on `bus`.
bool waitForBusName(GDBusConnection* bus, const char* name, unsigned seconds) {
    struct State {
        GMainLoop* loop;
        bool appeared = false;
    } state{g_main_loop_new(nullptr, FALSE)};
    const guint watch = g_bus_watch_name_on_connection(
        bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* s = static_cast<State*>(data);
            s->appeared = true;
            g_main_loop_quit(s->loop);
        },
        nullptr, &state, nullptr);
    const guint timer = g_timeout_add_seconds(
        seconds,
        [](gpointer data) {
            g_main_loop_quit(static_cast<State*>(data)->loop);
            return G_SOURCE_REMOVE;
        },
        &state);
    g_main_loop_run(state.loop);
    g_bus_unwatch_name(watch);
    if (!state.appeared) g_source_remove(timer);
    g_main_loop_unref(state.loop);
    return state.appeared;
}

struct ItemFacts {
    int count = 0;
    std::string objectPath;
    std::string service, account;
};

// What the service itself holds for an account of ours.
ItemFacts itemsFor(const std::string& account) {
    ItemFacts facts;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>("net.kova.vpn"));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL,
                                              nullptr, nullptr);
    g_hash_table_unref(attributes);
    for (GList* it = items; it; it = it->next) {
        auto* item = static_cast<SecretItem*>(it->data);
        ++facts.count;
        facts.objectPath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        GHashTable* held = secret_item_get_attributes(item);
        if (auto* s = static_cast<const char*>(g_hash_table_lookup(held, "service")))
            facts.service = s;
        if (auto* a = static_cast<const char*>(g_hash_table_lookup(held, "account")))
            facts.account = a;
        g_hash_table_unref(held);
    }
    g_list_free_full(items, g_object_unref);
    return facts;
}

// Locks the login keyring through the service, as the desktop does when the screen
// locks or the user asks.
bool lockLoginCollection() {
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
    if (!service) return false;
    GDBusProxy* login = nullptr;
    GList* collections = secret_service_get_collections(service);
    for (GList* it = collections; it; it = it->next) {
        auto* proxy = G_DBUS_PROXY(it->data);
        if (std::string(g_dbus_proxy_get_object_path(proxy)) ==
            "/org/freedesktop/secrets/collection/login")
            login = proxy;
    }
    bool locked = false;
    if (login) {
        GList* objects = g_list_append(nullptr, login);
        locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr) == 1;
        g_list_free(objects);
    }
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    return locked;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs inside dbus-run-session: start the keyring, then exercise the store.
void runAgainstKeyringDaemon() {
    const std::string daemon = findProgram("gnome-keyring-daemon");
    Child keyring({daemon, "--foreground", "--unlock", "--components=secrets"}, [] {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        return env;
    }());
    if (!keyring.started()) {
        std::printf("%sgnome-keyring-daemon could not be started\n", kSkipMarker);
        GTEST_SKIP() << "gnome-keyring-daemon could not be started";
    }
    keyring.writeAndClose(kPassword);

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr) << "no session bus inside dbus-run-session";
    const bool up = waitForBusName(bus, "org.freedesktop.secrets", 20);
    g_object_unref(bus);
    if (!up) {
        keyring.stop();
        std::printf("%sgnome-keyring-daemon did not take the Secret Service name: %s\n",
                    kSkipMarker, keyring.output.c_str());
        GTEST_SKIP() << "gnome-keyring-daemon did not start: " << keyring.output;
    }

    LibsecretStore store;
    MemoryUserDefaults defaults;
    RecordingLog log;
    KeychainHelper keychain(store, defaults, log);
    EXPECT_TRUE(keychain.storeAvailable());

    // Saved twice: one item, in the login collection, with our attributes.
    const std::string token = "tok-7f3a9c-secret-value";
    ASSERT_TRUE(keychain.saveAuthToken("first-token"));
    ASSERT_TRUE(keychain.saveAuthToken(token));
    EXPECT_EQ(keychain.retrieveAuthToken(), token);
    ItemFacts facts = itemsFor("authToken.2");
    EXPECT_EQ(facts.count, 1);
    EXPECT_EQ(facts.objectPath.rfind("/org/freedesktop/secrets/collection/login/", 0), 0u)
        << facts.objectPath;
    EXPECT_EQ(facts.service, "net.kova.vpn");
    EXPECT_EQ(facts.account, "authToken.2");

    // Port-level behaviour the helper relies on.
    EXPECT_EQ(store.add("net.kova.vpn", "authToken.2", "x"), SecretStatus::DuplicateItem);
    EXPECT_EQ(store.update("net.kova.vpn", "missing", "x"), SecretStatus::ItemNotFound);
    EXPECT_EQ(store.remove("net.kova.vpn", "missing"), SecretStatus::ItemNotFound);

    // UTF-8 text round-trips; empty and ill-formed data read as none.
    ASSERT_TRUE(keychain.saveEmail("user@example.com", "p\xc3\xa4ss w\xc3\xb6rd"));
    EXPECT_EQ(keychain.retrieveEmail(), "user@example.com");
    EXPECT_EQ(keychain.retrievePassword(), "p\xc3\xa4ss w\xc3\xb6rd");
    ASSERT_TRUE(keychain.saveValue("", "loginEmail"));
    EXPECT_EQ(keychain.retrieveEmail(), std::nullopt);
    ASSERT_EQ(store.add("net.kova.vpn", "raw", std::string("\xff\xfe", 2)), SecretStatus::Success);
    EXPECT_EQ(keychain.retrieveValueForAccount("raw"), std::nullopt);

    // The keyring on disk is encrypted: the token's text is not in it.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(dataHome, nullptr);
    const std::string keyringFile = fileText(std::string(dataHome) + "/keyrings/login.keyring");
    EXPECT_FALSE(keyringFile.empty());
    EXPECT_EQ(keyringFile.find(token), std::string::npos);

    // Deleting: missing items succeed silently, everything of ours goes.
    EXPECT_TRUE(keychain.deleteValueForAccount("never-saved"));
    EXPECT_TRUE(keychain.deleteAll());
    EXPECT_EQ(itemsFor("authToken.2").count, 0);
    EXPECT_EQ(keychain.retrieveAuthToken(), std::nullopt);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();

    // A locked keyring: the service is asked to unlock it, nobody can answer the prompt
    // here, and the item stays. The delete says so instead of passing for done.
    ASSERT_TRUE(keychain.saveAuthToken(token));
    ASSERT_TRUE(lockLoginCollection());
    EXPECT_EQ(store.remove("net.kova.vpn", "authToken.2"), SecretStatus::Locked);
    EXPECT_EQ(itemsFor("authToken.2").count, 1);
    EXPECT_FALSE(keychain.deleteAuthToken());
    EXPECT_EQ(itemsFor("authToken.2").count, 1);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back(), "KOVA: Keychain delete failed for authToken.2 (4)");

    keyring.stop();
}

TEST(LibsecretStoreIntegration, KeychainOverARealKeyringDaemon) {
    if (std::getenv(kInnerMarker)) {
        runAgainstKeyringDaemon();
        return;
    }
    const std::string session = findProgram("dbus-run-session");
    const std::string daemon = findProgram("gnome-keyring-daemon");
    if (session.empty() || daemon.empty()) {
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed "
                        "(scripts/setup.sh installs them)";
    }
    TempDir home;
    const std::string runtime = home.file("run");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    std::vector<std::string> env = {
        std::string(kInnerMarker) + "=1",
        "HOME=" + home.path(),
        "XDG_DATA_HOME=" + home.file("data"),
        "XDG_CONFIG_HOME=" + home.file("config"),
        "XDG_CACHE_HOME=" + home.file("cache"),
        "XDG_RUNTIME_DIR=" + runtime,
        "PATH=/usr/bin:/bin",
    };
    if (const char* value = std::getenv("UBSAN_OPTIONS"))
        env.push_back(std::string("UBSAN_OPTIONS=") + value);
    // libsecret's item proxies keep three 8-byte blocks of GIO's asynchronous set-up
    // past their end; the suppression names that path only, which needs full stacks
    // through the system libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                  "fast_unwind_on_malloc=0");
    const std::string suppressions = home.file("lsan.supp");
    ASSERT_FALSE(writeFileAtomically(suppressions, "leak:secret_item_new_for_dbus_path\n", 0600));
    env.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
    // This binary by its own path: "/proc/self/exe" would name dbus-run-session there.
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Child run({session, "--", self,
               std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
              env);
    ASSERT_TRUE(run.started());
    const bool finished = run.readAll(std::chrono::seconds(90));
    const int status = finished ? run.wait() : run.stop();
    ASSERT_TRUE(finished) << "the keyring run did not finish in 90 s:\n" << run.output;
    if (auto at = run.output.find(kSkipMarker); at != std::string::npos) {
        GTEST_SKIP() << run.output.substr(
            at + std::char_traits<char>::length(kSkipMarker),
            run.output.find('\n', at) - at - std::char_traits<char>::length(kSkipMarker));
    }
    EXPECT_EQ(status, 0) << run.output;
}

TEST(LibsecretStoreIntegration, WithoutASessionBusNothingIsStoredAnywhere) {
    if (std::getenv(kInnerMarker)) GTEST_SKIP() << "runs outside the private bus only";
    TempDir dir;
    // A bus address nobody listens on: as on machines without a session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str(), 1);
    LibsecretStore store;
    MemoryUserDefaults defaults;
    RecordingLog log;
    KeychainHelper keychain(store, defaults, log);
    EXPECT_FALSE(keychain.storeAvailable());
    EXPECT_FALSE(keychain.saveAuthToken("token"));
    EXPECT_EQ(keychain.retrieveAuthToken(), std::nullopt);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"KOVA: Keychain save failed for authToken.2 (3)"}));
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace kova::test
