// The directory enumerator's text handling with random texts and sizes:
// full paths and names handed out (FENUM_GetFullPath, FENUM_GetName),
// separator conversion (ConvertSeparators), the copies of the manager's
// queries (CopyOutString), and the opens, whose search patterns must fit
// their area whole or fail, never be cut. Each result is compared with a
// reference composed here; caller areas are blocks of exactly the size
// passed, so a write past them is caught.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "descriptor.h"
#include "fileenum/fileenum.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

std::string Slashed(std::string text) {
    for (char &c : text)
        if (c == '\\') c = '/';
    return text;
}

std::string Backslashed(std::string text) {
    for (char &c : text)
        if (c == '/') c = '\\';
    return text;
}

// A caller's area: exactly size bytes (one guard byte when size < 1, where
// nothing may be written at all).
class Area {
public:
    explicit Area(int size) : size_(size), bytes_(new char[size > 0 ? size : 1]) {
        std::memset(bytes_.get(), 'Z', size > 0 ? size : 1);
    }
    char *data() { return bytes_.get(); }
    std::string Text() const { return std::string(bytes_.get(), strnlen(bytes_.get(), Capacity())); }
    bool Untouched() const {
        for (std::size_t i = 0; i < Capacity(); ++i)
            if (bytes_[i] != 'Z') return false;
        return true;
    }
    bool Terminated() const { return size_ > 0 && strnlen(bytes_.get(), Capacity()) < Capacity(); }

private:
    std::size_t Capacity() const { return size_ > 0 ? static_cast<std::size_t>(size_) : 1; }
    int size_;
    std::unique_ptr<char[]> bytes_;
};

// A scratch directory holding one file, a.dll, and one subdirectory, s;
// removed again when the fuzzer ends.
struct Scratch {
    std::string path;
    ~Scratch() {
        unlink((path + "/a.dll").c_str());
        rmdir((path + "/s").c_str());
        rmdir(path.c_str());
    }
    Scratch() {
        char pattern[] = "/tmp/zqfuzz-XXXXXX";
        Check(mkdtemp(pattern) != nullptr);
        path = pattern;
        std::FILE *file = std::fopen((path + "/a.dll").c_str(), "w");
        Check(file != nullptr);
        std::fclose(file);
        Check(mkdir((path + "/s").c_str(), 0755) == 0);
    }
};

const Scratch &TheScratch() {
    static Scratch scratch;
    return scratch;
}

// ---- texts handed out of a FileInfo ----

// Runs operation on a listing of the scratch directory whose base directory
// and current entry name are replaced by the given texts.
int WithEntry(const char *base, const std::string &name, int (*operation)(FileInfo *, char *, int), Area &area,
              int size) {
    FileInfo *slot = nullptr;
    FileEnumerator *enumerator = FENUM_OpenFiles(TheScratch().path.c_str(), ".dll", &slot);
    Check(enumerator != nullptr && slot != nullptr);
    char *own_base = enumerator->base_directory;
    enumerator->base_directory = const_cast<char *>(base);
    std::snprintf(slot->entry.name, sizeof slot->entry.name, "%s", name.c_str());
    int result = operation(slot, area.data(), size);
    enumerator->base_directory = own_base;
    FENUM_Close(enumerator);
    return result;
}

void CheckCopy(int result, Area &area, int size, const std::string &text) {
    if (size < 1) {
        Check(result == 0 && area.Untouched());
        return;
    }
    Check(result == 1 && area.Terminated());
    Check(area.Text() == Slashed(text.substr(0, static_cast<std::size_t>(size) - 1)));
}

void FullPath(FuzzedDataProvider &input) {
    bool has_base = input.ConsumeBool();
    std::string base = input.ConsumeRandomLengthString(1200);
    std::string name = input.ConsumeRandomLengthString(300).substr(0, 259);
    int size = input.ConsumeIntegralInRange<int>(-2, 1100);
    base = base.c_str();  // the texts are C strings
    name = name.c_str();
    std::string composed = has_base ? base + "\\" + name : name;
    Area area(size);
    int result = WithEntry(has_base ? base.c_str() : nullptr, name, FENUM_GetFullPath, area, size);
    if (composed.size() >= kFullPathArea && size >= 1) {
        Check(result == 0 && area.Text().empty());  // refused whole, never cut
        return;
    }
    CheckCopy(result, area, size, composed);
}

void Name(FuzzedDataProvider &input) {
    std::string name = input.ConsumeRandomLengthString(300).substr(0, 259);
    name = name.c_str();
    int size = input.ConsumeIntegralInRange<int>(-2, 300);
    Area area(size);
    CheckCopy(WithEntry(TheScratch().path.c_str(), name, FENUM_GetName, area, size), area, size, name);
}

// ---- separators and copies ----

