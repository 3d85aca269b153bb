#include "platform/linux/LibsecretStore.h"

#include <libsecret/secret.h>

#include <memory>

namespace kova {

namespace {

const SecretSchema* schema() {
    static const SecretSchema kSchema = {"net.kova.vpn",
                                         SECRET_SCHEMA_NONE,
                                         {
                                             {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         },
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    return &kSchema;
}

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The table owns copies of the values: libsecret may keep it beyond the call.
Attributes attributesFor(const std::string& service, const std::string& account) {
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), g_strdup(account.c_str()));
    return table;
}

// Owns a GError and maps it onto the port's statuses.
class ErrorSlot {
  public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() { g_clear_error(&error_); }
    GError** out() { return &error_; }
    bool set() const { return error_ != nullptr; }

    SecretStatus status() const {
        if (!error_) return SecretStatus::Failed;
        // No session bus, or no connection to it.
        if (error_->domain == G_IO_ERROR) return SecretStatus::Unavailable;
        if (error_->domain == G_DBUS_ERROR) {
            switch (error_->code) {
                case G_DBUS_ERROR_SERVICE_UNKNOWN:
                case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
                case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
                case G_DBUS_ERROR_SPAWN_FAILED:
                case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
                case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                case G_DBUS_ERROR_NO_SERVER:
                case G_DBUS_ERROR_DISCONNECTED:
                    return SecretStatus::Unavailable;
                default:
                    return SecretStatus::Failed;
            }
        }
        if (error_->domain == SECRET_ERROR) {
            switch (error_->code) {
                case SECRET_ERROR_IS_LOCKED:
                    return SecretStatus::Locked;
                case SECRET_ERROR_NO_SUCH_OBJECT:
                    return SecretStatus::ItemNotFound;
                case SECRET_ERROR_ALREADY_EXISTS:
                    return SecretStatus::DuplicateItem;
                default:
                    return SecretStatus::Failed;
            }
        }
        return SecretStatus::Failed;
    }

  private:
    GError* error_ = nullptr;
};

// Whether an item with these attributes exists, locked or not. With
// SECRET_SEARCH_UNLOCK the service is asked to unlock what it finds locked, which
// may prompt the user.
SecretStatus findItem(GHashTable* attributes, SecretSearchFlags flags = SECRET_SEARCH_NONE) {
    ErrorSlot error;
    GList* items = secret_password_searchv_sync(schema(), attributes, flags, nullptr, error.out());
    if (error.set()) return error.status();
    const bool found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return found ? SecretStatus::Success : SecretStatus::ItemNotFound;
}

// Stores into the default collection; the service replaces an item there with the
// same attributes.
SecretStatus storeItem(GHashTable* attributes, const std::string& account,
                       const std::string& data) {
    const std::string label = "net.kova.vpn (" + account + ")";
    SecretValue* value =
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
    ErrorSlot error;
    const gboolean stored =
        secret_password_storev_binary_sync(schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), value, nullptr, error.out());
    secret_value_unref(value);
    if (stored) return SecretStatus::Success;
    if (!error.set()) return SecretStatus::Locked;  // an unlock prompt was dismissed
    const SecretStatus status = error.status();
    // A missing default collection is a failure of the store, not a missing item.
    return status == SecretStatus::ItemNotFound ? SecretStatus::Failed : status;
}

}  // namespace

SecretStatus LibsecretStore::add(const std::string& service, const std::string& account,
                                 const std::string& data) {
    Attributes attributes = attributesFor(service, account);
    const SecretStatus existing = findItem(attributes.get());
    if (existing == SecretStatus::Success) return SecretStatus::DuplicateItem;
    if (existing != SecretStatus::ItemNotFound) return existing;
    return storeItem(attributes.get(), account, data);
}

SecretQuery LibsecretStore::query(const std::string& service, const std::string& account) {
    Attributes attributes = attributesFor(service, account);
    ErrorSlot error;
    SecretValue* value =
        secret_password_lookupv_binary_sync(schema(), attributes.get(), nullptr, error.out());
    if (error.set()) return {error.status(), {}};
    if (!value) return {SecretStatus::ItemNotFound, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    SecretQuery found{SecretStatus::Success, std::string(bytes ? bytes : "", bytes ? length : 0)};
    secret_value_unref(value);
    return found;
}

SecretStatus LibsecretStore::update(const std::string& service, const std::string& account,
                                    const std::string& data) {
    Attributes attributes = attributesFor(service, account);
    const SecretStatus existing = findItem(attributes.get());
    if (existing != SecretStatus::Success) return existing;
    return storeItem(attributes.get(), account, data);
}

SecretStatus LibsecretStore::remove(const std::string& service, const std::string& account) {
    Attributes attributes = attributesFor(service, account);
    // A clear passes over locked items without a word and then reads like "nothing
    // found": the service is asked to unlock them first, and only what is gone
    // afterwards counts as removed.
    const auto all = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    const SecretStatus existing = findItem(attributes.get(), all);
    if (existing != SecretStatus::Success) return existing;
    ErrorSlot error;
    (void)secret_password_clearv_sync(schema(), attributes.get(), nullptr, error.out());
    if (error.set()) return error.status();
    const SecretStatus left = findItem(attributes.get(), SECRET_SEARCH_ALL);
    if (left == SecretStatus::ItemNotFound) return SecretStatus::Success;
    return left == SecretStatus::Success ? SecretStatus::Locked : left;
}

bool LibsecretStore::isAvailable() {
    // A search answers whether a service is there (starting it when it is activatable)
    // without unlocking anything or reading a secret.
    Attributes attributes = attributesFor("net.kova.vpn", "availability");
    return findItem(attributes.get()) != SecretStatus::Unavailable;
}

}  // namespace kova
