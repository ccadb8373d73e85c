// Every export runs its body through KvCallExport, so that no exception reaches the host:
// running out of memory becomes error 7, any other exception a plain failure.
#pragma once

#include "core/KvErrors.h"

#include <new>

template <class Body>
int KvCallExport(Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        SetSDKLastError(KV_ERROR_RESOURCE);
    } catch (...) {
    }
    return -1;
}
