// The debug log as the Windows layer's tests link it: no log file, so no line is ever
// written (the layer's lines are of a kind the log never writes anyway), and no
// interpreter is needed.
#include "dprintf.h"

extern "C" {
PyObject *gDPrintfFile = nullptr;
int gDPrintfMask = kLogCore | kLogExceptions;
}

void(do_dprintf)(int kind, const char *format, ...) {
    (void)kind;
    (void)format;
}
