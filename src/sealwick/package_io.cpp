// Native pieces of the encrypted package's file form.
#include "sealwick/package_io.hpp"

#include "common/common.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <system_error>

namespace sealwick::pkgio {

// Handles the encrypted package's file at the level of bytes and pages: recognises its one-line
// JSON layout, locates the ciphertext inside it, and supplies buffers and threads for moving large
// data. read_layout works on an opened Input and reads just the start and end of the file, so its
// cost does not grow with the ciphertext. The literals here are compared byte by byte, so their
// spacing must stay exactly as json.dump writes it.
const char kHead[] = "{\"version\": 1, \"cipher\": \"AES-GCM\", \"nonce\": \"";
const char kMid[] = "\", \"tag\": \"";
const char kTail[] = "\", \"ciphertext\": \"";
const char kEnd[] = "\"}";

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Matches literal `lit` at buf[pos...], advancing pos.
bool expect(const char* buf, size_t len, size_t& pos, const char* lit) {
    size_t n = std::strlen(lit);
    if (pos + n > len || std::memcmp(buf + pos, lit, n) != 0) return false;
    pos += n;
    return true;
}

// A JSON string's plain characters up to (not including) its closing quote.
bool plain_text(const char* buf, size_t len, size_t& pos, std::string& out) {
    size_t start = pos;
    while (pos < len && sw::is_plain_json_char((unsigned char)buf[pos])) ++pos;
    // Running out of buffer also fails, so a nonce or tag whose closing quote lies beyond the
    // 4096-byte head is refused.
    if (pos >= len || buf[pos] != '"') return false;
    out.assign(buf + start, pos - start);
    return true;
}

}  // namespace

Input::~Input() {
    if (fd >= 0) ::close(fd);
}

bool Input::open(const char* path) {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = st.st_size;
    return true;
}

bool read_layout(const Input& in, Layout& out) {
    const size_t head_max = 4096;
    size_t n = size_t(in.size) < head_max ? size_t(in.size) : head_max;
    char head[head_max];
    if (!pread_full(in.fd, head, n, 0)) return false;
    size_t pos = 0;
    if (!expect(head, n, pos, kHead) || !plain_text(head, n, pos, out.nonce) || !expect(head, n, pos, kMid) ||
        !plain_text(head, n, pos, out.tag) || !expect(head, n, pos, kTail))
        return false;
    // With a 16-character nonce and a 24-character tag this is 46 + 16 + 11 + 24 + 18 = 115.
    out.ct_offset = off_t(pos);
    // The end: `"}` and, as json allows, whitespace after it.
    size_t rest = size_t(in.size) - pos;
    char tail[64];
    size_t t = rest < sizeof tail ? rest : sizeof tail;
    if (!pread_full(in.fd, tail, t, in.size - off_t(t))) return false;
    size_t end = t;
    while (end > 0 && is_json_space(tail[end - 1])) --end;
    if (end < 2 || tail[end - 2] != '"' || tail[end - 1] != '}') return false;
    // With ct_offset 115 in a 200-byte file ending in one newline, rest is 85, t is 64, end is 63,
    // trailing is 3 and ct_len is 82.
    size_t trailing = t - end + 2;  // `"}` and the whitespace
    if (trailing > rest) return false;
    out.ct_len = rest - trailing;
    return true;
}

// The extra page leaves room for the shift of up to 4095 bytes that at() adds.
ReadBuffer::ReadBuffer(size_t n) : size_(n + kPage) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(p);
}

ReadBuffer::~ReadBuffer() { ::munmap(base_, size_); }

bool pread_aligned(int fd, char* dst, size_t n, off_t off, ReadBuffer& bounce, size_t chunk) {
    // Only the remainders modulo 64 must agree: offset 115 leaves 51, so a destination 51 bytes
    // past a 64-byte boundary is read directly.
    if (((reinterpret_cast<uintptr_t>(dst) - uintptr_t(off)) & 63) == 0) return pread_full(fd, dst, n, off);
    for (size_t done = 0; done < n; done += chunk) {
        size_t k = n - done < chunk ? n - done : chunk;
        char* tmp = bounce.at(off + off_t(done));
        if (!pread_full(fd, tmp, k, off + off_t(done))) return false;
        std::memcpy(dst + done, tmp, k);
    }
    return true;
}

void advise_huge(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
    const uintptr_t huge = uintptr_t(2) << 20;
    if (n < 2 * huge) return;
    // The start rounds up and the end down, so memory outside the buffer is not advised: 6 MiB
    // starting at address 3 MiB gives the range from 4 to 8 MiB.
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(huge - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

Prefaulter::Prefaulter(void* p, size_t n) {
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it with EINVAL
#endif
    constexpr size_t page = 4096, step = size_t(2) << 20;
    if (n < 2 * step) return;
    uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);  // the partial last page: left to the filler
    try {
        thread_ = std::thread([this, start, end] {
            // The flag is tested before each 2 MiB step, so the destructor waits for one step at
            // most; the buffer must stay mapped until then.
            for (uintptr_t a = start; a < end && !stop_.load(std::memory_order_relaxed); a += step) {
                size_t len = end - a < step ? end - a : step;
                if (::madvise(reinterpret_cast<void*>(a), len, MADV_POPULATE_WRITE) != 0 && errno != EINTR) return;
            }
        });
    } catch (const std::system_error&) {
        // no thread to spare: the filler faults the pages in itself
    }
}

Prefaulter::~Prefaulter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// An exception leaving the job ends the process through std::terminate, so the job must handle its
// own; a thread that cannot start throws std::system_error to the caller.
Worker::Worker(std::function<void()> job) : thread_(std::move(job)) {}
Worker::~Worker() { join(); }
void Worker::join() {
    if (thread_.joinable()) thread_.join();
}

void Progress::publish(size_t value) {
    {
        // Changed under the lock so that a waiter between testing its condition and going to sleep
        // cannot miss the notification.
        std::lock_guard<std::mutex> lock(m_);
        value_ = value;
    }
    cv_.notify_all();
}

// After a stop the result can be below `want`: with 200 published, wait_for(300) then returns 200,
// so the caller must compare.
size_t Progress::wait_for(size_t want) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return value_ >= want || stop_; });
    return value_;
}

void Progress::stop() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
}

bool Progress::stopped() const {
    std::lock_guard<std::mutex> lock(m_);
    return stop_;
}

size_t Progress::value() const {
    std::lock_guard<std::mutex> lock(m_);
    return value_;
}

}  // namespace sealwick::pkgio
