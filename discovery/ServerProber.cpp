#include "discovery/ServerProber.h"

#include <atomic>
#include <set>
#include <utility>

namespace kova {

namespace {

struct Job {
    std::string key;
    std::string host;
    long port = 0;
    std::int32_t secret = 0;
    std::int32_t ballast = 0;
};

std::int32_t lowSigned32(const Json& target, std::string_view key) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(jsonInteger(target, key).value_or(0)));
}

std::vector<Job> distinctJobs(const std::vector<Json>& targets) {
    std::vector<Job> jobs;
    std::set<std::string> keys;
    for (const Json& target : targets) {
        Job job;
        job.host = jsonString(target, "host").value_or("");
        job.port = static_cast<long>(jsonInteger(target, "port").value_or(0));
        if (job.host.empty() || job.port <= 0) continue;
        job.key = keyForTarget(target);
        if (!keys.insert(job.key).second) continue;
        job.secret = lowSigned32(target, "secret");
        job.ballast = lowSigned32(target, "ballast");
        jobs.push_back(std::move(job));
    }
    return jobs;
}

}  // namespace

// One run's state, shared by its worker threads and the tasks they post, so that nothing
// posted refers to the prober itself.
struct ServerProber::Run {
    // Spelled out: clang (the fuzz build) has no parenthesised aggregate initialisation.
    Run(MainQueue& queue, const HostProbe& hostProbe, std::shared_ptr<std::atomic<bool>> flag)
        : mainQueue(queue), probe(hostProbe), running(std::move(flag)) {}

    MainQueue& mainQueue;
    const HostProbe& probe;
    std::shared_ptr<std::atomic<bool>> running;
    std::vector<Job> jobs;
    Progress progress;
    Completion completion;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> remaining{0};
    std::mutex mutex;
    ProbeResults results;  // guarded by mutex
};

ServerProber::ServerProber(MainQueue& mainQueue, const HostProbe& probe, std::size_t maxConcurrent)
    : mainQueue_(mainQueue),
      probe_(probe),
      maxConcurrent_(maxConcurrent ? maxConcurrent : 1),
      running_(std::make_shared<std::atomic<bool>>(false)) {}

ServerProber::~ServerProber() {
    joinWorkers();
}

bool ServerProber::isRunning() const {
    return running_->load();
}

void ServerProber::joinWorkers() {
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
}

bool ServerProber::probeTargets(const std::vector<Json>& targets, Progress progress,
                                Completion completion) {
    if (running_->exchange(true)) return false;
    // Workers of the previous run have posted its completion and are exiting.
    joinWorkers();

    auto run = std::make_shared<Run>(mainQueue_, probe_, running_);
    run->jobs = distinctJobs(targets);
    run->progress = std::move(progress);
    run->completion = std::move(completion);
    run->remaining = run->jobs.size();
    if (run->jobs.empty()) {
        mainQueue_.post([run] {
            run->running->store(false);
            if (run->completion) run->completion(ProbeResults{});
        });
        return true;
    }
    const std::size_t threads = std::min(maxConcurrent_, run->jobs.size());
    for (std::size_t i = 0; i < threads; ++i) {
        workers_.emplace_back([run] { work(run); });
    }
    return true;
}

void ServerProber::work(const std::shared_ptr<Run>& run) {
    for (;;) {
        const std::size_t index = run->next.fetch_add(1);
        if (index >= run->jobs.size()) return;
        const Job& job = run->jobs[index];
        const KOVAProbeResult result =
            run->probe.probeHost(job.host, job.port, job.secret, job.ballast);
        {
            const std::lock_guard lock(run->mutex);
            run->results[job.key] = result;
        }
        if (run->progress) {
            run->mainQueue.post([run, key = job.key, result] { run->progress(key, result); });
        }
        if (run->remaining.fetch_sub(1) == 1) {
            ProbeResults all;
            {
                const std::lock_guard lock(run->mutex);
                all = run->results;
            }
            run->mainQueue.post([run, all = std::move(all)] {
                run->running->store(false);
                if (run->completion) run->completion(all);
            });
        }
    }
}

}  // namespace kova
