// Output files written whole or not at all.
//
// Every file the system writes goes to a fresh temporary file in the target's folder,
// which is renamed over the target only once the whole content is written; on any
// failure the temporary file is removed and an existing target is left exactly as it
// was. When an existing file is replaced, its new content is flushed to disk before the
// rename, so a crash leaves either the old file or the new one, never neither.
//
//  - The new file gets the mode an ordinary write would have left: the replaced file's
//    mode (and, where permitted, its owner), else 0666 less the umask. A secret output
//    is 0600 from its creation, whatever the umask or the replaced file.
//  - An ordinary output named through symbolic links is written through them (the
//    file they lead to is replaced), as opening the path would; a secret output never
//    follows a link: the link itself is replaced.
//  - An existing target that is not a regular file (a device, a pipe) and an integer
//    descriptor are written in place, as before: there is nothing to replace there.
//  - An existing target the caller may not write is refused with the error opening it
//    would give (PermissionError); a folder with IsADirectoryError.
#pragma once
#include <Python.h>
#include <string>

#include "common/common.hpp"

namespace sw {

enum class OutputKind { ordinary, secret };

class AtomicOutput {
public:
    // Resolves `path` (str, bytes, path-like or a descriptor) and creates the temporary
    // file. Errors are raised as opening the path would raise them, naming `path`.
    AtomicOutput(const Ref& path, OutputKind kind);
    ~AtomicOutput() { abandon(); }
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    // Where the content goes: the temporary file's path (str or bytes, as `path` was),
    // or `path` itself when the target is written in place.
    const Ref& write_path() const { return write_path_; }
    // The temporary file's descriptor (owned here), or -1 when written in place.
    int fd() const { return fd_; }

    // Gives the file its final mode, flushes it when it replaces one and renames it over
    // the target. Call once the content is written and every other descriptor closed.
    void commit();
    // Closes and removes the temporary file unless committed; raises nothing and keeps a
    // pending error as it is.
    void abandon() noexcept;

private:
    Ref path_;           // as the caller gave it, for error messages
    Ref write_path_;
    std::string target_; // file-system encoding: the file to replace
    std::string temp_;   // file-system encoding: the temporary file, empty if none
    int fd_ = -1;
    bool replacing_ = false;  // an existing regular file is replaced
    unsigned final_mode_ = 0;
    long long owner_uid_ = -1, owner_gid_ = -1;
};

// `with open(path, mode[, encoding=...]) as f: return body(f)` made atomic: `open` (looked
// up in the module) opens the temporary file; the target is replaced once `body` returned
// and the file closed.
template <class F>
Ref write_atomically(const Scope& g, const Ref& path, const char* mode, const char* encoding, OutputKind kind,
                     F&& body) {
    AtomicOutput out(path, kind);
    Ref result = with_open(g, out.write_path(), mode, encoding, body);
    out.commit();
    return result;
}

}  // namespace sw
