// Host windows. The library never draws: the decoding library paints into the windows the host
// hands over. The one thing the library itself asks of a window is a repaint, so that a view
// whose picture source went away does not keep showing its last picture.
#pragma once

// Asks for the whole window to be repainted, background included. Linux hosts own their
// windows and their toolkits repaint them, so this does nothing there. A null window is a
// failure (-1), never a crash; otherwise 0.
int OSA_InvalidateWindow(void* wnd);
