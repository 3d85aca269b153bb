// Decode throughput of KVEN payloads, next to the coreutils pipeline that does the same
// work (base64 -d | tr with the inverse table) on the same body.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/Kven.h"

// Times three in-process decoders and an external pipeline on the same generated text, at 1 and 16
// MiB. Inputs are made once per size and shared through a global map. Each benchmark function
// stores its mean seconds per run in a second set of maps keyed by size. main reads those after
// the benchmarks have run, prints the ratios between them and removes the temporary files. The
// library may call a function several times with growing iteration counts; the last call
// overwrites the earlier means.
extern char** environ;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Configuration-like text with some multi-byte characters, `size` bytes long.
std::string plainText(std::size_t size) {
    const std::string line =
        R"({"host":"se-sto-42.example","port":1194,"country":"Sverige","city":"Malmö €"},)"
        "\n";
    std::string text;
    // Room for one line more than asked, because the loop appends whole lines and may overshoot
    // before the text is cut back.
    text.reserve(size + line.size());
    while (text.size() < size) text += line;
    // The cut may land inside "ö" or "€". The loop below then removes every trailing byte with the
    // high bit set, a complete character at the end included, so the text can be up to three bytes
    // shorter than asked.
    text.resize(size);
    // Do not cut a multi-byte character in half.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80)) text.pop_back();
    return text;
}

struct Fixture {
    std::string plain;
    std::string payload;   // "KVEN\n" + body wrapped at 76 with LF, as base64(1) writes it
    std::string oneLine;   // "KVEN\n" + the body on one line, as the backend sends it
    std::string bodyPath;  // the body alone, for the pipeline
};

// A std::map keeps its elements in place when others are added, so the references fixture() hands
// out stay valid.
std::map<std::size_t, Fixture> gFixtures;

