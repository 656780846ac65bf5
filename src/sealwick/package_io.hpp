// Native pieces of the encrypted package's file form: the one-line layout that json.dump
// writes for the package map, reading that layout back, plain descriptor I/O, output
// files replaced through a temporary file, and the worker thread the fast paths overlap
// their stages with. Nothing here touches the interpreter: callers hold or release the
// GIL around these as they see fit.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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

// pread of exactly n bytes (false on error or end of file).
bool pread_full(int fd, void* buf, size_t n, off_t off);
// read of exactly n bytes at the current position (false on error or early end).
bool read_full(int fd, void* buf, size_t n);
bool write_full(int fd, const void* buf, size_t n);
bool pwrite_full(int fd, const void* buf, size_t n, off_t off);

// Advises transparent huge pages for the whole 2 MiB pages inside [p, p+n), for a large
// buffer about to be filled: fewer page faults.
void advise_huge(void* p, size_t n);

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
