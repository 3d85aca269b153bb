// Routes that work with accounts: login and refresh, identity, directory, web token.
#include "discovery/Kven.h"
#include "tools/kova-devbackend/DevBackendImpl.h"
#include "tools/kova-devbackend/Documents.h"

namespace kova::devbackend {

namespace {

// The certificate and directory routes both get their name from here, so they ask the PKI for the
// same client.
std::string commonNameFor(const Account& account) {
    return account.name.empty() ? account.email : account.name;
}

// Sends a document as encrypted text wrapped at 76 columns. The success status is set after
// serializing has worked, so a failure there goes out as a plain JSON 500.
void replyKven(httplib::Response& res, const Json& document) {
    auto text = serializeJson(document);
    if (!text) return replyJson(res, 500, Json{{"error", "cannot encode the document"}});
    res.status = 200;
    res.set_content(kova_encryptProfile(*text, KvenWriteOptions{.wrapColumn = 76}),
                    "text/plain; charset=utf-8");
}

}  // namespace

// The handlers capture impl by reference and run later, once requests arrive, so impl has to
// outlive them.
void addAccountRoutes(DevBackend::Impl& impl) {
    on(impl, "POST", "/api/login", [&impl](const httplib::Request& req, httplib::Response& res) {
        auto body = parseJson(req.body);
        if (!body || !body->is_object()) {
            return replyJson(res, 400, Json{{"error", "Invalid request"}});
        }
        std::optional<std::string> token;
        // The presence of a text "auth_token" decides the path. A stale token ends in 401 even if
        // the body also carries a valid e-mail and password, as there is no fallback to login.
        if (auto current = jsonString(*body, "auth_token")) {
            token = impl.accounts.refresh(*current);
        } else {
            // Missing fields become empty strings and go through the same comparison as wrong
            // ones, so both get the same 401.
            token = impl.accounts.login(jsonString(*body, "email").value_or(""),
                                        jsonString(*body, "password").value_or(""));
        }
        // Login and refresh return just a token, so the account is fetched through it. A refused
        // login and a token without an account thus share one answer.
        auto account = token ? impl.accounts.accountForToken(*token) : std::nullopt;
        if (!account) return replyJson(res, 401, Json{{"error", "Invalid email or password"}});
        replyJson(res, 200,
                  Json{{"auth_token", *token},
                       {"name", account->name},
                       {"email", account->email},
                       {"id", account->id}});
    });

    on(impl, "GET", "/api/cert", [&impl](const httplib::Request& req, httplib::Response& res) {
        auto account = impl.requireSession(req, res);
        // requireSession was given res, so the reply to a refused request is left to it and the
        // handler just stops.
        if (!account) return;
        auto client = impl.pki->clientFor(commonNameFor(*account));
        if (!client) return replyJson(res, 500, Json{{"error", "cannot issue a certificate"}});
        replyKven(res, identityDocument(*impl.pki, *client));
    });

    on(impl, "GET", "/api/directory", [&impl](const httplib::Request& req, httplib::Response& res) {
        auto account = impl.requireSession(req, res);
        if (!account) return;
        auto client = impl.pki->clientFor(commonNameFor(*account));
        if (!client) return replyJson(res, 500, Json{{"error", "cannot issue a certificate"}});
        std::vector<PersonalServer> own;
        {
            // Requests can run on several threads. The lock is held just long enough to copy this
            // account's servers; building and encrypting the document then works on the copy.
            std::lock_guard lock(impl.mutex);
            for (const PersonalServer& server : impl.personalServers) {
                if (server.ownerEmail == account->email) own.push_back(server);
            }
        }
        // Exactly "1" turns this on; "true" or a missing parameter leaves it off.
        bool all = req.get_param_value("all") == "1";
        replyKven(res, directoryDocument(impl.options.scenario, all, req.remote_addr, own,
                                         *impl.pki, *client));
    });

    on(impl, "POST", "/api/web-token",
       [&impl](const httplib::Request& req, httplib::Response& res) {
           auto account = impl.requireSession(req, res);
           if (!account) return;
           replyJson(res, 200, Json{{"web_token", impl.accounts.issueWebToken(*account)}});
       });
}

}  // namespace kova::devbackend