// Builds the inputs on first use of a size and returns the stored ones afterwards. A failure to
// write the file aborts the program, since the pipeline would have nothing valid to read.
const Fixture& fixture(std::size_t size) {
    auto& fixtures = gFixtures;
    auto it = fixtures.find(size);
    if (it != fixtures.end()) return it->second;
    Fixture f;
    f.plain = plainText(size);
    f.payload = kova::kova_encryptProfile(f.plain, {.wrapColumn = 76});
    f.oneLine = kova::kova_encryptProfile(f.plain);
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char path[] = "/tmp/kova-kven-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    // Skips the five bytes of "KVEN\n". Those four letters are valid Base64 themselves, so base64
    // -d would turn them into three extra bytes.
    const std::string body = f.payload.substr(5);
    if (write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::abort();
    close(fd);
    f.bodyPath = path;
    return fixtures.emplace(size, std::move(f)).first->second;
}

// Writes a table as an argument for tr, one three-digit octal escape per byte value: 10 becomes
// \012. Escaping every value keeps characters such as '-' and '\' from having a special meaning to
// tr, and lets byte 0 be passed in a C string.
std::string octalSet(const kova::KvenTable& values) {
    std::string set;
    char buf[8];
    for (const auto v : values) {
        std::snprintf(buf, sizeof buf, "\\%03o", v);
        set += buf;
    }
    return set;
}

// Runs base64 -d <body> | tr <identity> <inverse> with its output going to outFd.
// Arguments are passed as vectors; no shell is involved.
bool runPipeline(const std::string& bodyPath, int outFd) {
    // With every byte value listed in order as the first set, tr replaces byte i by entry i of the
    // second set, which is exactly a lookup in the inverse table.
    kova::KvenTable identity;
    for (int i = 0; i < 256; ++i) identity[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
    // Both sets are static, so they are built in the first call only. That call is the untimed
    // check in BM_CoreutilsPipeline, and the timed runs do not pay for it.
    static const std::string from = octalSet(identity);
    static const std::string to =
        octalSet(kova::kvenInverse(kova::kvenTable(kova::build::kKvenSeed)));

    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    posix_spawn_file_actions_t decodeActions, trActions;
    posix_spawn_file_actions_init(&decodeActions);
    // Actions run in the order added: the pipe end is first copied to standard output, and only
    // then are the original descriptors closed.
    posix_spawn_file_actions_adddup2(&decodeActions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&decodeActions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&decodeActions, pipeFds[1]);
    posix_spawn_file_actions_init(&trActions);
    posix_spawn_file_actions_adddup2(&trActions, pipeFds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&trActions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&trActions, pipeFds[0]);
    // tr must not keep a copy of the write end; while one is open, its own input would never reach
    // end of file.
    posix_spawn_file_actions_addclose(&trActions, pipeFds[1]);

    // The spawn interface wants non-const pointers but does not change the strings. The null
    // pointer ends each list.
    std::vector<char*> decodeArgs = {const_cast<char*>("base64"), const_cast<char*>("-d"),
                                     const_cast<char*>(bodyPath.c_str()), nullptr};
    std::vector<char*> trArgs = {const_cast<char*>("tr"), const_cast<char*>(from.c_str()),
                                 const_cast<char*>(to.c_str()), nullptr};
    pid_t decodePid = -1, trPid = -1;
    // tr is not started if base64 could not be. The process ids start at -1, so the waits below
    // cover only what was started.
    const bool spawned =
        posix_spawnp(&decodePid, "base64", &decodeActions, nullptr, decodeArgs.data(), environ) ==
            0 &&
        posix_spawnp(&trPid, "tr", &trActions, nullptr, trArgs.data(), environ) == 0;
    // The parent's copies must be closed before waiting: an open write end would keep tr reading
    // forever, and an open read end could leave base64 blocked on a full pipe if tr did not start.
    close(pipeFds[0]);
    close(pipeFds[1]);
    posix_spawn_file_actions_destroy(&decodeActions);
    posix_spawn_file_actions_destroy(&trActions);
    int status = 0;
    bool ok = spawned;
    // ok stands last so that waitpid runs even after an earlier failure and no zombie is left. A
    // status of 0 means a normal exit with code 0.
    if (decodePid > 0) ok = waitpid(decodePid, &status, 0) > 0 && status == 0 && ok;
    if (trPid > 0) ok = waitpid(trPid, &status, 0) > 0 && status == 0 && ok;
    return ok;
}

// Mean seconds per run of each side, for the ratio printed at the end.
std::map<std::size_t, double> gDecodeSeconds, gPipelineSeconds, gOneLineSeconds, gEvpSeconds;

// Runs the benchmark loop with its own clock as well, because main needs the mean after the
// library has finished with the state. The division comes after the loop, when the iteration count
// is final.
template <class F>
double timed(benchmark::State& state, F f) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) f();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / static_cast<double>(state.iterations());
}

// The one-line payload: unscramble and check UTF-8 as well as decode.
void BM_DecryptOneLine(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Fixture& f = fixture(size);
    // Checked once outside the timed loop, so a wrong decoder is reported instead of timed.
    if (kova::kova_decryptProfile(f.oneLine) != f.plain) {
        state.SkipWithError("decode does not give the plain text back");
        return;
    }
    gOneLineSeconds[size] = timed(state, [&] {
        // A new string per iteration, so the cost of allocating the result is part of the figure.
        std::string plain = kova::kova_decryptProfile(f.oneLine);
        benchmark::DoNotOptimize(plain.data());
    });
    // Counts the encoded input, not the text it yields; Base64 makes that about a third larger.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.oneLine.size()));
}

