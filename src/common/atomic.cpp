// Output files written whole or not at all (see atomic.hpp).
#include "common/atomic.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace sw {
namespace {

// An OSError of the kind errno `err` maps to (FileNotFoundError...), naming `filename`.
[[noreturn]] void raise_errno(int err, const Ref& filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
    throw PyErrOccurred();
}

std::string dir_of(const std::string& p) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string base_of(const std::string& p) {
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Follows symbolic links from `p` as opening it would, to the file (existing or not) it names.
std::string follow_links(std::string p, const Ref& path) {
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        if (hops == 40) raise_errno(ELOOP, path);
        std::vector<char> buf((size_t)st.st_size + PATH_MAX + 1);
        ssize_t n = readlink(p.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) raise_errno(errno, path);
        std::string link(buf.data(), (size_t)n);
        p = (!link.empty() && link[0] == '/') ? link : dir_of(p) + "/" + link;
    }
}

std::string temp_name(const std::string& target) {
    static std::atomic<unsigned long> counter{0};
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long long mix = ((unsigned long long)ts.tv_nsec << 20) ^ (unsigned long long)ts.tv_sec ^
                             ((unsigned long long)counter.fetch_add(1) << 44);
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".%ld.%llx.tmp", (long)getpid(), mix);
    std::string base = base_of(target);
    if (base.size() > 160) base.resize(160);  // the name must fit NAME_MAX with the suffix
    return dir_of(target) + "/." + base + suffix;
}

}  // namespace

AtomicOutput::AtomicOutput(const Ref& path, OutputKind kind) : path_(path) {
    if (PyLong_Check(path.get())) {  // a descriptor: written as open() writes it
        write_path_ = path;
        return;
    }
    Ref fspath = Ref::take(PyOS_FSPath(path.get()));
    bool as_bytes = PyBytes_Check(fspath.get());
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(fspath.get(), &encoded)) throw PyErrOccurred();
    Ref raw = Ref::steal(encoded);
    std::string p(PyBytes_AS_STRING(raw.get()), (size_t)PyBytes_GET_SIZE(raw.get()));
    if (p.empty()) raise_errno(ENOENT, path);

    target_ = kind == OutputKind::secret ? p : follow_links(p, path);
    struct stat st;
    bool exists = lstat(target_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) raise_errno(errno, path);
    if (exists) {
        if (S_ISDIR(st.st_mode)) raise_errno(EISDIR, path);
        if (kind == OutputKind::ordinary) {
            if (!S_ISREG(st.st_mode)) {  // a device or a pipe: there is nothing to replace
                write_path_ = path;
                return;
            }
            if (access(target_.c_str(), W_OK) != 0) raise_errno(errno, path);
            final_mode_ = st.st_mode & 07777;
            owner_uid_ = st.st_uid;
            owner_gid_ = st.st_gid;
        }
        replacing_ = S_ISREG(st.st_mode);
    }

    const mode_t create_mode = kind == OutputKind::secret ? 0600 : 0666;
    for (int attempt = 0;; ++attempt) {
        std::string name = temp_name(target_);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = name;
            break;
        }
        if (errno != EEXIST || attempt == 100) raise_errno(errno, path);
    }

    try {
        Ref fchmod = getattr(import("os").get(), "fchmod");
        if (kind == OutputKind::secret) {
            final_mode_ = 0600;
            call(fchmod, {integer(fd_), integer(0600)});  // whatever the umask took away
        } else {
            struct stat created;
            if (fstat(fd_, &created) != 0) raise_errno(errno, path);
            // A new file: the mode the umask (and a default ACL) gave it, as for any new file.
            if (!replacing_) final_mode_ = created.st_mode & 07777;
            // The module's open() reopens the file by its path: the owner must be able to write it.
            if ((created.st_mode & 0600) != 0600) call(fchmod, {integer(fd_), integer(0600)});
        }
        Ref name = Ref::take(PyBytes_FromStringAndSize(temp_.data(), (Py_ssize_t)temp_.size()));
        write_path_ = as_bytes ? name
                               : Ref::take(PyUnicode_DecodeFSDefaultAndSize(temp_.data(), (Py_ssize_t)temp_.size()));
    } catch (...) {
        abandon();  // no destructor runs for a constructor that throws
        throw;
    }
}

void AtomicOutput::commit() {
    if (fd_ < 0) return;
    if (owner_uid_ >= 0 && ((uid_t)owner_uid_ != geteuid() || (gid_t)owner_gid_ != getegid())) {
        // As an ordinary write keeps the owner; only possible with the privilege to do so.
        if (fchown(fd_, (uid_t)owner_uid_, (gid_t)owner_gid_) != 0) { /* keeps ours */ }
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) raise_errno(errno, path_);
    if ((st.st_mode & 07777) != final_mode_) call(getattr(import("os").get(), "fchmod"), {integer(fd_), integer(final_mode_)});
    if (replacing_) {
        int rc, err = 0;
        Py_BEGIN_ALLOW_THREADS
        rc = fsync(fd_);
        if (rc != 0) err = errno;
        Py_END_ALLOW_THREADS
        if (rc != 0) raise_errno(err, path_);
    }
    if (rename(temp_.c_str(), target_.c_str()) != 0) raise_errno(errno, path_);
    temp_.clear();
    close(fd_);
    fd_ = -1;
}

void AtomicOutput::abandon() noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

}  // namespace sw
