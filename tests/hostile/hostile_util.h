// Helpers for the hostile-tree and settings tests: odd files of every kind,
// and a child process in which a test may drop root's privileges.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "zqtest.h"

// Messages print as text in test failures.
namespace zqtest {
void PrintTo(const Message &message, std::ostream *out);
}

namespace hostile {

// The bytes of a small Windows DLL: DOS header, "PE" signature, COFF header
// for x86-64 marked as a DLL, and an empty optional header. No ELF loader
// takes it; a Windows loader would at least recognise it.
std::string MinimalPeDll();
// The first size bytes of a built fixture plugin.
std::string FixturePrefix(const std::string &fixture, std::size_t size);
std::size_t FixtureSize(const std::string &fixture);

void MakeFifo(const std::filesystem::path &path);
// A listening Unix socket bound at path; it stays until the test ends.
void MakeSocket(const std::filesystem::path &path);

// The two messages of a file that could not be opened as a library.
std::vector<zqtest::Message> CouldNotOpen(const std::string &path);
zqtest::Message Loaded(const std::string &path);
std::string Describe(const std::vector<zqtest::Message> &messages);

// Runs body in a forked child (after dropping to user and group 65534 when
// the test runs as root and drop_root is set) and returns what body wrote to
// its output and how the child ended. A child that runs longer than a minute
// is killed, so a hang fails the test instead of stalling it.
struct ChildRun {
    bool exited_normally = false;
    int exit_code = -1;
    int signal = 0;
    std::string output;
};
ChildRun RunInChild(const std::function<void(std::string &output)> &body, bool drop_root);
// The exit code of a child that could not drop root's privileges.
constexpr int kCouldNotDropRoot = 90;

// Makes a directory and its parents readable and searchable by everyone, so
// a child without root's privileges can reach it.
void OpenToEveryone(const std::filesystem::path &path);

}  // namespace hostile
