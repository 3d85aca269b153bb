/*
 * Takes and releases a sleep lock from logind over the system bus. begin() asks for a descriptor
 * and keeps its own copy in fd_, which is also the record of whether the lock is held; end()
 * closes it, and the destructor does the same.
 */
#include "daemon/LogindKeepAwake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <cstring>
#include <string>

namespace kova::daemon {

LogindKeepAwake::~LogindKeepAwake() {
    end();
}

void LogindKeepAwake::begin(std::string_view reason) {
    // A repeated begin() keeps the first lock and its reason; a second descriptor would overwrite
    // and leak the first.
    if (fd_ >= 0) return;
    sd_bus* bus = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r >= 0) {
        // The bus call needs a null-terminated string, which a string_view does not promise.
        const std::string why(reason);
        r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                               "sleep:idle", "net.kova.server", why.c_str(), "block");
    }
    int fd = -1;
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
        // The descriptor belongs to the message; the lock lives as long as a copy.
        fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    if (fd_ < 0) {
        // The bus error text comes first, then the errno behind a negative result; EIO stands in
        // when the call succeeded but gave no usable descriptor.
        log_.write(std::string("net.kova.server: no idle-sleep inhibitor (logind unavailable: ") +
                   (error.message ? error.message : std::strerror(r < 0 ? -r : EIO)) + ")");
    }
    sd_bus_error_free(&error);
    // Closes the descriptor that came with the reply, so the copy has to be made before this.
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
}

void LogindKeepAwake::end() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace kova::daemon
