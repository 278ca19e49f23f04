// The probe helper's protocol, over the one channel the helper is given
// (POSIX: a socket as descriptor 3; Windows: a pipe):
//   greeting: kProbeGreeting, sent by the helper before it reads anything, so
//             that the library knows the program it started is a helper of
//             this protocol and not any executable;
//   request:  "<length>\n<path>", the path's length in decimal, at most
//             kProbePathLimit bytes; "<length>+\n<path>" (kProbeChecked)
//             names a file whose export table the library has just read
//             and found a plugin's, so that the helper maps it without
//             reading it again;
//   answer:   "<verdict><end><text>\n": a verdict, kProbeServing or
//             kProbeEnding, and at most kProbeTextLimit bytes of printable
//             text (the loader's reason, or why the file was not probed).
// Either side reads the other's bytes as hostile: a length out of bounds, a
// byte out of place or an answer not among the verdicts ends the exchange.
// Text only, no system call, nothing that allocates.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace zqplatform {

constexpr std::size_t kProbePathLimit = 4096;
// The request's head: up to four digits, the mark and the newline.
constexpr std::size_t kProbeHeadLimit = 6;
constexpr char kProbeChecked = '+';
// The protocol's version is in the greeting: a helper of another version is
// not used.
constexpr char kProbeGreeting[] = "zqprobe protocol 3\n";
constexpr std::size_t kProbeGreetingLength = sizeof kProbeGreeting - 1;
constexpr std::size_t kProbeTextLimit = 400;
constexpr std::size_t kProbeAnswerLimit = 2 + kProbeTextLimit + 1;

constexpr char kProbeBound = 'P';       // mapped, the six names bound, a valid UUID, unloaded
constexpr char kProbeNotAPlugin = 'N';  // defines none of the names
constexpr char kProbeRejected = 'R';    // mapped and unloaded, but incomplete or a bad UUID
constexpr char kProbeRefused = 'L';     // refused unmapped, or by the loader: text is the reason
constexpr char kProbeNotProbed = 'U';   // the helper could not test it for a reason of its own: text says why
constexpr char kProbeServing = '.';     // the helper waits for the next file
// The file stays mapped after it was unloaded (it cannot be unloaded, or its
// loader keeps it): the helper ends with exit() now, so that its finalisers
// run here, and the library watches how it ends.
constexpr char kProbeEnding = 'x';
constexpr char kProbeArgument[] = "--serve";  // what the helper is started with

inline bool IsProbeVerdict(char verdict) {
    return verdict == kProbeBound || verdict == kProbeNotAPlugin || verdict == kProbeRejected ||
           verdict == kProbeRefused || verdict == kProbeNotProbed;
}

// The request's head into area, with the mark when checked; its length, or
// 0 for a path out of bounds.
inline std::size_t FormatProbeHead(std::size_t path_length, bool checked, char *area, std::size_t room) {
    if (path_length == 0 || path_length > kProbePathLimit) return 0;
    int length = std::snprintf(area, room, checked ? "%zu+\n" : "%zu\n", path_length);
    return length > 0 && static_cast<std::size_t>(length) < room ? static_cast<std::size_t>(length) : 0;
}

// The path length a head announces, 0 when the head is no head: digits only,
// no leading zero, within kProbePathLimit, then the mark or not (*checked),
// ended by '\n'.
inline std::size_t ParseProbeHead(const char *head, std::size_t length, bool *checked) {
    if (length < 2 || length > kProbeHeadLimit || head[length - 1] != '\n' || head[0] == '0') return 0;
    *checked = head[length - 2] == kProbeChecked;
    std::size_t digits = length - 1 - (*checked ? 1 : 0);
    if (digits == 0 || digits > kProbeHeadLimit - 2) return 0;
    std::size_t value = 0;
    for (std::size_t at = 0; at < digits; ++at) {
        if (head[at] < '0' || head[at] > '9') return 0;
        value = value * 10 + static_cast<std::size_t>(head[at] - '0');
    }
    return value <= kProbePathLimit ? value : 0;
}

