#include "api/CurlHttpTransport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/OwnFiles.h"

namespace kova {

namespace {

constexpr double kDefaultTimeoutSeconds = 60;
// The worker wakes at least this often even with nothing to do; curl_multi_poll
// returns earlier for curl's own timers and for curl_multi_wakeup.
constexpr int kPollIntervalMs = 1000;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasLineBreakOrNul(const std::string& s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

long errorCodeFor(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return kHttpErrorTimedOut;
        case CURLE_COULDNT_CONNECT:
            return kHttpErrorCannotConnect;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kHttpErrorCannotFindHost;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return kHttpErrorBadURL;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return kHttpErrorSecureConnectionFailed;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return kHttpErrorConnectionLost;
        default:
            return kHttpErrorUnknown;
    }
}

// A connection pool of its own: transfers set up with it reuse only each other's
// connections. Only the worker touches it, so it needs no locks. None when curl has no
// memory for it; transfers then pool in the multi handle, as without a pool.
CURLSH* newConnectionPool() {
    CURLSH* pool = curl_share_init();
    if (pool) curl_share_setopt(pool, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    return pool;
}

}  // namespace

// State shared by the transport, its worker and every task handle. The lock guards the
// hand-over of new transfers and the multi handle's lifetime as seen by wake().
struct CurlHttpTransport::Shared {
    std::mutex mutex;
    CURLM* multi = nullptr;
    bool stopping = false;
    // dropConnections() was called; the worker starts a new pool.
    bool dropRequested = false;
    std::vector<std::shared_ptr<Transfer>> incoming;

