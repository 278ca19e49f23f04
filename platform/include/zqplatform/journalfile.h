// The crash journal's file: opened and locked for one process, written in
// place with single writes, and the identity of the files it names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zqportable/fileidentity.h"

namespace zqplatform {

// 1 when found, 0 not.
int GetFileIdentity(const char *path, FileIdentity *identity);
// The path made absolute against the current directory, without resolving
// links (no file is looked at): 1 when it fits in capacity bytes, 0 not.
int MakeAbsolutePath(const char *path, char *absolute, std::size_t capacity);

struct JournalFile;

// Opens (creating it when missing) and locks the journal at path, so that no
// other process uses it while this one runs; the lock ends with the process.
// A journal decides which files a host loads, so only one that nobody but
// root and the effective user can change is taken: the file and its directory
// must belong to one of them and be writable by no group or other user, the
// file itself must be no link, and the directories above are judged as those
// above a plugin file are (POSIX). The open never waits on another process.
// nullptr when the journal is refused, cannot be opened or another running
// process holds it; *why then says which (text that lives for the process).
JournalFile *OpenJournalFile(const char *path, const char **why);
// The file's size in bytes, or -1.
long long JournalFileSize(JournalFile *journal);
// The whole file into buffer (capacity bytes at most); the count read, or -1.
long ReadJournalFile(JournalFile *journal, char *buffer, std::size_t capacity);
// One write at offset; nothing is flushed to the disk (a process crash keeps
// what the kernel has, which is all a crash journal needs).
int WriteJournalFile(JournalFile *journal, uint64_t offset, const void *bytes, std::size_t length);
// Cuts the file to length bytes (never below a mapped head).
int TruncateJournalFile(JournalFile *journal, uint64_t length);
// Maps the file's first length bytes (which must exist) shared with the
// file, so that a step is recorded by stores into memory: a crash of the
// process leaves the page in the file, as a write without a flush does. 1
// mapped, 0 not (the head is then written with WriteJournalFile).
int MapJournalHead(JournalFile *journal, std::size_t length);
// The mapped head, or nullptr. It may move when the file is truncated: ask
// again after TruncateJournalFile.
char *JournalHead(JournalFile *journal);
void CloseJournalFile(JournalFile *journal);

}  // namespace zqplatform
