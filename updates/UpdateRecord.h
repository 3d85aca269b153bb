// Reading the version record of "/versions" and the web pages the update offer links to.
#pragma once

#include <optional>
#include <string>

#include "core/Json.h"

namespace kova {

// This build's version as the update check compares it: "<short version>.<build number>".
[[nodiscard]] std::string localUpdateVersion();

// The record's platform entry ("linux") when it is an object whose "version" is text.
[[nodiscard]] std::optional<Json> platformVersionRecord(const Json& versionsReply);

// The offer's title: the "title" text; or, when "title" is an object, its entry for
// `language`, else its "en" entry; otherwise none.
[[nodiscard]] std::optional<std::string> updateTitle(const Json& record,
                                                     const std::string& language);

// The record's "file" when it is a plain file name that can be used locally: not empty,
// no '/', no NUL or other control character, not "." or "..", not starting with '.' or
// '-'. The name comes from the backend and becomes a path and an installer argument.
[[nodiscard]] std::optional<std::string> updateFileName(const Json& record);

// "<site>/whats-new.php?platform=linux&lang=<language>#linux-<version>", with language and
// version percent-encoded so that neither can change the page's query or anchor.
[[nodiscard]] std::string updateNotesPage(const std::string& siteURL, const std::string& language,
                                          const std::string& version);
// "<site>/install.php#linux".
[[nodiscard]] std::string installPage(const std::string& siteURL);

}  // namespace kova
