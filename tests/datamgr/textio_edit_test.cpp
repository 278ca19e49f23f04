// Changing settings: what is refused, how values are written so they read
// back unchanged, where new lines go, and that everything else in the file
// comes back byte for byte.

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datamgr_test_util.h"
#include "zqdatamgr.h"

namespace {

using datamgr_test::ReadBytes;
using datamgr_test::SampleFile;
using datamgr_test::ScratchDir;
using datamgr_test::StampOf;
using datamgr_test::WriteBytes;

// Turns a failed look-up into "<absent>", so a test can tell a missing key from an empty value,
// which comes back as "".
std::string ValueOf(SettingsFile file, const char *section, const char *key) {
    std::vector<char> buffer(4096);
    if (!TEXTIO_GetValue(file, section, key, buffer.data(), static_cast<int>(buffer.size()))) return "<absent>";
    return buffer.data();
}

// A settings file on disk with its open handle.
class TextioEdit : public ::testing::Test {
protected:
    void Open(const std::string &contents) {
        path_ = dir_.PathOf("plugin.ini");
        WriteBytes(path_, contents);
        // The stamp is taken after the test's own write and before the handle exists, so a later
        // difference can only come from what happens after Open.
        before_ = StampOf(path_);
        file_ = TEXTIO_ReadFile(path_.c_str());
        ASSERT_NE(nullptr, file_);
    }
    // Uses EXPECT, not ASSERT, so that a failed write still returns what is on disk and the
    // caller's comparison shows the damage.
    std::string WriteAndRead() {
        EXPECT_EQ(1, TEXTIO_WriteFile(file_, 0));
        return ReadBytes(path_);
    }
    // Judges by the file, not by its contents: a rewrite with the same bytes counts as a
    // replacement. It has meaning only after Open, which sets before_.
    bool FileWasReplaced() { return !zqtest::SameFile(StampOf(path_), before_); }
    // gtest also runs this when a fatal assertion has ended the test body, so the handle is
    // released on that path too.
    void TearDown() override { TEXTIO_FreeTextFile(file_); }

