// Network namespaces a test creates for itself (as root), linked by veth pairs,
// with programs started inside them. Everything is removed when the lab goes
// away: processes it started are killed, namespaces deleted. Nothing a test
// sends leaves these namespaces.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace kova::test {

class NetnsLab {
  public:
    // Namespaces are named "kova-<tag><pid>-<role>".
    explicit NetnsLab(std::string tag);
    ~NetnsLab();
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    static bool runningAsRoot();

    // Creates a namespace with loopback up; returns its name (empty on failure).
    std::string addNamespace(const std::string& role);
    // A veth pair between two namespaces with an address (CIDR) on each end; the
    // interface names are returned through `nameA`/`nameB` when given.
    bool link(const std::string& nsA, const std::string& cidrA, const std::string& nsB,
              const std::string& cidrB, std::string* nameA = nullptr, std::string* nameB = nullptr);

    // Runs a program inside `ns` (empty: here) and waits; true when it exited 0.
    bool run(const std::string& ns, const std::vector<std::string>& argv);
    // The same, returning what it printed on standard output.
    std::string output(const std::string& ns, const std::vector<std::string>& argv);
    // Starts a program inside `ns` in the background, its output appended to
    // `logPath` (empty: discarded). 0 on failure.
    pid_t spawn(const std::string& ns, const std::vector<std::string>& argv,
                const std::string& logPath = {});
    // Sends `count` UDP datagrams of `size` bytes from inside `ns` to address:port,
    // an IPv4 or IPv6 literal (no program needed: a thread of this process enters the
    // namespace). True when every datagram was sent.
    bool sendUdp(const std::string& ns, const std::string& address, int port, int count, int size);
    // Sends `sig` and waits for the process to end (SIGKILL after 5 s).
    void stop(pid_t pid, int sig);
    // True while the process has not ended.
    static bool alive(pid_t pid);

  private:
    std::string tag_;
    std::vector<std::string> namespaces_;
    std::vector<pid_t> processes_;
    int links_ = 0;
};

}  // namespace kova::test