// The yardstick: OpenSSL's Base64 block decoder alone on the same one-line body, into a
// buffer made once (no unscrambling, no UTF-8 check, no allocation).
void BM_EvpDecodeBlock(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Fixture& f = fixture(size);
    const std::string_view body = std::string_view(f.oneLine).substr(5);
    // Four characters give three bytes, so 8 need 6. EVP_DecodeBlock also writes zero bytes for
    // padding, so the buffer must have the full size and not just that of the text.
    std::string out(body.size() / 4 * 3, '\0');
    gEvpSeconds[size] = timed(state, [&] {
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(body.data()),
                                      static_cast<int>(body.size()));
        benchmark::DoNotOptimize(n);
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.oneLine.size()));
}

// Decodes the payload with line breaks, the same body the pipeline reads, so its mean is the one
// compared with the pipeline's.
void BM_DecryptProfile(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Fixture& f = fixture(size);
    if (kova::kova_decryptProfile(f.payload) != f.plain) {
        state.SkipWithError("decode does not give the plain text back");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::string plain = kova::kova_decryptProfile(f.payload);
        benchmark::DoNotOptimize(plain.data());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    gDecodeSeconds[size] = elapsed.count() / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload.size()));
}

void BM_CoreutilsPipeline(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Fixture& f = fixture(size);
    // Check once that the pipeline really does the same work.
    char checkPath[] = "/tmp/kova-kven-bench-out-XXXXXX";
    const int checkFd = mkstemp(checkPath);
    // The output is read back only if the pipeline succeeded. It is opened again by path because
    // checkFd shares its file offset with tr and now stands at the end.
    const bool same = checkFd >= 0 && runPipeline(f.bodyPath, checkFd) && [&] {
        std::ifstream in(checkPath, std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str() == f.plain;
    }();
    if (checkFd >= 0) close(checkFd);
    unlink(checkPath);
    if (!same) {
        state.SkipWithError("the pipeline does not give the plain text back");
        return;
    }
    // Discarded output keeps disk writes out of the timing. The close-on-exec flag does not affect
    // the copy that becomes tr's standard output.
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!runPipeline(f.bodyPath, devNull)) state.SkipWithError("pipeline failed");
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    close(devNull);
    gPipelineSeconds[size] = elapsed.count() / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload.size()));
}

BENCHMARK(BM_DecryptProfile)->Arg(1 * kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptOneLine)->Arg(1 * kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpDecodeBlock)->Arg(1 * kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
// Child processes do the work: wall time is the measure.
BENCHMARK(BM_CoreutilsPipeline)
    ->Arg(1 * kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A size is printed only if both sides ran, since a filter on the command line can leave one
    // out. Decoding in 2 ms against 10 ms for the pipeline prints 5.0x.
    for (const auto& [size, decode] : gDecodeSeconds) {
        const auto pipeline = gPipelineSeconds.find(size);
        if (pipeline == gPipelineSeconds.end()) continue;
        std::printf("%2zu MiB: decode %.2f ms, pipeline %.2f ms, pipeline/decode = %.1fx\n",
                    size / kMiB, decode * 1e3, pipeline->second * 1e3, pipeline->second / decode);
    }
    // Here the ratio is turned round to give a share of EVP's speed: 1 ms for EVP against 4 ms for
    // a decrypt is 0.25x.
    for (const auto& [size, evp] : gEvpSeconds) {
        const auto wrapped = gDecodeSeconds.find(size), oneLine = gOneLineSeconds.find(size);
        if (wrapped == gDecodeSeconds.end() || oneLine == gOneLineSeconds.end()) continue;
        std::printf(
            "%2zu MiB: EVP_DecodeBlock %.2f ms; decrypt one line %.2f ms (%.2fx EVP's "
            "speed), wrapped %.2f ms (%.2fx)\n",
            size / kMiB, evp * 1e3, oneLine->second * 1e3, evp / oneLine->second,
            wrapped->second * 1e3, evp / wrapped->second);
    }
    // The body files have to last until all benchmarks are done, as each pipeline run opens its
    // file again.
    for (const auto& [size, f] : gFixtures) unlink(f.bodyPath.c_str());
    return 0;
}