// Copies text into area as printable ASCII, at most limit bytes of it (and
// room for the terminator): a control or non-ASCII byte becomes "\xHH", and
// spaces at either end go. What came from a plugin or the system loader is
// never a control sequence in a log.
inline void EscapeProbeText(const char *text, std::size_t length, char *area, std::size_t room) {
    if (room == 0) return;
    while (length > 0 && (*text == ' ' || *text == '\n' || *text == '\r' || *text == '\t')) ++text, --length;
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == '\t'))
        --length;
    std::size_t used = 0;
    for (std::size_t at = 0; at < length; ++at) {
        unsigned char byte = static_cast<unsigned char>(text[at]);
        bool plain = byte >= 0x20 && byte < 0x7F && byte != '\\';
        std::size_t need = plain ? 1 : 4;
        if (used + need + 1 > room) break;
        if (plain) area[used++] = static_cast<char>(byte);
        else used += static_cast<std::size_t>(std::snprintf(area + used, room - used, "\\x%02X", byte));
    }
    area[used] = '\0';
}

// The text EscapeProbeText made, back as it was (at most room - 1 bytes and
// the terminator), for an answer's text: the loader's reason reaches the
// host as the loader said it, as when the host's own loader refuses a file.
// A backslash that starts no "\xHH" is kept as it is.
inline void UnescapeProbeText(const char *text, char *area, std::size_t room) {
    if (room == 0) return;
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    std::size_t used = 0;
    while (*text != '\0' && used + 1 < room) {
        if (text[0] == '\\' && text[1] == 'x' && digit(text[2]) >= 0 && digit(text[3]) >= 0) {
            area[used++] = static_cast<char>(digit(text[2]) * 16 + digit(text[3]));
            text += 4;
        } else {
            area[used++] = *text++;
        }
    }
    area[used] = '\0';
}

// Whether an answer of length bytes (its '\n' included) is one: a verdict, an
// end mark, printable text within the limit.
inline bool IsProbeAnswer(const char *answer, std::size_t length) {
    if (length < 3 || length > kProbeAnswerLimit || answer[length - 1] != '\n') return false;
    if (!IsProbeVerdict(answer[0]) || (answer[1] != kProbeServing && answer[1] != kProbeEnding)) return false;
    for (std::size_t at = 2; at + 1 < length; ++at) {
        if (static_cast<unsigned char>(answer[at]) < 0x20 || static_cast<unsigned char>(answer[at]) >= 0x7F)
            return false;
    }
    return true;
}

// How a helper failed to greet, as either platform sees it.
enum class MissingGreeting {
    kSignal,     // ended by signal code
    kException,  // ended by exception code (an NTSTATUS)
    kExited,     // ended with exit status code
    kClosed,     // closed its channel, its end not known
    kLate,       // said nothing within the time limit
    kWrong,      // said something else
};

// Why such a helper is not used, into text.
inline void DescribeMissingGreeting(MissingGreeting how, long code, unsigned timeout_ms, char *text, std::size_t room) {
    switch (how) {
    case MissingGreeting::kSignal: std::snprintf(text, room, "it ended by signal %ld before it greeted", code); break;
    case MissingGreeting::kException:
        std::snprintf(text, room, "it ended by exception 0x%08X before it greeted", static_cast<unsigned>(code));
        break;
    case MissingGreeting::kExited:
        std::snprintf(text, room, "it ended with exit status %ld before it greeted", code);
        break;
    case MissingGreeting::kClosed: std::snprintf(text, room, "it closed its channel before it greeted"); break;
    case MissingGreeting::kLate: std::snprintf(text, room, "it did not greet within %u ms", timeout_ms); break;
    default: std::snprintf(text, room, "its greeting is not the one of protocol 3 (another version?)"); break;
    }
}

}  // namespace zqplatform