// Converted up to the terminator; the bytes after it stay as they were.
void Separators(FuzzedDataProvider &input) {
    int mode = input.ConsumeIntegralInRange<int>(-1, 3);
    std::string text = input.ConsumeRandomLengthString(600);
    std::string after = input.ConsumeRandomLengthString(16);
    std::string buffer = text + '\0' + after;
    std::string expected = buffer;
    std::size_t length = std::strlen(buffer.c_str());
    std::string converted = mode == 1 ? Slashed(buffer.substr(0, length)) : Backslashed(buffer.substr(0, length));
    expected.replace(0, length, converted);
    ConvertSeparators(buffer.data(), mode);
    Check(buffer == expected);
    ConvertSeparators(nullptr, mode);
}

void CopyOut(FuzzedDataProvider &input) {
    bool has_source = input.ConsumeBool();
    bool has_buffer = input.ConsumeBool();
    std::string source = input.ConsumeRandomLengthString(600);
    source = source.c_str();
    int size = input.ConsumeIntegralInRange<int>(-2, 700);
    Area area(size);
    int result = CopyOutString(has_source ? source.c_str() : nullptr, has_buffer ? area.data() : nullptr, size);
    if (!has_source || !has_buffer || source.empty() || size < 1) {
        Check(result == 0 && area.Untouched());
        return;
    }
    // Cut to size - 1 characters, and zero-filled to the end of the area.
    Check(result == 1);
    std::size_t kept = std::min(source.size(), static_cast<std::size_t>(size) - 1);
    Check(std::memcmp(area.data(), source.data(), kept) == 0);
    for (std::size_t i = kept; i < static_cast<std::size_t>(size); ++i) Check(area.data()[i] == '\0');
}

// ---- opens whose patterns must fit whole ----

// The scratch directory written out longer: "/." steps, doubled separators
// and backslashes name the same directory, so an open of it succeeds exactly
// when its pattern fits the area, and then lists a.dll (or s) there.
std::string LongerSpelling(FuzzedDataProvider &input) {
    static const char *const kSteps[] = {"/.", "\\.", "/", "\\", "//."};
    std::string directory = TheScratch().path;
    int steps = input.ConsumeIntegralInRange<int>(0, 140);
    for (int i = 0; i < steps; ++i) directory += kSteps[input.ConsumeIntegralInRange<int>(0, 4)];
    if (input.ConsumeBool()) directory += '\\';
    return directory;
}

std::string BaseOf(const std::string &directory) {
    if (!directory.empty() && directory.back() == '\\') return directory.substr(0, directory.size() - 1);
    return directory;
}

void ListingOfLongDirectory(FuzzedDataProvider &input) {
    std::string directory = LongerSpelling(input);
    bool subdirs = input.ConsumeBool();
    FileInfo *slot = nullptr;
    FileEnumerator *enumerator =
        subdirs ? FENUM_OpenSubdirs(directory.c_str(), &slot) : FENUM_OpenFiles(directory.c_str(), ".dll", &slot);
    std::size_t pattern_length = directory.size() + 1 + (subdirs ? 1 : 5);  // "\*" or "\*.dll"
    if (pattern_length >= kSearchPatternArea) {
        Check(enumerator == nullptr && slot == nullptr);
        return;
    }
    Check(enumerator != nullptr && slot != nullptr);
    char path[kFullPathArea];
    Check(FENUM_GetFullPath(slot, path, sizeof path) == 1);
    Check(path == Slashed(BaseOf(directory) + (subdirs ? "\\s" : "\\a.dll")));
    Check(FENUM_Next(enumerator, &slot) == 0 && slot == nullptr);
    FENUM_Close(enumerator);
}

// '*' any run, '?' one character, ASCII letters in either case.
bool ReferenceMatch(const char *mask, const char *name) {
    if (*mask == '\0') return *name == '\0';
    if (*mask == '*') return ReferenceMatch(mask + 1, name) || (*name != '\0' && ReferenceMatch(mask, name + 1));
    if (*name == '\0') return false;
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return (*mask == '?' || fold(*mask) == fold(*name)) && ReferenceMatch(mask + 1, name + 1);
}

void PatternListing(FuzzedDataProvider &input) {
    static const char kMaskCharacters[] = "*?aAdDlLsS.x";
    std::string mask;
    int length = input.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < length; ++i) mask += kMaskCharacters[input.ConsumeIntegralInRange<int>(0, 11)];
    std::string directory = TheScratch().path;
    FileInfo *slot = nullptr;
    FileEnumerator *enumerator = FENUM_OpenPattern(directory.c_str(), mask.c_str(), &slot);
    std::vector<std::string> expected;
    for (const char *name : {".", "..", "a.dll", "s"})
        if (ReferenceMatch(mask.c_str(), name)) expected.push_back(name);
    std::vector<std::string> listed;
    for (; slot != nullptr; FENUM_Next(enumerator, &slot)) {
        char name[260];
        Check(FENUM_GetName(slot, name, sizeof name) == 1);
        listed.push_back(name);
    }
    std::sort(listed.begin(), listed.end());
    Check(listed == expected);
    Check((enumerator != nullptr) == !expected.empty());
    FENUM_Close(enumerator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: FullPath(input); break;
    case 1: Name(input); break;
    case 2: Separators(input); break;
    case 3: CopyOut(input); break;
    case 4: ListingOfLongDirectory(input); break;
    case 5: PatternListing(input); break;
    default: break;
    }
    return 0;
}
