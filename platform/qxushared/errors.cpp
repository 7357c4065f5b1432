// errno to result, and settings from the environment.
#include <cerrno>
#include <cstdlib>

#include "qxushared_internal.h"

namespace qxu {

u32 resultFromErrno(int err) {
    switch (err) {
        case 0:
            return RESULT_SUCCESS;
        case ENOENT:
        case ENOTDIR:
        case ECONNREFUSED:
            return QXU_ERR_NOT_FOUND;
        default:  // EACCES, EROFS, ENOSPC, EDQUOT, EIO, ...: the place cannot be written
            return QXU_ERR_ACCESS_DENIED;
    }
}

std::string setting(const char* name, const char* fallback) {
    const char* value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

}  // namespace qxu
