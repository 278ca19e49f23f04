// Windows command-line quoting: what the child's C runtime must split back
// into exactly the arguments given. Pure text, so it runs on every platform.
#include <gtest/gtest.h>

#include <string>

#include "zqportable/commandline.h"

namespace {

struct QuoteCase {
    const char *argument;
    const char *quoted;
};

TEST(CommandLine, QuotesWhatTheRuntimeWouldSplitOrStrip) {
    const QuoteCase cases[] = {
        {"plain", "plain"},
        {"C:\\dir\\file.dll", "C:\\dir\\file.dll"},  // backslashes alone stay as they are
        {"", "\"\""},                                // an empty argument must still be one
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"dir with space\\", "\"dir with space\\\\\""},  // the closing quote must not be escaped
        {"a\\\"b", "\"a\\\\\\\"b\""},                    // backslash then quote: both survive
    };
    for (const QuoteCase &c : cases) EXPECT_EQ(zqplatform::QuoteArgument(c.argument), c.quoted) << c.argument;
}

TEST(CommandLine, JoinsTheQuotedProgramAndArguments) {
    EXPECT_EQ(zqplatform::CommandLine("C:\\Program Files\\pimgr.exe", {"check", "", "a b"}),
              "\"C:\\Program Files\\pimgr.exe\" check \"\" \"a b\"");
}

}  // namespace
