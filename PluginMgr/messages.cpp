#include "messages.h"

#include <cstdarg>
#include <cstdio>

#include "manager_state.h"

namespace {

// Marked as printf-like so that the callers' formats are checked, and the
// format passed on here is not taken for one built at run time.
ZQ_PRINTF_LIKE(2, 0) int FormatAndDeliver(int severity, const char *format, va_list arguments) {
    char area[kMessageArea];
    if (std::vsnprintf(area, sizeof area, format, arguments) < 0) area[0] = '\0';
    return DeliverMessage(severity, area);
}

}  // namespace

int ReportError(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = FormatAndDeliver(kSeverityError, format, arguments);
    va_end(arguments);
    return result;
}

int ReportNotice(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = FormatAndDeliver(kSeverityNotice, format, arguments);
    va_end(arguments);
    return result;
}

int DeliverMessage(int severity, const char *text) {
    MessageReporter *reporter = GetMessageReporter();
    if (reporter == nullptr || reporter->Report == nullptr) return 0;
    return reporter->Report(severity, text);
}

// A failed look-up is tried again at the next message; a found reporter is
// kept for the rest of the process.
MessageReporter *GetMessageReporter() {
    if (g_manager.reporter == nullptr) {
        void *found = nullptr;
        if (VI_QueryInterface(ZQ_MESSAGE_REPORTER_INTERFACE, &found) != 0)
            g_manager.reporter = static_cast<MessageReporter *>(found);
    }
    return g_manager.reporter;
}
