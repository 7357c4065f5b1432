// errno to result: the layer's one mapping.
#include <cerrno>

#include "kesta_internal.h"

namespace kesta {

// Collapses each errno into one of a few layer results by grouping related causes: for example
// ENOSPC, EMFILE and EAGAIN all become KESTA_ERR_NO_MEMORY, and EPERM joins EACCES as
// KESTA_ERR_ACCESS_DENIED. Zero gives RESULT_SUCCESS, and any errno not listed falls through to
// KESTA_ERR_GENERAL.
u32 resultFromErrno(int err) {
    switch (err) {
        case 0:
            return RESULT_SUCCESS;
        case ENOENT:
        case ESRCH:
        case ENXIO:
            return KESTA_ERR_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return KESTA_ERR_ACCESS_DENIED;
        case EBADF:
        case ENOTSOCK:
            return KESTA_ERR_INVALID_HANDLE;
        case ENOMEM:
        case ENOSPC:
        case EMFILE:
        case ENFILE:
        case EAGAIN:
        case ENOBUFS:
            return KESTA_ERR_NO_MEMORY;
        case EINVAL:
        case ENAMETOOLONG:
        case EAFNOSUPPORT:
            return RESULT_INVALID_PARAMETER;
        default:
            return KESTA_ERR_GENERAL;
    }
}

}  // namespace kesta
