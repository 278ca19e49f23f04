// The probe helper's end of its exchange with the library that started it:
// how requests arrive and answers leave. POSIX: a socket as descriptor 3.
// Windows: a pipe handle, inherited, whose value is the helper's argument
// after kProbeArgument. Either way the helper's standard input and output
// are the null device, so that a plugin reading or writing them never
// touches the exchange.
#pragma once

#include <cstddef>

namespace zqplatform {

// Takes the channel named by the helper's arguments after kProbeArgument (count
// of them in extra) and makes a crash end this process at once, without a
// dialog or a debugger. false when there is no channel.
bool TakeProbeChannel(int extra, char **arguments);

// Reads what has arrived, waiting for at least one byte: the count, at most
// capacity; 0 at the channel's end or on an error.
std::size_t ReadProbeChannelSome(char *buffer, std::size_t capacity);

// Writes all length bytes; false on an error.
bool WriteProbeChannel(const char *bytes, std::size_t length);

}  // namespace zqplatform
