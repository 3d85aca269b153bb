// The per-user encrypted secret store the account keeps its secrets in: items
// identified by a service and an account name, each holding a value as bytes.
// Implementations must keep values encrypted at rest, readable only by this user
// while the user's store is unlocked and not synchronised to other machines; there is
// never a plaintext file behind this port.
//
// Calls are synchronous and made on the main queue; the store serialises access.
#pragma once

#include <optional>
#include <string>

namespace kova {

// How an operation ended. The numbers appear in log lines, so they are fixed.
enum class SecretStatus : int {
    Success = 0,
    DuplicateItem = 1,  // add: an item of that service and account exists already
    ItemNotFound = 2,   // query, update, remove: no such item
    Unavailable = 3,    // no secret service to talk to (none running, no session bus)
    Locked = 4,         // the store is locked and could not be unlocked
    Failed = 5,         // any other failure of the service
};

struct SecretQuery {
    SecretStatus status = SecretStatus::ItemNotFound;
    std::string data;  // the stored bytes when status is Success
};

class SecretStore {
  public:
    virtual ~SecretStore() = default;

    // Adds a new item; DuplicateItem when one exists already (nothing is changed).
    [[nodiscard]] virtual SecretStatus add(const std::string& service, const std::string& account,
                                           const std::string& data) = 0;
    [[nodiscard]] virtual SecretQuery query(const std::string& service,
                                            const std::string& account) = 0;
    // Replaces the data of an existing item; ItemNotFound when there is none.
    [[nodiscard]] virtual SecretStatus update(const std::string& service,
                                              const std::string& account,
                                              const std::string& data) = 0;
    // Removes the item; ItemNotFound when there is none.
    [[nodiscard]] virtual SecretStatus remove(const std::string& service,
                                              const std::string& account) = 0;
    // Whether a secret service answers now. False means every save fails and every
    // read finds nothing for this run's purposes.
    [[nodiscard]] virtual bool isAvailable() = 0;
};

// A store with no service behind it: reads find nothing, writes fail Unavailable.
// What the application runs with when no store was supplied.
class UnavailableSecretStore final : public SecretStore {
  public:
    SecretStatus add(const std::string&, const std::string&, const std::string&) override {
        return SecretStatus::Unavailable;
    }
    SecretQuery query(const std::string&, const std::string&) override {
        return {SecretStatus::Unavailable, {}};
    }
    SecretStatus update(const std::string&, const std::string&, const std::string&) override {
        return SecretStatus::Unavailable;
    }
    SecretStatus remove(const std::string&, const std::string&) override {
        return SecretStatus::Unavailable;
    }
    bool isAvailable() override { return false; }
};

}  // namespace kova
