// The manager's only message channel: formatted texts handed to the host's
// message reporter, found by name the first time one is published.
#pragma once

#include "zqruntime.h"

#if defined(__MINGW32__)
#define ZQ_PRINTF_LIKE(format_index, first_arg) __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define ZQ_PRINTF_LIKE(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#endif

constexpr int kSeverityNotice = 0;
constexpr int kSeverityError = 2;
// Messages are formatted into this many characters, terminator included;
// longer ones are cut.
constexpr int kMessageArea = 2000;

int ReportError(const char *format, ...) ZQ_PRINTF_LIKE(1, 2);
int ReportNotice(const char *format, ...) ZQ_PRINTF_LIKE(1, 2);
int DeliverMessage(int severity, const char *text);
MessageReporter *GetMessageReporter();
