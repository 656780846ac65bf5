// Whole transfers on plain file descriptors.
#include "common/fdio.hpp"

#include <errno.h>
#include <unistd.h>

namespace sw {

namespace {

// Repeats `op(p, k, done)` (a read or write of at most k bytes at p, `done` bytes into the
// transfer) until all n bytes have gone; false on an error or an early end.
template <class Op>
bool transfer_all(char* p, size_t n, Op op) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = op(p + done, n - done, done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

}  // namespace

bool pread_full(int fd, void* buf, size_t n, off_t off) {
    return transfer_all(static_cast<char*>(buf), n,
                        [&](char* p, size_t k, size_t done) { return ::pread(fd, p, k, off + off_t(done)); });
}

bool read_full(int fd, void* buf, size_t n) {
    return transfer_all(static_cast<char*>(buf), n, [&](char* p, size_t k, size_t) { return ::read(fd, p, k); });
}

bool write_full(int fd, const void* buf, size_t n) {
    return transfer_all(const_cast<char*>(static_cast<const char*>(buf)), n,
                        [&](char* p, size_t k, size_t) { return ::write(fd, p, k); });
}

bool pwrite_full(int fd, const void* buf, size_t n, off_t off) {
    return transfer_all(const_cast<char*>(static_cast<const char*>(buf)), n,
                        [&](char* p, size_t k, size_t done) { return ::pwrite(fd, p, k, off + off_t(done)); });
}

}  // namespace sw
