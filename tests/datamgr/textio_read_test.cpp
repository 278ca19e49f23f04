// Reading settings files: the grammar, look-ups, GetValue's buffer rules, and
// what ReadFile gives for missing, unreadable and odd files.
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datamgr_test_util.h"
#include "zqdatamgr.h"

namespace {

using datamgr_test::ScratchDir;
using datamgr_test::WriteBytes;

// Whether [section] key exists, and its value when it does.
struct Lookup {
    // Tells an absent key from one with an empty value: in both cases value is an empty string.
    bool found;
    std::string value;
};

// Asks GetValue with a 1 MiB buffer, well above the longest value looked up here (300 KiB), so no
// result is cut short. The buffer is filled with a nonzero byte so that the end of the string can
// only come from the NUL that GetValue writes; a zeroed buffer would hide a missing one. A result
// of 0 leaves the buffer unread.
Lookup LookUp(SettingsFile file, const char *section, const char *key) {
    std::vector<char> buffer(1 << 20, '\x7f');
    int found = TEXTIO_GetValue(file, section, key, buffer.data(), static_cast<int>(buffer.size()));
    return {found != 0, found ? std::string(buffer.data()) : std::string()};
}

struct LookupCase {
    const char *name;
    // A std::string rather than a char pointer, so that a case can hold NUL bytes inside the text.
    std::string text;
    const char *section;
    const char *key;
    bool found;
    // Compared only when found is true; cases that expect no match leave it empty.
    const char *value;
};

// gtest names the case instead of dumping its bytes.
void PrintTo(const LookupCase &c, std::ostream *out) { *out << c.name; }

class TextioLookup : public ::testing::TestWithParam<LookupCase> {};

// Takes each row through a real file: the text is written byte for byte, read back through
// ReadFile and asked for one key. A null handle stops the test at once, because the look-up would
// then report "not found" and let the negative cases pass for the wrong reason.
TEST_P(TextioLookup, FindsWhatTheGrammarSays) {
    const LookupCase &c = GetParam();
    ScratchDir dir;
    std::string path = dir.PathOf("case.ini");
    WriteBytes(path, c.text);
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    Lookup got = LookUp(file, c.section, c.key);
    EXPECT_EQ(c.found, got.found);
    if (c.found) {
        EXPECT_EQ(std::string(c.value), got.value);
    }
    TEXTIO_FreeTextFile(file);
}

// Rows come in contrasting pairs, so a change to the grammar should keep both sides. Case folds
// for A to Z only: MYKEY finds MyKey, but byte E4 does not find byte C4. The first match wins, for
// keys and for sections, so j under a second [A] stays hidden behind [a]. A header's name runs to
// the last ']', so "[a]b] x" names "a]b". The NUL row passes its length, 12, because a plain
// literal would end after "j=", at 6 bytes, and never reach k.
const LookupCase kLookupCases[] = {
    {"Plain", "[a]\nk=v\n", "a", "k", true, "v"},
    {"SectionIgnoresCase", "[Alpha]\nk=v\n", "aLPHA", "k", true, "v"},
    {"KeyIgnoresCase", "[a]\nMyKey=v\n", "a", "MYKEY", true, "v"},
    {"OnlyAsciiLettersFold", "[a]\n\xC4k=v\n", "a", "\xE4k", false, ""},
    {"EightBitNamesMatchExactly", "[\xC4]\n\xE4k=\xFFv\n", "\xC4", "\xE4K", true, "\xFFv"},
    {"FirstOfDuplicateKeys", "[a]\nk=1\nK=2\n", "a", "k", true, "1"},
    {"FirstOfDuplicateSections", "[a]\nk=1\n[b]\n[A]\nk=2\n", "a", "k", true, "1"},
    {"LaterDuplicateSectionIsShadowed", "[a]\nk=1\n[A]\nj=3\n", "a", "j", false, ""},
    {"SameKeyInOtherSection", "[a]\nk=1\n[b]\nk=2\n", "b", "k", true, "2"},
    {"KeyOfOtherSectionAbsent", "[a]\nk=1\n[b]\nj=2\n", "b", "k", false, ""},
    {"TrimsBlanks", "  [ a b ]  \n \t k  x =  v  w \t\n", "a b", "k  x", true, "v  w"},
    {"TrimsRequestedNames", "[a]\nk=v\n", "  a\t", " k ", true, "v"},
    {"SemicolonComment", "[a]\n;k=1\n", "a", ";k", false, ""},
    {"HashComment", "[a]\n#k=1\n", "a", "#k", false, ""},
    {"IndentedComment", "[a]\n  ; k=1\n", "a", "; k", false, ""},
    {"NoInlineComments", "[a]\nk=v ; not a comment\n", "a", "k", true, "v ; not a comment"},
    {"EqualsInValue", "[a]\nk=a=b\n", "a", "k", true, "a=b"},
    {"EmptyValue", "[a]\nk=\n", "a", "k", true, ""},
    {"BlankValue", "[a]\nk=   \n", "a", "k", true, ""},
    {"CrLf", "[a]\r\nk=v\r\nj=w\r\n", "a", "k", true, "v"},
    {"CrOnly", "[a]\rk=v\rj=w\r", "a", "j", true, "w"},
    {"MixedEndings", "[a]\r\nk=v\rj=w\nl=x", "a", "j", true, "w"},
    {"LfThenCrIsTwoLines", "[a]\n\rk=v\n\r", "a", "k", true, "v"},
    {"LastLineWithoutBreak", "[a]\nk=v", "a", "k", true, "v"},
    {"ByteOrderMarkNotInName", "\xEF\xBB\xBF[a]\nk=v\n", "a", "k", true, "v"},
    {"ByteOrderMarkBeforeKey", "\xEF\xBB\xBFk=v\n", "", "k", true, "v"},
    {"KeysBeforeAnySection", "k=v\n[a]\nj=w\n", "", "k", true, "v"},
    {"PreambleKeyNotInSection", "k=v\n[a]\nj=w\n", "a", "k", false, ""},
    {"EmptyHeaderShadowedByPreamble", "k=1\n[]\nj=2\n", "", "j", false, ""},
    {"UnparseableLineIgnored", "[a]\nnot a setting\nk=v\n", "a", "k", true, "v"},
    {"BracketWithoutCloseIsNoHeader", "[a]\n[b\nk=v\n", "a", "k", true, "v"},
    {"HeaderWithTrailingText", "[a]\n[insta] # comment\nk=v\n", "insta", "k", true, "v"},
    {"KeyAfterTrailingTextHeaderNotInEarlierSection", "[a]\n[b] x\nk=v\n", "a", "k", false, ""},
    {"LastBracketEndsTheName", "[a]b] x\nk=v\n", "a]b", "k", true, "v"},
    {"EmptyKeyLineIgnored", "[a]\n=v\n", "a", "", false, ""},
    {"BracketInHeaderName", "[a]b]\nk=v\n", "a]b", "k", true, "v"},
    {"QuotedKeepsBlanks", "[a]\nk=\"  x  \"\n", "a", "k", true, "  x  "},
    {"QuotedEmpty", "[a]\nk=\"\"\n", "a", "k", true, ""},
    {"LoneQuoteIsLiteral", "[a]\nk=\"\n", "a", "k", true, "\""},
    {"InnerQuotesKept", "[a]\nk=\"a\"b\"\n", "a", "k", true, "a\"b"},
    {"OneQuotePairRemoved", "[a]\nk=\"\"x\"\"\n", "a", "k", true, "\"x\""},
    {"QuotesInsideBlanks", "[a]\nk=  \"x\"  \n", "a", "k", true, "x"},
    {"HalfQuotedIsLiteral", "[a]\nk=\"x\n", "a", "k", true, "\"x"},
    {"NulBytesDoNotStopTheLine", std::string("[a]\nj=\0\nk=v\n", 12), "a", "k", true, "v"},
    {"MissingSection", "[a]\nk=v\n", "b", "k", false, ""},
    {"EmptyFile", "", "", "k", false, ""},
};

// The row's name becomes part of the test name, so a new row needs a unique one made of letters,
// digits and underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(TextioGrammar, TextioLookup, ::testing::ValuesIn(kLookupCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Gives each test its own handle on a small file in which [s] value is "hello". Five letters and a
// NUL make six bytes, the figure that the capacity cases are built around.
class TextioBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.PathOf("sample.ini");
        WriteBytes(path_, "[s]\nvalue=hello\n");
        file_ = TEXTIO_ReadFile(path_.c_str());
        ASSERT_NE(nullptr, file_);
    }
    // Runs even when the assertion in SetUp fails. The handle is null then, which FreeTextFile
    // must accept, as TextioNullHandle also requires.
    void TearDown() override { TEXTIO_FreeTextFile(file_); }

    // A member rather than a local of SetUp, so that the directory object lives until after
    // TearDown has freed the handle.
    ScratchDir dir_;
    std::string path_;
    SettingsFile file_ = nullptr;
};