    void wake() {
        std::lock_guard lock(mutex);
        if (multi) curl_multi_wakeup(multi);
    }
};

// One request: owned by the worker while it runs, by the caller's handle afterwards.
// Everything but `cancelled` and the progress fields is touched by the worker only.
class CurlHttpTransport::Transfer final : public HttpTask,
                                          public std::enable_shared_from_this<Transfer> {
  public:
    Transfer(MainQueue& queue, std::weak_ptr<Shared> shared, const Limits& limits,
             HttpRequest request, HttpCompletion completion)
        : queue_(queue),
          shared_(std::move(shared)),
          request_(std::move(request)),
          completion_(std::move(completion)),
          maxBodyBytes_(request_.maxBodyBytes > 0       ? request_.maxBodyBytes
                        : request_.bodyFilePath.empty() ? limits.maxBodyBytes
                                                        : limits.maxFileBodyBytes),
          maxHeaderBytes_(limits.maxHeaderBytes) {}

    ~Transfer() override { release(); }

    void cancel() override {
        cancelled_.store(true);
        if (auto shared = shared_.lock()) shared->wake();
    }

    bool cancelled() const { return cancelled_.load(); }
    CURL* easy() const { return easy_; }

    // Builds the easy handle, which takes its connections from `pool`. On failure
    // nothing is left to release but the result.
    std::optional<Error> setUp(CURLSH* pool) {
        for (const auto& [name, value] : request_.headers.fields()) {
            if (name.empty() || hasLineBreakOrNul(name) || hasLineBreakOrNul(value) ||
                name.find(':') != std::string::npos) {
                return httpTransportError(kHttpErrorBadURL, "invalid header field");
            }
        }
        if (request_.method.empty() || hasLineBreakOrNul(request_.method) ||
            request_.method.find(' ') != std::string::npos) {
            return httpTransportError(kHttpErrorBadURL, "invalid request method");
        }
        easy_ = curl_easy_init();
        if (!easy_) return httpTransportError(kHttpErrorUnknown, "could not create a transfer");

        const double timeout =
            request_.timeoutSeconds > 0 ? request_.timeoutSeconds : kDefaultTimeoutSeconds;
        errorBuffer_[0] = '\0';
        curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
        curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
        curl_easy_setopt(easy_, CURLOPT_SHARE, pool);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, request_.followRedirects ? 1L : 0L);
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
        // Idle timeout: connecting may take `timeout`, then the transfer fails only when
        // less than one byte per second moves for `timeout` seconds.
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::ceil(timeout * 1000)));
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, static_cast<long>(std::ceil(timeout))));
        // A declared length over the limit is refused before any body byte; onWrite
        // counts what actually arrives.
        curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBodyBytes_));
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        if (request_.progress) {
            curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
            curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
        }

        const auto& method = request_.method;
        const bool sendsBody = request_.body || method == "POST";
        if (method == "GET" && !request_.body) {
            curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD" && !request_.body) {
            curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
        } else {
            if (sendsBody) {
                const std::string& body = request_.body ? *request_.body : emptyBody_;
                curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(body.size()));
                curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
            }
            if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        for (const auto& [name, value] : request_.headers.fields()) {
            // "Name;" is curl's way to send a field with an empty value.
            appendHeader(value.empty() ? name + ";" : name + ": " + value);
        }
        // A body goes out at once instead of waiting for "100 Continue", and never with
        // curl's form content type when the caller named none.
        if (!request_.headers.contains("Expect")) appendHeader("Expect:");
        if (sendsBody && !request_.headers.contains("Content-Type")) {
            appendHeader("Content-Type:");
        }
        if (headerList_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
        return std::nullopt;
    }

    // Ends the transfer with curl's result and posts the completion.
    void finish(CURLcode rc) {
        if (rc == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
            response_.status = status;
            // An empty body still makes (or empties) the file it was asked for.
            if (!request_.bodyFilePath.empty() && fd_ < 0 && !openBodyFile()) {
                complete(httpTransportError(kHttpErrorCannotWriteFile, fileError_));
                return;
            }
            closeBodyFile();
            complete(std::move(response_));
            return;
        }
        if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && bodyTooLarge_)) {
            complete(httpTransportError(kHttpErrorResponseTooLarge,
                                        "response body larger than the limit of " +
                                            std::to_string(maxBodyBytes_) + " bytes"));
            return;
        }
        if (rc == CURLE_WRITE_ERROR && headersTooLarge_) {
            complete(httpTransportError(kHttpErrorResponseTooLarge,
                                        "response header larger than the limit of " +
                                            std::to_string(maxHeaderBytes_) + " bytes"));
            return;
        }
        if (rc == CURLE_WRITE_ERROR && !fileError_.empty()) {
            complete(httpTransportError(kHttpErrorCannotWriteFile, fileError_));
            return;
        }
        std::string message = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(rc);
        complete(httpTransportError(errorCodeFor(rc), std::move(message)));
    }

    void complete(Result<HttpResponse> result) {
        release();
        if (!completion_) return;
        queue_.post([completion = std::move(completion_), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
        completion_ = nullptr;
    }

    void completeCancelled() { complete(httpTransportError(kHttpErrorCancelled, "cancelled")); }

  private:
    void appendHeader(const std::string& line) {
        headerList_ = curl_slist_append(headerList_, line.c_str());
    }

    void release() {
        if (easy_) curl_easy_cleanup(easy_);
        easy_ = nullptr;
        if (headerList_) curl_slist_free_all(headerList_);
        headerList_ = nullptr;
        closeBodyFile();
    }

    bool openBodyFile() {
        long status = 0;
        if (easy_) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        const bool append = request_.appendToBodyFile && status == 206;
        // Never through a link planted at the name: a fresh file is created anew,
        // and only our own plain file is appended to.
        auto opened = append ? openOwnFileForAppend(request_.bodyFilePath)
                             : createFileExclusively(request_.bodyFilePath, 0600);
        if (!opened) {
            fileError_ = "could not open " + request_.bodyFilePath + ": " + opened.error().message;
            return false;
        }
        fd_ = opened.value();
        return true;
    }

    void closeBodyFile() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool writeToFile(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fileError_ =
                    "could not write " + request_.bodyFilePath + ": " + std::strerror(errno);
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t total = size * count;
        self->bodyBytes_ += static_cast<std::int64_t>(total);
        if (self->bodyBytes_ > self->maxBodyBytes_) {
            self->bodyTooLarge_ = true;
            return 0;
        }
        if (self->request_.bodyFilePath.empty()) {
            self->response_.body.append(data, total);
            return total;
        }
        if (self->fd_ < 0 && !self->openBodyFile()) return 0;
        return self->writeToFile(data, total) ? total : 0;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t total = size * count;
        self->headerBytes_ += total;
        if (self->headerBytes_ > self->maxHeaderBytes_) {
            self->headersTooLarge_ = true;
            return 0;
        }
        const std::string_view line = trim(std::string_view(data, total));
        if (line.starts_with("HTTP/")) {
            // Each response of a chain (redirect, "100 Continue") has its own allowance.
            self->headerBytes_ = total;
            self->bodyBytes_ = 0;
            // A new response begins (after "100 Continue" or a redirect): keep only its fields.
            self->response_.headers = HttpHeaders();
            return total;
        }
        if (line.empty()) {
            self->headerBlockEnded();
            return total;
        }
        if (auto field = parseHttpHeaderLine(line)) {
            self->response_.headers.add(std::move(field->first), std::move(field->second));
        }
        return total;
    }

    // The blank line after a response's fields: hand a final response's head over.
    void headerBlockEnded() {
        if (!request_.responseHead) return;
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return;
        if (request_.followRedirects && status >= 300 && status < 400) return;
        HttpResponse head;
        head.status = status;
        head.headers = response_.headers;
        queue_.post([transfer = shared_from_this(), head = std::move(head)] {
            if (transfer->cancelled()) return;
            transfer->request_.responseHead(head);
        });
    }

    static int onProgress(void* user, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t,
                          curl_off_t) {
        auto* self = static_cast<Transfer*>(user);
        if (downloadNow == self->lastProgress_) return 0;
        self->lastProgress_ = downloadNow;
        self->progressReceived_.store(downloadNow);
        self->progressExpected_.store(downloadTotal > 0 ? downloadTotal : -1);
        // One progress task at a time; it reads the newest numbers when it runs.
        if (!self->progressPosted_.exchange(true)) {
            self->queue_.post([transfer = self->shared_from_this()] {
                transfer->progressPosted_.store(false);
                if (transfer->cancelled()) return;
                transfer->request_.progress(transfer->progressReceived_.load(),
                                            transfer->progressExpected_.load());
            });
        }
        return 0;
    }

    MainQueue& queue_;
    std::weak_ptr<Shared> shared_;
    HttpRequest request_;
    HttpCompletion completion_;
    std::atomic<bool> cancelled_{false};
    const std::int64_t maxBodyBytes_;
    const std::size_t maxHeaderBytes_;
    std::int64_t bodyBytes_ = 0;
    std::size_t headerBytes_ = 0;
    bool bodyTooLarge_ = false;
    bool headersTooLarge_ = false;

    CURL* easy_ = nullptr;
    curl_slist* headerList_ = nullptr;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    const std::string emptyBody_;
    HttpResponse response_;
    int fd_ = -1;
    std::string fileError_;

    curl_off_t lastProgress_ = -1;
    std::atomic<std::int64_t> progressReceived_{0};
    std::atomic<std::int64_t> progressExpected_{-1};
    std::atomic<bool> progressPosted_{false};
};

CurlHttpTransport::CurlHttpTransport(MainQueue& queue, Limits limits)
    : queue_(queue), limits_(limits), shared_(std::make_shared<Shared>()) {
    initCurlOnce();
    shared_->multi = curl_multi_init();
    worker_ = std::thread([this] { run(); });
}

CurlHttpTransport::~CurlHttpTransport() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        if (shared_->multi) curl_multi_wakeup(shared_->multi);
    }
    worker_.join();
    CURLM* multi = nullptr;
    std::vector<std::shared_ptr<Transfer>> leftover;
    {
        std::lock_guard lock(shared_->mutex);
        multi = shared_->multi;
        shared_->multi = nullptr;
        leftover.swap(shared_->incoming);
    }
    for (auto& t : leftover) t->completeCancelled();
    if (multi) curl_multi_cleanup(multi);
}

