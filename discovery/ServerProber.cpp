/*
 * Runs a batch of host probes on a few threads. probeTargets() reduces the targets to distinct
 * jobs in a shared Run, and each worker takes the next index, probes, stores the result and posts
 * progress; the worker that finishes the last job posts the completion. The Run is held by the
 * workers and by the posted tasks, so it lives as long as either needs it. The atomic running flag
 * admits one run at a time.
 */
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

// The first target with a given key wins; a later one with the same key is dropped even if its
// secret or ballast differs.
std::vector<Job> distinctJobs(const std::vector<ProbeTarget>& targets) {
    std::vector<Job> jobs;
    std::set<std::string> keys;
    for (const ProbeTarget& target : targets) {
        if (target.host.empty() || target.port <= 0) continue;
        Job job;
        job.key = keyForTarget(target);
        if (!keys.insert(job.key).second) continue;
        job.host = target.host;
        job.port = static_cast<long>(target.port);
        job.secret = target.secret;
        job.ballast = target.ballast;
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
    // Used only by worker threads, which the prober's destructor joins, so the probe need not
    // outlive the prober's destruction.
    const HostProbe& probe;
    // Shared with the prober, so a posted task can still clear it after the prober is gone.
    std::shared_ptr<std::atomic<bool>> running;
    std::vector<Job> jobs;
    Progress progress;
    Completion completion;
    std::atomic<std::size_t> next{0};
    // Set when the prober goes away: queued probes are not started and nothing more
    // is reported.
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> remaining{0};
    std::mutex mutex;
    ProbeResults results;  // guarded by mutex
};

// A limit of 0 is raised to 1, since a run without threads would never complete.
ServerProber::ServerProber(MainQueue& mainQueue, const HostProbe& probe, std::size_t maxConcurrent)
    : mainQueue_(mainQueue),
      probe_(probe),
      maxConcurrent_(maxConcurrent ? maxConcurrent : 1),
      running_(std::make_shared<std::atomic<bool>>(false)) {}

ServerProber::~ServerProber() {
    // Stopping first keeps the join short; otherwise it would wait for the whole queue of jobs.
    stop();
    joinWorkers();
}

void ServerProber::stop() {
    // Probes already under way end within their deadline; the rest never start.
    if (run_) run_->stopped = true;
    // Lets probeTargets() accept a new run at once, though that call first joins the old workers
    // and so waits for probes still under way.
    running_->store(false);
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

bool ServerProber::probeTargets(const std::vector<ProbeTarget>& targets, Progress progress,
                                Completion completion) {
    // Tests and sets in one step; a refused call leaves the flag as it was.
    if (running_->exchange(true)) return false;
    // Workers of the previous run have posted its completion and are exiting.
    joinWorkers();

    auto run = std::make_shared<Run>(mainQueue_, probe_, running_);
    run_ = run;
    run->jobs = distinctJobs(targets);
    run->progress = std::move(progress);
    run->completion = std::move(completion);
    // Must be set before the first worker starts, because workers count it down.
    run->remaining = run->jobs.size();
    if (run->jobs.empty()) {
        // With nothing to probe, the completion still goes through the main queue, as in a normal
        // run.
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
        if (run->stopped) return;
        // Each index is handed out once, so no job is probed twice; indexes past the end just end
        // the worker.
        const std::size_t index = run->next.fetch_add(1);
        if (index >= run->jobs.size()) return;
        const Job& job = run->jobs[index];
        const KOVAProbeResult result =
            run->probe.probeHost(job.host, job.port, job.secret, job.ballast);
        {
            const std::lock_guard lock(run->mutex);
            run->results[job.key] = result;
        }
        // Checked again because stop() may have come during the probe. Returning here also skips
        // the countdown, so the completion is not posted.
        if (run->stopped) return;
        if (run->progress) {
            run->mainQueue.post([run, key = job.key, result] { run->progress(key, result); });
        }
        // fetch_sub returns the value before the subtraction, so 1 is seen by exactly one worker,
        // the last. Each worker stores its result and posts progress before counting down, so by
        // now all results are in and all progress is posted.
        if (run->remaining.fetch_sub(1) == 1) {
            ProbeResults all;
            {
                const std::lock_guard lock(run->mutex);
                all = run->results;
            }
            run->mainQueue.post([run, all = std::move(all)] {
                // Cleared before the callback so that the completion itself can start another run.
                run->running->store(false);
                if (run->completion) run->completion(all);
            });
        }
    }
}

}  // namespace kova
