// Stand-ins for the update operations' surroundings: a scripted update source, and
// recording stand-ins for the installer (it reads the package when it is handed over,
// as a real installer would) and the browser.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/UrlOpener.h"
#include "core/Files.h"
#include "core/MainQueue.h"
#include "updates/PackageInstaller.h"
#include "updates/UpdateSource.h"

namespace kova::test {

class RecordingInstaller final : public PackageInstaller {
  public:
    struct HandOn {
        std::string path;
        std::optional<std::string> content;  // as read at hand-over
    };
    void installPackage(const std::string& packagePath) override {
        handedOn.push_back({packagePath, readFile(packagePath)});
    }
    std::vector<HandOn> handedOn;
};

// Answers "/versions" from a script (posted, never inside the call). A download reports
// the scripted progress, writes the scripted file of that name (if any) to the
// destination and then completes with the scripted outcome.
class ScriptedUpdateSource final : public UpdateSource {
  public:
    // A documentation address: never contacted.
    static constexpr const char* kSite = "https://203.0.113.80";

    explicit ScriptedUpdateSource(MainQueue& queue) : queue_(queue) {}

    void fetchVersions(ObjectCompletion completion) override {
        ++fetches;
        queue_.post([completion, reply = versions] { completion(reply); });
    }
    void downloadFile(const std::string& fileName, const std::string& destination,
                      DownloadProgress progress, DownloadCompletion completion,
                      std::int64_t maxBytes) override {
        downloads.push_back({fileName, destination});
        limits.push_back(maxBytes);
        queue_.post([=, this] {
            for (double fraction : fractions) {
                if (progress) progress(fraction, static_cast<std::int64_t>(fraction * 1000), 1000);
            }
            if (auto file = files.find(fileName); file != files.end() && !downloadError) {
                if (writeFileAtomically(destination, file->second)) {
                    return completion(Error{"test", 0, "could not save the download"});
                }
            }
            completion(downloadError);
        });
    }
    std::string siteURL() const override { return kSite; }

    Result<Json> versions = Json::object();
    std::map<std::string, std::string> files;
    std::vector<double> fractions;
    std::optional<Error> downloadError;
    int fetches = 0;
    std::vector<std::pair<std::string, std::string>> downloads;
    std::vector<std::int64_t> limits;  // the bound each download was given

  private:
    MainQueue& queue_;
};

class RecordingUrlOpener final : public UrlOpener {
  public:
    void openURL(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> opened;
};

}  // namespace kova::test
