// File double: files are texts in memory, opened read-only with a position.
#include <algorithm>
#include <cstring>

#include "double_state.h"

using qxdouble::detail::args;
using qxdouble::detail::enter;
using qxdouble::detail::lock;
using qxdouble::detail::OpenFile;
using qxdouble::detail::state;

namespace {

// The open file of this handle, or null (lock held).
OpenFile* findFile(OsFile file) {
    // Only the handle's id is looked up; its second field is not compared.
    auto it = state().openFiles.find(file.id);
    return it == state().openFiles.end() ? nullptr : &it->second;
}

// The call is recorded and out is cleared before any check, and a forced failure wins over the
// parameter checks. Only the read modes "r" and "rb" are accepted, and a path with no text from
// putFile gives not-found.
u32 openFile(const char* path, const char* mode, OsFile* out) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    const bool fails = enter("osOpenFile", args(path, mode), &forced);
    if (out) {
        *out = OsFile{0, 0};   // as the real one: no file unless the open succeeds
    }
    if (fails) {
        return forced;
    }
    if (!path || !mode || !out || (std::strcmp(mode, "r") != 0 && std::strcmp(mode, "rb") != 0)) {
        return RESULT_INVALID_PARAMETER;
    }
    auto it = state().files.find(path);
    if (it == state().files.end()) {
        return KESTA_ERR_NOT_FOUND;
    }
    // Ids come from a counter that only grows, so a closed handle's id is not handed out again
    // until reset.
    u32 id = state().nextFileId++;
    state().openFiles[id] = OpenFile{path, it->second, 0};
    *out = OsFile{id, id ^ 0x5A5A0000u};
    return RESULT_SUCCESS;
}

}  // namespace

namespace qxdouble {

void putFile(const std::string& path, const std::string& bytes) {
    std::lock_guard<std::mutex> g(lock());
    state().files[path] = bytes;
}

void removeFile(const std::string& path) {
    std::lock_guard<std::mutex> g(lock());
    state().files.erase(path);
}

std::vector<std::string> openFiles() {
    std::lock_guard<std::mutex> g(lock());
    std::vector<std::string> out;
    for (const auto& f : state().openFiles) {
        out.push_back(f.second.path);
    }
    return out;
}

void onOpenFile(void (*fn)(const char* path)) {
    std::lock_guard<std::mutex> g(lock());
    state().openHook = fn;
}

}  // namespace qxdouble

// The hook is read under the lock but called after it is released, so a hook may call back into
// the doubles without deadlocking on the mutex. It runs after every open, failed ones included.
u32 osOpenFile(const char* path, const char* mode, OsFile* out) {
    const u32 result = openFile(path, mode, out);
    void (*hook)(const char*) = nullptr;
    {
        std::lock_guard<std::mutex> g(lock());
        hook = state().openHook;
    }
    if (hook) {
        hook(path);
    }
    return result;
}

u32 osReadFile(OsFile file, void* buffer, u32 count, u32* outRead, u32 timeout) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    const bool fails = enter("osReadFile", args(file.id, count, timeout), &forced);
    if (outRead) {
        *outRead = 0;
    }
    if (fails) {
        return forced;
    }
    OpenFile* f = findFile(file);
    if (!f) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    if ((!buffer && count > 0) || !outRead) {
        return RESULT_INVALID_PARAMETER;
    }
    u32 size = static_cast<u32>(f->bytes.size());
    // The read is clamped to the bytes left. With 10 bytes, position 8 and count 5, n is 2 and the
    // position becomes 10. A position at or past the end, which a seek allows, reads 0 bytes and
    // still succeeds.
    u32 n = f->pos >= size ? 0 : std::min(count, size - f->pos);
    if (n > 0) {
        std::memcpy(buffer, f->bytes.data() + f->pos, n);
    }
    f->pos += n;
    *outRead = n;
    return RESULT_SUCCESS;
}

u32 osSeekFile(OsFile file, s32 offset, u32 origin, u32* outPos) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osSeekFile", args(file.id, offset, origin), &forced)) {
        return forced;
    }
    OpenFile* f = findFile(file);
    if (!f) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    // Origin 0 counts from the start, 1 from the current position and 2 from the end of the text.
    // Any other value is refused.
    int64_t base;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = f->pos; break;
        case 2: base = static_cast<int64_t>(f->bytes.size()); break;
        default: return RESULT_INVALID_PARAMETER;
    }
    // The sum is done in 64 bits, so a negative result is caught: position 3 with offset -5 gives
    // -2 and is refused. Positions past the end are allowed, up to the u32 limit.
    int64_t pos = base + offset;
    if (pos < 0 || pos > 0xFFFFFFFFll) {
        return RESULT_INVALID_PARAMETER;
    }
    f->pos = static_cast<u32>(pos);
    if (outPos) {
        *outPos = f->pos;
    }
    return RESULT_SUCCESS;
}

u32 osQueryFileSize(OsFile file, u32* outSize) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osQueryFileSize", args(file.id), &forced)) {
        return forced;
    }
    OpenFile* f = findFile(file);
    if (!f) {
        return KESTA_ERR_INVALID_HANDLE;
    }
    if (!outSize) {
        return RESULT_INVALID_PARAMETER;
    }
    *outSize = static_cast<u32>(f->bytes.size());
    return RESULT_SUCCESS;
}

u32 osCloseFile(OsFile file) {
    std::lock_guard<std::mutex> g(lock());
    u32 forced;
    if (enter("osCloseFile", args(file.id), &forced)) {
        return forced;
    }
    // erase reports whether the id was open, so closing a handle twice gives an invalid-handle
    // result.
    return state().openFiles.erase(file.id) ? u32{RESULT_SUCCESS} : KESTA_ERR_INVALID_HANDLE;
}
