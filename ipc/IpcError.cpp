/*
 * Builds the two connection errors and recognises them by domain and code together, so an error of
 * another domain that happens to carry 4097 or 4099 is not taken for a lost connection.
 */
#include "ipc/IpcError.h"

#include <string>

namespace kova::ipc {

Error interruptedError() {
    return Error{std::string(kConnectionErrorDomain), kConnectionInterrupted,
                 "The connection to the service was interrupted."};
}

Error invalidError() {
    return Error{std::string(kConnectionErrorDomain), kConnectionInvalid,
                 "The connection to the service was invalidated."};
}

bool isConnectionUnavailable(const Error& error) {
    return error.domain == kConnectionErrorDomain &&
           (error.code == kConnectionInterrupted || error.code == kConnectionInvalid);
}

}  // namespace kova::ipc
