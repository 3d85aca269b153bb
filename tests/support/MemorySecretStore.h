// A secret store in memory that behaves like the real one: items keyed by service
// and account, add refuses duplicates, update and remove need an existing item. Tests
// can make one operation fail with a chosen status, or take the service away.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "account/SecretStore.h"

namespace kova::test {

class MemorySecretStore final : public SecretStore {
  public:
    SecretStatus add(const std::string& service, const std::string& account,
                     const std::string& data) override {
        if (auto status = refusal(addFailures, account)) return *status;
        auto [it, inserted] = items.try_emplace({service, account}, data);
        return inserted ? SecretStatus::Success : SecretStatus::DuplicateItem;
    }
    SecretQuery query(const std::string& service, const std::string& account) override {
        if (!available) return {SecretStatus::Unavailable, {}};
        auto it = items.find({service, account});
        if (it == items.end()) return {SecretStatus::ItemNotFound, {}};
        return {SecretStatus::Success, it->second};
    }
    SecretStatus update(const std::string& service, const std::string& account,
                        const std::string& data) override {
        if (!available) return SecretStatus::Unavailable;
        auto it = items.find({service, account});
        if (it == items.end()) return SecretStatus::ItemNotFound;
        it->second = data;
        return SecretStatus::Success;
    }
    SecretStatus remove(const std::string& service, const std::string& account) override {
        if (auto status = refusal(removeFailures, account)) return *status;
        return items.erase({service, account}) ? SecretStatus::Success : SecretStatus::ItemNotFound;
    }
    bool isAvailable() override { return available; }

    // The value stored for an account of "net.kova.vpn", if any.
    std::optional<std::string> value(const std::string& account) const {
        auto it = items.find({"net.kova.vpn", account});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& account, const std::string& data) {
        items[{"net.kova.vpn", account}] = data;
    }

    std::map<std::pair<std::string, std::string>, std::string> items;
    bool available = true;
    // By account name: add or remove answers this status instead of doing its work.
    std::map<std::string, SecretStatus> addFailures;
    std::map<std::string, SecretStatus> removeFailures;

  private:
    std::optional<SecretStatus> refusal(const std::map<std::string, SecretStatus>& failures,
                                        const std::string& account) const {
        if (!available) return SecretStatus::Unavailable;
        auto it = failures.find(account);
        if (it == failures.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace kova::test
