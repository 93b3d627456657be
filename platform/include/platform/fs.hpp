// File system boundary: every call maps its path through the simulation
// root and refuses changes outside it. Plus RAII owners for descriptors and
// streams.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdio>
#include <memory>

#include "base/fd.hpp"

namespace velq::platform {

int Open(const char* path, int flags, mode_t mode = 0666);
FILE* Fopen(const char* path, const char* mode);

// Files the program writes where others may write too (/tmp, the logs): as
// root it must never write through a link planted there, nor hang on a FIFO.
// OpenRegular opens only a regular file and never through a symbolic link at
// the path: an existing file is opened with O_NOFOLLOW and without blocking
// (O_NONBLOCK, cleared afterwards unless asked for) and refused unless it is
// a regular file; O_TRUNC is applied (ftruncate) only after that check. A
// missing file is created, when O_CREAT asks for it, with O_CREAT|O_EXCL, so
// that a link planted in between makes the call fail instead of followed.
// -1 with errno: ELOOP for a link, EISDIR or ENXIO for another kind of file.
int OpenRegular(const char* path, int flags, mode_t mode = 0666);
// The same for a stream; mode "r", "w", "a", with or without "+".
FILE* FopenRegular(const char* path, const char* mode);
// An empty regular file made afresh at the path (whatever was there is
// removed first, then O_CREAT|O_EXCL), for output that a shell command
// writes through a redirection it opens itself: in a sticky folder such as
// /tmp no other user can replace a file of ours, so the redirection writes
// into it and follows nothing. 0, or -1 with errno.
int CreateFreshRegular(const char* path, mode_t mode = 0666);
// Keeps a regular file of this process's owner at the path; anything else
// planted there (a link, a FIFO, another user's file), or nothing, becomes
// a fresh empty file as CreateFreshRegular makes it. 0, or -1 with errno.
int KeepOwnRegular(const char* path, mode_t mode = 0666);
int Rename(const char* from, const char* to);
// A second name for a file (link(2)); never follows a link at `from`.
int Link(const char* from, const char* to);
int Unlink(const char* path);
int Rmdir(const char* path);
int Mkdir(const char* path, mode_t mode);
// Never through a link at the path itself (fails instead).
int Chmod(const char* path, mode_t mode);
int Chown(const char* path, uid_t uid, gid_t gid);
int Stat(const char* path, struct stat* st);
int Stat64(const char* path, struct stat64* st);
int Lstat(const char* path, struct stat* st);
int Access(const char* path, int mode);
DIR* Opendir(const char* path);
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;
// Under a simulation root, <root>/sim/statfs may answer for a path instead
// of the host: lines "PATH AVAILABLE_BYTES" or "PATH errno:ERR" ('#' starts a
// comment; PATH is the appliance path, ERR a name such as EIO or a number).
// The answer has 1-byte blocks, all of them free and available; the first
// line for the path decides. Paths not listed get the host's answer.
int Statfs(const char* path, struct statfs* st);
int Statfs64(const char* path, struct statfs64* st);
int Chdir(const char* path);
// execv of a program given by its appliance path.
int Execv(const char* program, char* const argv[]);

// The owners live below the platform; the boundary's callers use them as
// platform::Fd and platform::File.
using base::Fd;
using base::File;

}  // namespace velq::platform
