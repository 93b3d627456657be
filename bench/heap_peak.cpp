// Preloaded into the updater by the benchmark: counts the live bytes of the
// C allocator (as malloc_usable_size sees them, so that a free takes back
// exactly what its allocation added) and, when the process exits, writes the
// largest total to the file named by VELQ_HEAP_PEAK_FILE.
//
// Only the process that loaded it reports: it takes itself out of the
// environment at load, so the commands the updater runs do not load it, and
// a forked child that exits does not overwrite its parent's figure.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};
pid_t gOwner = 0;
char gReport[4096];

void Added(size_t bytes) {
    size_t now = gLive.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    size_t peak = gPeak.load(std::memory_order_relaxed);
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void Removed(size_t bytes) { gLive.fetch_sub(bytes, std::memory_order_relaxed); }

void* Counted(void* p) {
    if (p != nullptr) Added(malloc_usable_size(p));
    return p;
}

bool ValidAlignment(size_t alignment) {
    return alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment % sizeof(void*) == 0;
}

__attribute__((constructor)) void Start() {
    const char* report = std::getenv("VELQ_HEAP_PEAK_FILE");
    if (report != nullptr && std::strlen(report) < sizeof gReport) {
        std::strcpy(gReport, report);
        gOwner = ::getpid();
    }
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("VELQ_HEAP_PEAK_FILE");
}

__attribute__((destructor)) void Finish() {
    if (gOwner == 0 || ::getpid() != gOwner) return;
    char line[32];
    int length = std::snprintf(line, sizeof line, "%zu\n", gPeak.load());
    int fd = ::open(gReport, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    if (::write(fd, line, static_cast<size_t>(length)) != length) ::unlink(gReport);
    ::close(fd);
}

}  // namespace

extern "C" {

void* malloc(size_t size) { return Counted(__libc_malloc(size)); }

void* calloc(size_t count, size_t size) { return Counted(__libc_calloc(count, size)); }

void free(void* p) {
    if (p != nullptr) Removed(malloc_usable_size(p));
    __libc_free(p);
}

void* realloc(void* old, size_t size) {
    size_t before = old != nullptr ? malloc_usable_size(old) : 0;
    void* p = __libc_realloc(old, size);
    if (p != nullptr) {
        Removed(before);
        Added(malloc_usable_size(p));
    } else if (old != nullptr && size == 0) {
        Removed(before);  // realloc(p, 0) freed it
    }
    return p;
}

void* memalign(size_t alignment, size_t size) { return Counted(__libc_memalign(alignment, size)); }

void* aligned_alloc(size_t alignment, size_t size) { return Counted(__libc_memalign(alignment, size)); }

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (!ValidAlignment(alignment)) return EINVAL;
    void* p = Counted(__libc_memalign(alignment, size));
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size) { return Counted(__libc_memalign(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), size)); }

}  // extern "C"