struct CapacityCase {
    // Counts the terminating NUL: a capacity of 5 leaves room for four characters, "hell".
    int capacity;
    int result;
    const char *written;  // nullptr: the buffer must stay untouched
};

// A value that is cut still gives 1, so the result alone does not tell a caller that something was
// lost. Capacity 1 has room for the NUL only and gives an empty string; zero and negative
// capacities give 0 and write nothing.
TEST_F(TextioBuffer, GetValueCutsToCapacityAndNeverWritesPastIt) {
    const CapacityCase cases[] = {
        {-1, 0, nullptr}, {0, 0, nullptr}, {1, 1, ""},      {2, 1, "h"},
        {5, 1, "hell"},   {6, 1, "hello"}, {7, 1, "hello"}, {100, 1, "hello"},
    };
    for (const CapacityCase &c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        // Larger than the greatest capacity tried, 100, so that a write past the capacity lands on
        // bytes that the loop below checks.
        std::vector<char> buffer(128, '#');
        EXPECT_EQ(c.result, TEXTIO_GetValue(file_, "s", "value", buffer.data(), c.capacity));
        // The bytes GetValue may change: the characters and their NUL, or none when it must
        // refuse. For "hell" that is 5, so the check starts at buffer[5].
        std::size_t used = c.written ? std::strlen(c.written) + 1 : 0;
        if (c.written) {
            EXPECT_STREQ(c.written, buffer.data());
        }
        // Starts right after the NUL, not at the capacity, so filling the rest of the buffer with
        // zeros, as strncpy does, would fail too. The assertion stops at the first wrong byte
        // instead of reporting a long run of them.
        for (std::size_t i = used; i < buffer.size(); ++i) ASSERT_EQ('#', buffer[i]) << "byte " << i;
    }
}