void CurlHttpTransport::dropConnections() {
    std::lock_guard lock(shared_->mutex);
    shared_->dropRequested = true;
    if (shared_->multi) curl_multi_wakeup(shared_->multi);
}

std::shared_ptr<HttpTask> CurlHttpTransport::start(HttpRequest request, HttpCompletion completion) {
    auto transfer = std::make_shared<Transfer>(queue_, shared_, limits_, std::move(request),
                                               std::move(completion));
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping || !shared_->multi) {
        transfer->completeCancelled();
        return transfer;
    }
    shared_->incoming.push_back(transfer);
    curl_multi_wakeup(shared_->multi);
    return transfer;
}

void CurlHttpTransport::run() {
    CURLM* multi = shared_->multi;
    std::vector<std::shared_ptr<Transfer>> active;
    auto detach = [&](std::vector<std::shared_ptr<Transfer>>::iterator it) {
        curl_multi_remove_handle(multi, (*it)->easy());
        return active.erase(it);
    };
    // Connections are pooled by generation: a drop starts a new pool for the transfers
    // set up after it, and an old pool closes its connections as soon as no transfer
    // uses it (curl refuses to clean up a pool still in use).
    CURLSH* pool = newConnectionPool();
    std::vector<CURLSH*> retired;
    auto closeUnusedPools = [&retired] {
        std::erase_if(retired, [](CURLSH* old) { return curl_share_cleanup(old) == CURLSHE_OK; });
    };
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> incoming;
        bool stopping = false;
        bool drop = false;
        {
            std::lock_guard lock(shared_->mutex);
            incoming.swap(shared_->incoming);
            stopping = shared_->stopping;
            drop = std::exchange(shared_->dropRequested, false);
        }
        if (drop && pool) {
            retired.push_back(pool);
            pool = newConnectionPool();
        }
        for (auto& t : incoming) {
            if (stopping || t->cancelled()) {
                t->completeCancelled();
            } else if (auto error = t->setUp(pool)) {
                t->complete(std::move(*error));
            } else if (curl_multi_add_handle(multi, t->easy()) != CURLM_OK) {
                t->complete(httpTransportError(kHttpErrorUnknown, "could not start a transfer"));
            } else {
                active.push_back(std::move(t));
            }
        }
        for (auto it = active.begin(); it != active.end();) {
            if (stopping || (*it)->cancelled()) {
                auto t = *it;
                it = detach(it);
                t->completeCancelled();
            } else {
                ++it;
            }
        }
        if (stopping) break;

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode rc = msg->data.result;
            for (auto it = active.begin(); it != active.end(); ++it) {
                if ((*it)->easy() != easy) continue;
                auto t = *it;
                detach(it);
                t->finish(rc);
                break;
            }
        }
        closeUnusedPools();
        curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
    }
    // Every transfer has ended, so no pool is in use.
    if (pool) retired.push_back(pool);
    closeUnusedPools();
}

}  // namespace kova
