// Host window requests: a repaint, observable by tests.
#include "runtime/OsaWindow.h"

#include "runtime/OsaTestHooks.h"

#include <atomic>

namespace {

std::atomic<OSA_WINDOW_OBSERVER> g_windowObserver{nullptr};

} // namespace

int OSA_InvalidateWindow(void* wnd)
{
    if (!wnd)
        return -1;
    // No window system of ours to ask on Linux: the host's toolkit repaints its own windows.
    if (OSA_WINDOW_OBSERVER observer = g_windowObserver.load())
        observer(wnd);
    return 0;
}

void OsaTestSetWindowObserver(OSA_WINDOW_OBSERVER observer) { g_windowObserver.store(observer); }