// Covers both ways to miss: a known section without the key, and an unknown section whose key name
// exists elsewhere.
TEST_F(TextioBuffer, GetValueOfMissingKeyLeavesBufferAlone) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(0, TEXTIO_GetValue(file_, "s", "other", buffer, sizeof buffer));
    EXPECT_EQ(0, TEXTIO_GetValue(file_, "t", "value", buffer, sizeof buffer));
    for (char c : buffer) EXPECT_EQ('#', c);
}

// Each call passes one null argument and keeps the others valid, so that the null alone must cause
// the 0.
TEST_F(TextioBuffer, NullArgumentsGiveZero) {
    char buffer[16] = "untouched";
    EXPECT_EQ(0, TEXTIO_GetValue(file_, "s", "value", nullptr, 16));
    EXPECT_EQ(0, TEXTIO_GetValue(file_, nullptr, "value", buffer, 16));
    EXPECT_EQ(0, TEXTIO_GetValue(file_, "s", nullptr, buffer, 16));
    EXPECT_EQ(0, TEXTIO_SetValue(file_, nullptr, "value", "x"));
    EXPECT_EQ(0, TEXTIO_SetValue(file_, "s", nullptr, "x"));
    EXPECT_EQ(0, TEXTIO_SetValue(file_, "s", "value", nullptr));
    EXPECT_EQ(0, TEXTIO_AddSection(file_, nullptr));
    EXPECT_EQ(0, TEXTIO_AddKey(file_, nullptr, "k", "x"));
    EXPECT_EQ(0, TEXTIO_AddKey(file_, "s", nullptr, "x"));
    EXPECT_EQ(0, TEXTIO_AddKey(file_, "s", "k", nullptr));
    EXPECT_STREQ("untouched", buffer);
    // The same handle still works after the refused calls, and "hello" shows that the SetValue
    // with a null value did not clear the setting.
    EXPECT_EQ(1, TEXTIO_GetValue(file_, "s", "value", buffer, 16));
    EXPECT_STREQ("hello", buffer);
}

TEST(TextioNullHandle, EveryCallGivesZeroOrNothing) {
    char buffer[8] = "keep";
    EXPECT_EQ(0, TEXTIO_GetValue(nullptr, "s", "k", buffer, sizeof buffer));
    EXPECT_STREQ("keep", buffer);
    EXPECT_EQ(0, TEXTIO_SetValue(nullptr, "s", "k", "v"));
    EXPECT_EQ(0, TEXTIO_AddSection(nullptr, "s"));
    EXPECT_EQ(0, TEXTIO_AddKey(nullptr, "s", "k", "v"));
    EXPECT_EQ(0, TEXTIO_WriteFile(nullptr, 0));
    TEXTIO_FreeTextFile(nullptr);
    EXPECT_EQ(nullptr, TEXTIO_ReadFile(nullptr));
    // An empty path is refused like a null one; it does not count as a missing file, which would
    // give a usable handle.
    EXPECT_EQ(nullptr, TEXTIO_ReadFile(""));
}

// A missing file is no error: it gives a handle that can be filled and written later, which is how
// a new settings file starts.
TEST(TextioReadFile, MissingFileGivesEmptyHandle) {
    ScratchDir dir;
    std::string path = dir.PathOf("absent.ini");
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    char buffer[8];
    EXPECT_EQ(0, TEXTIO_GetValue(file, "", "k", buffer, sizeof buffer));
    EXPECT_EQ(1, TEXTIO_AddSection(file, ""));  // the lines before any header always exist
    // AddKey does not create the section it is given, so callers must call AddSection first.
    EXPECT_EQ(0, TEXTIO_AddKey(file, "absent", "k", "v"));
    TEXTIO_FreeTextFile(file);
}