    ScratchDir dir_;
    std::string path_;
    zqtest::FileStamp before_;
    SettingsFile file_ = nullptr;
};

// Lets the tables below name a call as plain data; Apply turns it into the call.
enum class Op { kSetValue, kAddSection, kAddKey };

struct Refusal {
    const char *name;
    Op op;
    // For kAddSection only the section is used, and the table leaves key and value null. The other
    // two operations need all three strings.
    const char *section;
    const char *key;
    const char *value;
};

// gtest names the case instead of dumping its bytes.
void PrintTo(const Refusal &c, std::ostream *out) { *out << c.name; }

class TextioRefusal : public TextioEdit, public ::testing::WithParamInterface<Refusal> {};

int Apply(SettingsFile file, Op op, const char *section, const char *key, const char *value) {
    switch (op) {
    case Op::kSetValue: return TEXTIO_SetValue(file, section, key, value);
    case Op::kAddSection: return TEXTIO_AddSection(file, section);
    case Op::kAddKey: return TEXTIO_AddKey(file, section, key, value);
    }
    // Neither 0 nor 1, so an Op without a case above fails the refusal test, which wants 0, as
    // well as the golden test, which wants 1.
    return -1;
}

// Looks for a refusal at three levels: the result of the call, the value the handle still gives,
// and the file after a write. The write itself must succeed, because a handle with no pending
// change has nothing that could fail.
TEST_P(TextioRefusal, RefusedAndNothingChanges) {
    const Refusal &r = GetParam();
    const std::string original = "[s]\nk=v\n";
    Open(original);
    EXPECT_EQ(0, Apply(file_, r.op, r.section, r.key, r.value));
    EXPECT_EQ("v", ValueOf(file_, "s", "k"));
    EXPECT_EQ(original, WriteAndRead());
    // The comparison above cannot show this, since writing the same text again would pass it.
    EXPECT_FALSE(FileWasReplaced()) << "a refused call must not count as a change";
}

// Most of these would read back as something else. The value "x\ny" would leave a second line "y";
// the key "a=b" with the value "x" would give "a=b=x", which reads as key "a" with value "b=x";
// the key "[k" with the value "x]" would give "[k=x]", a header. The rest name a section or key
// that is not there, or add one that is: "S" and "K" match the existing "s" and "k" because letter
// case does not count.
const Refusal kRefusals[] = {
    {"SectionWithLf", Op::kAddSection, "a\nb", nullptr, nullptr},
    {"SectionWithCr", Op::kAddSection, "a\rb", nullptr, nullptr},
    {"SectionOnlyLf", Op::kAddSection, "\n", nullptr, nullptr},
    {"SectionWithBracket", Op::kAddSection, "a]b", nullptr, nullptr},
    {"SectionEndingInBracket", Op::kAddSection, "a]", nullptr, nullptr},
    {"KeyWithEquals", Op::kAddKey, "s", "a=b", "x"},
    {"EmptyKey", Op::kAddKey, "s", "", "x"},
    {"BlankKey", Op::kAddKey, "s", " \t ", "x"},
    {"KeyWithLf", Op::kAddKey, "s", "a\nb", "x"},
    {"KeyWithCr", Op::kAddKey, "s", "a\rb", "x"},
    {"KeyReadAsSemicolonComment", Op::kAddKey, "s", ";k", "x"},
    {"KeyReadAsHashComment", Op::kAddKey, "s", "  #k", "x"},
    {"KeyReadAsHeader", Op::kAddKey, "s", "[k", "x]"},
    {"AddedValueWithLf", Op::kAddKey, "s", "j", "x\ny"},
    {"AddedValueWithCr", Op::kAddKey, "s", "j", "x\r"},
    {"AddKeyToMissingSection", Op::kAddKey, "t", "j", "x"},
    {"AddKeyThatExists", Op::kAddKey, "S", "K", "other"},
    {"SetValueWithLf", Op::kSetValue, "s", "k", "x\ny"},
    {"SetValueWithCr", Op::kSetValue, "s", "k", "\r"},
    {"SetValueOfMissingKey", Op::kSetValue, "s", "j", "x"},
    {"SetValueInMissingSection", Op::kSetValue, "t", "k", "x"},
};

// The name field becomes part of the test's name, so within a table it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(TextioFormat, TextioRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

struct QuotingCase {
    const char *name;
    std::string value;
    // Given without its line break, because the two tests that use it expect different forms of
    // break.
    std::string line;  // how the key line must look on disk
};

// gtest names the case instead of dumping its bytes.
void PrintTo(const QuotingCase &c, std::ostream *out) { *out << c.name; }

class TextioQuoting : public TextioEdit, public ::testing::WithParamInterface<QuotingCase> {};

// Starts from a path with no file, so the handle is empty and the write creates the file. The
// value is checked in memory, then as bytes on disk, then through a second handle. Open is not
// used here, so before_ is not set and FileWasReplaced would tell nothing.
TEST_P(TextioQuoting, AddedValueReadsBackByteForByte) {
    const QuotingCase &c = GetParam();
    path_ = dir_.PathOf("new.ini");
    file_ = TEXTIO_ReadFile(path_.c_str());
    ASSERT_NE(nullptr, file_);
    ASSERT_EQ(1, TEXTIO_AddSection(file_, "s"));
    ASSERT_EQ(1, TEXTIO_AddKey(file_, "s", "k", c.value.c_str()));
    EXPECT_EQ(c.value, ValueOf(file_, "s", "k"));
    // A file that did not exist has no line breaks to follow, so the expected text is put into the
    // form a new file gets. The replacing test below compares with plain "\n", because there the
    // existing breaks must stay.
    EXPECT_EQ(zqtest::InNewFileForm("[s]\n" + c.line + "\n"), WriteAndRead());
    SettingsFile again = TEXTIO_ReadFile(path_.c_str());
    EXPECT_EQ(c.value, ValueOf(again, "s", "k"));
    TEXTIO_FreeTextFile(again);
}

// The same cases through SetValue on an existing line: the result must not depend on whether the
// value was added or replaced.
TEST_P(TextioQuoting, ReplacedValueReadsBackByteForByte) {
    const QuotingCase &c = GetParam();
    Open("[s]\nk=old\n");
    ASSERT_EQ(1, TEXTIO_SetValue(file_, "s", "k", c.value.c_str()));
    EXPECT_EQ(c.value, ValueOf(file_, "s", "k"));
    EXPECT_EQ("[s]\n" + c.line + "\n", WriteAndRead());
    // The first handle could answer from memory. Only a fresh one shows that the quotes on disk
    // come off again and leave the value whole.
    SettingsFile again = TEXTIO_ReadFile(path_.c_str());
    EXPECT_EQ(c.value, ValueOf(again, "s", "k"));
    TEXTIO_FreeTextFile(again);
}

// A value gets a pair of quotes when it begins or ends with a blank or tab, or when it already
// stands in a pair, since reading takes one pair off. So "q" with its quotes is written as
// k=""q"", loses the outer pair on reading and is itself again. A lone quote is no pair and stays
// bare, as does a quote at the start only. Inner blanks, ';', '#', '=' and brackets need no
// quotes, because behind the first '=' they have no special meaning.
const QuotingCase kQuotingCases[] = {
    {"Plain", "plain", "k=plain"},
    {"Empty", "", "k="},
    {"LeadingBlank", " lead", "k=\" lead\""},
    {"TrailingBlank", "trail ", "k=\"trail \""},
    {"Tabs", "\tboth\t", "k=\"\tboth\t\""},
    {"OnlyBlank", " ", "k=\" \""},
    {"InnerBlanks", "mid  blanks", "k=mid  blanks"},
    {"SurroundingQuotes", "\"q\"", "k=\"\"q\"\""},
    {"TwoQuotes", "\"\"", "k=\"\"\"\""},
    {"LoneQuote", "\"", "k=\""},
    {"LeadingQuoteOnly", "\"x", "k=\"x"},
    {"QuotedWithBlanks", "\" x \"", "k=\"\" x \"\""},
    {"Semicolon", "a;b", "k=a;b"},
    {"LeadingSemicolon", ";lead", "k=;lead"},
    {"LeadingHash", "#lead", "k=#lead"},
    {"Equals", "a=b=c", "k=a=b=c"},
    {"Brackets", "[x]", "k=[x]"},
    {"EightBit", "\xFF\xFE\x80 8-bit \xC3\xA9", "k=\xFF\xFE\x80 8-bit \xC3\xA9"},
};

INSTANTIATE_TEST_SUITE_P(TextioValues, TextioQuoting, ::testing::ValuesIn(kQuotingCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Sample files with a list of edits and the committed result they must give.
struct Edit {
    // Decides which of the other fields count: for kAddSection key and value are null.
    Op op;
    const char *section;
    const char *key;
    const char *value;
};

struct GoldenCase {
    const char *sample;  // data/<sample>.ini in, data/<sample>.expected out
    // Applied in this order to one handle, so an edit may build on an earlier one, as when a key
    // goes into a section just added.
    std::vector<Edit> edits;
};

// gtest names the case instead of dumping its bytes.
void PrintTo(const GoldenCase &c, std::ostream *out) { *out << c.sample; }

class TextioGolden : public TextioEdit, public ::testing::WithParamInterface<GoldenCase> {};

// Works on a copy in the scratch directory, so the sample itself is not touched. The whole file is
// compared first; the second handle then shows that the edited values can be found in it by name.
TEST_P(TextioGolden, EditsGiveTheExpectedFile) {
    const GoldenCase &c = GetParam();
    Open(ReadBytes(SampleFile(std::string(c.sample) + ".ini")));
    // Stops at the first edit that fails, because the comparison below would then only report what
    // follows from it.
    for (const Edit &e : c.edits) ASSERT_EQ(1, Apply(file_, e.op, e.section, e.key, e.value)) << e.section;
    EXPECT_EQ(ReadBytes(SampleFile(std::string(c.sample) + ".expected")), WriteAndRead());

    SettingsFile again = TEXTIO_ReadFile(path_.c_str());
    // Each edit's value is expected in the final file, so one case must not set the same key
    // twice.
    for (const Edit &e : c.edits) {
        // An added section has a null key and value, which can be neither looked up nor compared.
        if (e.op != Op::kAddSection) {
            EXPECT_EQ(e.value, ValueOf(again, e.section, e.key)) << e.key;
        }
    }
    TEXTIO_FreeTextFile(again);
}

// The names are spelled in varying letter case on purpose, as "GENERAL", "general" and "General",
// and must lead to the same section. An empty section name stands for the lines before the first
// header. The 8-bit section name is split into two literals because a hex escape takes every hex
// digit that follows: "\xDF" directly before "E" would be read as the single escape \xDFE.
const GoldenCase kGoldenCases[] = {
    {"layout",
     {{Op::kSetValue, "GENERAL", "name", "renamed"},
      {Op::kSetValue, "general", "path", " spaced "},
      {Op::kAddKey, "General", "NewKey", "#not a comment"},
      {Op::kAddKey, "Window", "depth", "24"},
      {Op::kAddKey, "", "second", "x"},
      {Op::kAddSection, "Colors", nullptr, nullptr},
      {Op::kAddKey, "colors", "fg", "\"quoted\""},
      {Op::kSetValue, "Window", "height", "480"}}},
    {"crlf_bom",
     {{Op::kSetValue, "main", "other", "3"},
      {Op::kAddKey, "main", "added", "yes"},
      {Op::kAddSection, "Second", nullptr, nullptr},
      {Op::kAddKey, "second", "k", "v"}}},
    {"cr_only",
     {{Op::kAddKey, "a", "new", "1"}, {Op::kAddSection, "c", nullptr, nullptr}, {Op::kAddKey, "c", "z", "9"}}},
    {"no_final_break", {{Op::kAddKey, "a", "j", "w"}}},
    {"comment_preamble", {{Op::kAddKey, "", "k", "v"}, {Op::kAddKey, "s", "a", "b"}}},
    {"mixed_endings",
     {{Op::kSetValue, "mixed", "second", "two"},
      {Op::kAddKey, "mixed", "third", "3"},
      {Op::kAddKey, "tail", "z", "z"}}},
    {"eight_bit",
     {{Op::kSetValue,
       "GR\xF6\xDF"
       "E",
       "l\xE4NGE", "\xFF"}}},
};

// The sample's name serves as file name and test name alike, so a sample can appear once in the
// table.
INSTANTIATE_TEST_SUITE_P(TextioSamples, TextioGolden, ::testing::ValuesIn(kGoldenCases),
                         [](const auto &info) { return std::string(info.param.sample); });

// Each sample with one key in it, for the round-trip tests.
struct SampleKey {
    const char *sample;
    // Section and key must exist in the sample, since the tests below set the key and do not add
    // it.
    const char *section;
    const char *key;
};

// gtest names the case instead of dumping its bytes.
void PrintTo(const SampleKey &c, std::ostream *out) { *out << c.sample; }

class TextioRoundTrip : public TextioEdit, public ::testing::WithParamInterface<SampleKey> {};

// A write without changes must report success and yet leave the file alone. The stamps, the bytes
// and the directory listing are all needed, because each catches a different kind of write.
TEST_P(TextioRoundTrip, UnchangedFileIsNotWrittenAtAll) {
    const std::string original = ReadBytes(SampleFile(std::string(GetParam().sample) + ".ini"));
    Open(original);
    ASSERT_EQ(1, TEXTIO_WriteFile(file_, 0));
    zqtest::FileStamp after = StampOf(path_);
    EXPECT_TRUE(zqtest::SameFile(before_, after));
    // A rewrite in place could keep the file's identity; the write time would still give it away.
    EXPECT_EQ(before_.write_time, after.write_time);
    EXPECT_EQ(original, ReadBytes(path_));
    // No temporary file may stay behind, either.
    EXPECT_EQ((std::set<std::string>{"plugin.ini"}), dir_.Entries());
}

// Sets another value and then the old one again, so the handle has a change to save although the
// text is back where it began. Setting the old value straight away would count as no change and
// nothing would be written. Equal bytes at the end show that blanks, quotes and line breaks
// survive both the edits and the writing.
TEST_P(TextioRoundTrip, RewrittenFileIsByteForByteTheSame) {
    const SampleKey &c = GetParam();
    const std::string original = ReadBytes(SampleFile(std::string(c.sample) + ".ini"));
    Open(original);
    std::string value = ValueOf(file_, c.section, c.key);
    // Without this stop, the marker for a missing key would itself be written as a value below.
    ASSERT_NE("<absent>", value);
    ASSERT_EQ(1, TEXTIO_SetValue(file_, c.section, c.key, "something else"));
    ASSERT_EQ(1, TEXTIO_SetValue(file_, c.section, c.key, value.c_str()));
    EXPECT_EQ(original, WriteAndRead());
    EXPECT_TRUE(FileWasReplaced()) << "the test needs a real rewrite";
}

// Cuts off what the two texts share at the front and at the back. What is left in the middle is
// the change, and if neither side of it holds a line break, the change lies within one line.
TEST_P(TextioRoundTrip, OneChangeChangesOnlyThatLine) {
    const SampleKey &c = GetParam();
    const std::string original = ReadBytes(SampleFile(std::string(c.sample) + ".ini"));
    Open(original);
    ASSERT_EQ(1, TEXTIO_SetValue(file_, c.section, c.key, "<changed>"));
    const std::string written = WriteAndRead();
    std::size_t prefix = 0;
    while (prefix < original.size() && prefix < written.size() && original[prefix] == written[prefix]) ++prefix;
    std::size_t suffix = 0;
    // The suffix may not reach into the prefix. For "aa" and "aaa" the prefix is 2, so the limit
    // on the first text is 2 - 2 = 0 and the change is one added "a". Without the limit the suffix
    // would also be 2, and 2 - 2 - 2 would wrap round to a huge unsigned length.
    while (suffix < original.size() - prefix && suffix < written.size() - prefix &&
           original[original.size() - 1 - suffix] == written[written.size() - 1 - suffix])
        ++suffix;
    std::string removed = original.substr(prefix, original.size() - prefix - suffix);
    std::string added = written.substr(prefix, written.size() - prefix - suffix);
    EXPECT_EQ(std::string::npos, removed.find_first_of("\r\n")) << removed;
    EXPECT_EQ(std::string::npos, added.find_first_of("\r\n")) << added;
    // The new value must lie wholly in the changed part, so the sample's old value must not begin
    // with '<' or end with '>': such a character would be counted into the prefix or suffix.
    EXPECT_NE(std::string::npos, added.find("<changed>")) << added;
}

// The 8-bit names differ from those in the golden case in their ASCII letters only, so both
// spellings must be found in the same sample.
const SampleKey kSampleKeys[] = {
    {"layout", "window", "HEIGHT"},
    {"crlf_bom", "Main", "key"},
    {"cr_only", "b", "j"},
    {"no_final_break", "a", "k"},
    {"mixed_endings", "mixed", "first"},
    {"eight_bit",
     "Gr\xF6\xDF"
     "e",
     "L\xE4nge"},
};

INSTANTIATE_TEST_SUITE_P(TextioSamples, TextioRoundTrip, ::testing::ValuesIn(kSampleKeys),
                         [](const auto &info) { return std::string(info.param.sample); });

// An empty value has no place between blanks of its own: the new value goes
// where the blanks after '=' end, and every blank stays where it was.
struct EmptyValueCase {
    const char *name;
    // The key line before and after the edit, both without the line break.
    std::string line;
    std::string edited;
};

void PrintTo(const EmptyValueCase &c, std::ostream *out) { *out << c.name; }

class TextioEmptyValue : public TextioEdit, public ::testing::WithParamInterface<EmptyValueCase> {};

// The new value "v" needs no quotes, so any other difference in the line would come from misplaced
// blanks.
TEST_P(TextioEmptyValue, BlanksAroundEqualsStayWhereTheyWere) {
    const EmptyValueCase &c = GetParam();
    Open("[s]\n" + c.line + "\n");
    ASSERT_EQ(1, TEXTIO_SetValue(file_, "s", "k", "v"));
    EXPECT_EQ("[s]\n" + c.edited + "\n", WriteAndRead());
}

// With "  k\t=\t " the value goes behind the last blank and gives "  k\t=\t v". With "k = old "
// there is an old value to replace, so the blank behind it stays behind the new one: "k = v ".
INSTANTIATE_TEST_SUITE_P(TextioValues, TextioEmptyValue,
                         ::testing::Values(EmptyValueCase{"BlankAfterEquals", "k = ", "k = v"},
                                           EmptyValueCase{"NoBlankAfterEquals", "k =", "k =v"},
                                           EmptyValueCase{"NoBlanks", "k=", "k=v"},
                                           EmptyValueCase{"TabAndBlanks", "  k\t=\t ", "  k\t=\t v"},
                                           EmptyValueCase{"ValueReplacedInPlace", "k = old ", "k = v "}),
                         [](const auto &info) { return std::string(info.param.name); });

// A header with text after it ("[name] # note") names its section and is
// written back byte for byte; keys edited and added under it stay there.
TEST_F(TextioEdit, HeaderWithTrailingTextKeepsItsLineAndItsKeys) {
    // Both sections have a key "k". If the second header were not recognised, its lines would
    // belong to [a], and the calls on "insta" would fail.
    Open("[a]\nk=1\n[insta] # a comment\nk=2\n");
    ASSERT_EQ(1, TEXTIO_SetValue(file_, "insta", "k", "3"));
    ASSERT_EQ(1, TEXTIO_AddKey(file_, "insta", "j", "4"));
    EXPECT_EQ("1", ValueOf(file_, "a", "k"));
    EXPECT_EQ("[a]\nk=1\n[insta] # a comment\nk=3\nj=4\n", WriteAndRead());
}

// A key read from a file may begin with '[' ("[odd=x"); a ']' in its value
// would turn the line into a header, so such a value is refused.
TEST_F(TextioEdit, KeyBeginningWithBracketRefusesAValueWithABracket) {
    // The line has no ']', so it is read as a key line and its key is "[odd".
    Open("[s]\n[odd=x\n");
    EXPECT_EQ("x", ValueOf(file_, "s", "[odd"));
    EXPECT_EQ(0, TEXTIO_SetValue(file_, "s", "[odd", "y]"));
    EXPECT_EQ(1, TEXTIO_SetValue(file_, "s", "[odd", "y"));
    EXPECT_EQ("[s]\n[odd=y\n", WriteAndRead());
}

// Adding a section that is already there succeeds, unlike adding a key that is there, which gives
// 0. " mAIN " finds [Main] because the name is trimmed and matched without letter case.
TEST_F(TextioEdit, AddSectionThatExistsChangesNothing) {
    Open("[Main]\nk=v\n");
    EXPECT_EQ(1, TEXTIO_AddSection(file_, " mAIN "));
    EXPECT_EQ("v", ValueOf(file_, "main", "k"));
    EXPECT_EQ(1, TEXTIO_WriteFile(file_, 0));
    EXPECT_FALSE(FileWasReplaced());
}

// The comparison is made on the value without its quotes. The line keeps quotes that "v" does not
// need, as no rewrite takes place.
TEST_F(TextioEdit, SettingTheSameValueIsNoChange) {
    Open("[s]\nk = \"v\"\n");
    EXPECT_EQ(1, TEXTIO_SetValue(file_, "s", "k", "v"));
    EXPECT_EQ(1, TEXTIO_WriteFile(file_, 0));
    EXPECT_FALSE(FileWasReplaced());
}

// The first match is also the one a look-up gives, so setting and getting agree. The later "K" and
// the second section of the name keep their old values.
TEST_F(TextioEdit, SetValueChangesTheFirstOfDuplicates) {
    Open("[a]\nk=1\nK=2\n[A]\nk=3\n");
    ASSERT_EQ(1, TEXTIO_SetValue(file_, "a", "k", "new"));
    EXPECT_EQ("[a]\nk=new\nK=2\n[A]\nk=3\n", WriteAndRead());
}

// The edits replace one another in the same line; none of the 49 earlier values may leave a trace
// in the file.
TEST_F(TextioEdit, RepeatedSetsKeepOnlyTheLast) {
    Open("[a]\nk=1\n");
    for (int i = 0; i < 50; ++i) ASSERT_EQ(1, TEXTIO_SetValue(file_, "a", "k", std::to_string(i).c_str()));
    EXPECT_EQ("49", ValueOf(file_, "a", "k"));
    EXPECT_EQ("[a]\nk=49\n", WriteAndRead());
}

// A new key goes behind the section's last key line, ahead of the trailing comment and the blank
// line, and the next one goes behind that. The added key is subject to the usual rules at once:
// "FIRST" is refused as a duplicate, and setting "first" keeps the spelling "First".
TEST_F(TextioEdit, AddedKeysKeepTheirOrderAndAreFoundAtOnce) {
    Open("[a]\nk=1\n; trailing comment\n\n[b]\nx=y\n");
    ASSERT_EQ(1, TEXTIO_AddKey(file_, "a", "First", "1"));
    EXPECT_EQ("1", ValueOf(file_, "A", "first"));
    ASSERT_EQ(1, TEXTIO_AddKey(file_, "a", "second", "2"));
    EXPECT_EQ(0, TEXTIO_AddKey(file_, "a", "FIRST", "again"));
    ASSERT_EQ(1, TEXTIO_SetValue(file_, "a", "first", "one"));
    EXPECT_EQ("[a]\nk=1\nFirst=one\nsecond=2\n; trailing comment\n\n[b]\nx=y\n", WriteAndRead());
}

// Without a key line to follow, the header is the place to follow, so the key lands above the
// section's comment and not below it.
TEST_F(TextioEdit, KeyIntoEmptySectionGoesUnderItsHeader) {
    Open("[a]\n; about a\n\n[b]\n");
    ASSERT_EQ(1, TEXTIO_AddKey(file_, "a", "k", "v"));
    ASSERT_EQ(1, TEXTIO_AddKey(file_, "b", "j", "w"));
    EXPECT_EQ("[a]\nk=v\n; about a\n\n[b]\nj=w\n", WriteAndRead());
}

// The second [a] already has a "j", but look-ups use only the first section of a name, so here "j"
// counts as missing and may be added.
TEST_F(TextioEdit, KeyGoesToTheFirstOfDuplicateSections) {
    Open("[a]\nk=1\n[a]\nj=2\n");
    ASSERT_EQ(1, TEXTIO_AddKey(file_, "a", "j", "new"));
    EXPECT_EQ("[a]\nk=1\nj=new\n[a]\nj=2\n", WriteAndRead());
}

// Only the outer blanks and tabs go; the blank inside "spaced name" is part of the name. An empty
// file has no line break to copy, hence the form of a new file.
TEST_F(TextioEdit, NamesAreTrimmedWhenAdded) {
    Open("");
    ASSERT_EQ(1, TEXTIO_AddSection(file_, "  spaced name\t"));
    ASSERT_EQ(1, TEXTIO_AddKey(file_, "spaced name", "  my key ", "v"));
    EXPECT_EQ(zqtest::InNewFileForm("[spaced name]\nmy key=v\n"), WriteAndRead());
}

// The last line must first get the break it lacks, or the header would be joined to it as
// "k=v[s]". A blank line then separates the new section.
TEST_F(TextioEdit, NewSectionAfterLastLineWithoutBreak) {
    Open("k=v");
    ASSERT_EQ(1, TEXTIO_AddSection(file_, "s"));
    EXPECT_EQ(zqtest::InNewFileForm("k=v\n\n[s]\n"), WriteAndRead());
}

// The blank line already there does as the separator. The key added to [a] afterwards must still
// go above it, next to the other key.
TEST_F(TextioEdit, NewSectionAfterBlankLineNeedsNoSeparator) {
    Open("[a]\nk=v\n\n");
    ASSERT_EQ(1, TEXTIO_AddSection(file_, "b"));
    ASSERT_EQ(1, TEXTIO_AddKey(file_, "a", "j", "w"));
    EXPECT_EQ("[a]\nk=v\nj=w\n\n[b]\n", WriteAndRead());
}

// A handle stays usable after a write: later edits build on the saved text, and each write saves
// what has changed since the last.
TEST_F(TextioEdit, SecondWriteAfterMoreChanges) {
    Open("[a]\nk=v\n");
    ASSERT_EQ(1, TEXTIO_SetValue(file_, "a", "k", "1"));
    EXPECT_EQ("[a]\nk=1\n", WriteAndRead());
    ASSERT_EQ(1, TEXTIO_AddKey(file_, "a", "j", "2"));
    EXPECT_EQ("[a]\nk=1\nj=2\n", WriteAndRead());
    // A new stamp is needed, as before_ describes the file that the first write has already
    // replaced.
    zqtest::FileStamp written = StampOf(path_);
    EXPECT_EQ(1, TEXTIO_WriteFile(file_, 0));  // saved: nothing new to write
    EXPECT_TRUE(zqtest::SameFile(written, StampOf(path_)));
}

// Looks up every 997th key before and after 5000 insertions, so an index that goes stale as lines
// are added would show. Each value is seven times its number, as in key997=6979, so a neighbour's
// value cannot pass for the right one. "key20000" is one past the last key and must stay absent.
TEST_F(TextioEdit, ManyKeysStayFindable) {
    auto key = [](const char *prefix, int i) { return prefix + std::to_string(i); };
    std::string text = "[s]\n";
    for (int i = 0; i < 20000; ++i) text += key("key", i) + "=" + std::to_string(i * 7) + "\n";
    Open(text);
    for (int i = 0; i < 20000; i += 997) EXPECT_EQ(std::to_string(i * 7), ValueOf(file_, "S", key("KEY", i).c_str()));
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(1, TEXTIO_AddKey(file_, "s", key("new", i).c_str(), "n"));
    for (int i = 0; i < 20000; i += 997) EXPECT_EQ(std::to_string(i * 7), ValueOf(file_, "s", key("key", i).c_str()));
    EXPECT_EQ("n", ValueOf(file_, "s", "new4999"));
    EXPECT_EQ("<absent>", ValueOf(file_, "s", "key20000"));
}

}  // namespace
