// Breakpoints: the per-line break test and the changed-breakpoint reports handed to every
// stop callback.
#ifndef MORVANTILE_BPOPS_H
#define MORVANTILE_BPOPS_H

#include "pycompat.h"
#include "threadops.h"

// Whether a breakpoint stops the thread at this event of this frame; counts the hits.
int __tracer_break_here(int event, tThreadData *data, PyObject *frame);

// New reference to the changed-breakpoint pair (ids of retired temporary breakpoints,
// changed breakpoints), or null with an error set.
PyObject *__tracer_get_changed_bps_lists();

#endif
