// Native pieces of the encrypted package's file form: the one-line layout that json.dump
// writes for the package map, reading that layout back, read buffers and page faulting for
// large buffers, and the worker thread the fast paths overlap their stages with. Nothing
// here touches the interpreter: callers hold or release the GIL around these as they see fit.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/fdio.hpp"

namespace sealwick::pkgio {

// json.dump(package, f) for a package map {"version": 1, "cipher": "AES-GCM", "nonce": N,
// "tag": T, "ciphertext": C} is  kHead N kMid T kTail C kEnd.
extern const char kHead[];
extern const char kMid[];
extern const char kTail[];
extern const char kEnd[];

// Where the members of a package file in the one-line layout are.
struct Layout {
    std::string nonce, tag;  // their texts
    off_t ct_offset = 0;     // the ciphertext text's first character
    size_t ct_len = 0;       // its length
};

// An open, read-only regular file.
struct Input {
    int fd = -1;
    off_t size = 0;
    ~Input();
    // False when the file cannot be opened read-only or is not a regular file.
    bool open(const char* path);
};

// Reads the layout: json.load of this file gives exactly the package map of these
// texts (the ciphertext's characters still to be checked with sw::all_plain_json). False
// for every other file, which the caller leaves to the library.
bool read_layout(const Input& in, Layout& out);

using sw::pread_full;
using sw::pwrite_full;
using sw::read_full;
using sw::write_full;

// Page-aligned scratch memory for reads from the page cache. The kernel's copy into user
// memory is several times slower on some CPUs when the destination is not aligned like the
// file offset (a destination 8 to 24 bytes off a 64-byte line can cost 4x), so reads go to
// `at(off)`, which shares the alignment of file offset `off` within the page.
class ReadBuffer {
public:
    // Room for reading n bytes at any offset; throws std::bad_alloc when there is none.
    explicit ReadBuffer(size_t n);
    ~ReadBuffer();
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    char* data() { return base_; }
    char* at(off_t off) { return base_ + (size_t(off) & (kPage - 1)); }
    static constexpr size_t kPage = 4096;

private:
    char* base_ = nullptr;
    size_t size_ = 0;
};

// pread_full into `dst`, through `bounce` (chunk by chunk, at most `chunk` bytes each, which
// `bounce` must hold) when `dst` is not aligned like `off`.
bool pread_aligned(int fd, char* dst, size_t n, off_t off, ReadBuffer& bounce, size_t chunk);

// Advises transparent huge pages for the whole 2 MiB pages inside [p, p+n), for a large
// buffer about to be filled: fewer page faults.
void advise_huge(void* p, size_t n);

// Faults in the pages of [p, p+n) on a thread of its own, from the start on, while the
// caller fills the buffer: on two cores that work, which can cost more than filling the
// memory, runs beside the stages instead of inside one of them. The contents are never
// touched (MADV_POPULATE_WRITE); where the kernel lacks it, nothing is done. Stops and is
// joined when destroyed.
class Prefaulter {
public:
    Prefaulter(void* p, size_t n);
    ~Prefaulter();
    Prefaulter(const Prefaulter&) = delete;
    Prefaulter& operator=(const Prefaulter&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One worker thread running `job` while the caller goes on; `join` waits for it.
class Worker {
public:
    explicit Worker(std::function<void()> job);
    ~Worker();
    void join();

private:
    std::thread thread_;
};

// A counter one thread raises and another waits on, with a stop flag either may set.
class Progress {
public:
    void publish(size_t value);
    // Waits until the count reaches `want` or stop is set; returns the count.
    size_t wait_for(size_t want);
    void stop();
    bool stopped() const;
    size_t value() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    size_t value_ = 0;
    bool stop_ = false;
};

}  // namespace sealwick::pkgio