// Reading does not report the missing directory. It shows only when WriteFile is called, as
// MissingDirectoryFailsAndCreatesNothing in the write tests checks.
TEST(TextioReadFile, MissingDirectoryGivesEmptyHandle) {
    ScratchDir dir;
    std::string path = dir.PathOf("no/such/dir/x.ini");
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    EXPECT_NE(nullptr, file);
    TEXTIO_FreeTextFile(file);
}

// No read permission on POSIX; another program holding the file open without
// sharing it on Windows.
TEST(TextioReadFile, UnreadableFileGivesNull) {
    if (const char *why = zqtest::WhyReadersGetIn()) GTEST_SKIP() << why << " (see DirectoryInPlaceOfFile)";
    ScratchDir dir;
    std::string path = dir.PathOf("locked.ini");
    WriteBytes(path, "[s]\nk=v\n");
    // Held in a local so that the file stays closed to readers until after ReadFile has been
    // called.
    std::shared_ptr<void> lock = zqtest::KeepReadersOut(path);
    ASSERT_NE(nullptr, lock);
    EXPECT_EQ(nullptr, TEXTIO_ReadFile(path.c_str()));
}

// Something that exists but cannot be read must give null. An empty handle would make it look like
// a missing file, and the caller would go on as if there were no settings yet.
TEST(TextioReadFile, DirectoryInPlaceOfFileGivesNull) {
    ScratchDir dir;
    std::string path = dir.PathOf("plugin.ini");
    ASSERT_TRUE(std::filesystem::create_directory(path));
    EXPECT_EQ(nullptr, TEXTIO_ReadFile(path.c_str()));
}

TEST(TextioReadFile, FifoGivesNullWithoutBlocking) {
    if (const char *why = zqtest::WhyNoFifos()) GTEST_SKIP() << why;
    ScratchDir dir;
    std::string path = dir.PathOf("plugin.ini");
    ASSERT_TRUE(zqtest::MakeFifo(path));
    EXPECT_EQ(nullptr, TEXTIO_ReadFile(path.c_str()));  // no writer: a blocking open would hang here
}

// Here a parent of the path is a regular file, so the path can never name a file. That is kept
// apart from a parent that is merely absent, which gives an empty handle.
TEST(TextioReadFile, PathThroughAFileGivesNull) {
    ScratchDir dir;
    WriteBytes(dir.PathOf("plain"), "x");
    std::string path = dir.PathOf("plain/x.ini");
    EXPECT_EQ(nullptr, TEXTIO_ReadFile(path.c_str()));
}

// The comment, the key and the value are each longer than 64 KiB, so a reader with a line buffer
// of that size would fail on any of them.
TEST(TextioReadFile, LinesLongerThan64KiBReadWhole) {
    ScratchDir dir;
    std::string path = dir.PathOf("long.ini");
    std::string long_key(70 * 1024, 'k');
    std::string long_value(300 * 1024, 'v');
    // The line must still split at its first '=', the one after the key, with this second one kept
    // as part of the value.
    long_value[1000] = '=';
    // A last byte unlike the others makes a lost or shifted tail show up in the comparison.
    long_value.back() = 'z';
    std::string long_comment = "; " + std::string(100 * 1024, 'c');
    WriteBytes(path, "[s]\n" + long_comment + "\n" + long_key + "=" + long_value + "\nafter=1\n");
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file);
    Lookup got = LookUp(file, "s", long_key.c_str());
    EXPECT_TRUE(got.found);
    EXPECT_EQ(long_value, got.value);
    // Proves that reading picks up at the right place after the long line, with no remainder of it
    // taken for a line of its own.
    EXPECT_EQ("1", LookUp(file, "s", "after").value);
    TEXTIO_FreeTextFile(file);
}

// 16 MiB is the limit: a file of that size is read, a larger one is not (it
// would cost the host its memory), and it is never rewritten.
TEST(TextioReadFile, FilesOverSixteenMebibytesAreUnreadable) {
    constexpr std::size_t kLimit = 16u << 20;
    ScratchDir dir;
    std::string path = dir.PathOf("big.ini");
    std::string text = "[s]\nk=v\n";
    // Pads the 8 bytes of settings with semicolons to exactly 16,777,216 bytes. The padding forms
    // one huge comment line, so k can still be looked up.
    text.resize(kLimit, ';');
    WriteBytes(path, text);
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    ASSERT_NE(nullptr, file) << "exactly at the limit";
    EXPECT_EQ("v", LookUp(file, "s", "k").value);
    TEXTIO_FreeTextFile(file);

    WriteBytes(path, text + ";");
    EXPECT_EQ(nullptr, TEXTIO_ReadFile(path.c_str())) << "one byte over";
}

}  // namespace
