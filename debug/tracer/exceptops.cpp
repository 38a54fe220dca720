// Exception events: whether the debugger stops where an exception passes through a frame,
// and what happens when a frame is left by one. A stop is due when the thread's stepping
// asks for one or when the exception policy does (the mode, the tuples of types that always
// or never stop, the exception about to leave the thread's bottom frame, whether running
// code catches it, whether the frame prints it); it is still dropped when the place where
// the exception was raised is ignored.
#include "exceptops.h"

#include "dbgcommon.h"
#include "dprintf.h"
#include "exceptops_handlers.h"
#include "pyref.h"
#include "tracercore.h"

#include <cstring>

static tThreadData *current_record() { return get_current_thread_data(&gSelf.thread_data); }

static bool is_print_mode(int mode) { return mode == 4 || mode == 5; }

static bool type_matches(PyObject *exc_value, PyObject *types) {
    PyRef keep = PyRef::borrow(types);
    return PyErr_GivenExceptionMatches(exc_value, types) != 0;
}

// The latest exception event of the calling thread: its frame (compared, never used), the
// event count when it was handled and the instruction the frame was at. See
// return_left_by_exception.
struct tLastExceptionEvent {
    const void *frame;
    uint64_t serial;
    int lasti;
};
static thread_local tLastExceptionEvent gLastExceptionEvent = {nullptr, 0, -1};

int dispatch_exception(PyObject *frame, PyObject *exc_info) {
    do_dprintf(kLogCore, "---EXCEPTION---\n");
    if (gSelf.tracing == 0)
        return -1;
    if (!is_exact_frame(frame) || exc_info == nullptr || !PyTuple_Check(exc_info) || PyTuple_GET_SIZE(exc_info) == 0) {
        do_dprintf(kLogCore, "  exit 0\n");
        return 0;
    }
    PyRef keep_frame = PyRef::borrow(frame);
    PyRef keep_info = PyRef::borrow(exc_info);
    bool stop = __tracer_stop_here(frame, kEventException) != 0;
    if (!stop)
        stop = stop_at_exception_no_filters(frame, PyTuple_GET_ITEM(exc_info, 0), exc_info);
    if (stop) {
        do_dprintf(kLogCore, "  dispatched=TRUE\n");
        if (do_exception_callback_if_not_filtered(frame, exc_info) != 0) {
            do_dprintf(kLogCore, "  failure\n");
            return -1;
        }
    }
    if (set_frame_exc_info(frame, exc_info) != 0)
        do_dprintf(kLogCore, "  set_frame_exc_info failed\n");
    gLastExceptionEvent.frame = frame;
    gLastExceptionEvent.serial = gSelf.stat_instructions;
    gLastExceptionEvent.lasti = frame_lasti_offset((PyFrameObject *)frame);
    return 0;
}

// The unhandled rule's question: does a handler of the frame or of one of its callers catch
// the exception? An exception on its way out comes to each caller in turn, and the walk at
// each of them would read again the callers that the walk at the frame before read: the
// frames an exception comes up through would cost in proportion to their number squared.
// The answer found at the frame it came from holds at this one (that frame's caller) as
// long as the walk would read the same:
//   - the same exception (type and value), whose traceback now starts with this frame's
//     entry, followed by the one the answer was found with;
//   - the events came one after the other, and were those of the exception passing from
//     that frame to this one: the exception event there, that frame's return, left by the
//     exception, then this one. No other event of any thread came in between, none was
//     passed over, and nothing ran that the tracer does not follow (its own calls into
//     Python code, releases that may run finalizers, the debug server's change of the
//     policy): the callers waited at their calls meanwhile, and their handlers, what their
//     clauses name and the ignored handlers are as the walk read them;
//   - the frame whose handler catches it lies beyond the frame it came from (or none
//     does): the walk there read this frame and the callers the answer rests on;
//   - the walk read nothing that may run Python code, and no sub-language hook is active
//     on the thread (its hook methods run at its events).
// Code of a thread whose events the tracer does not see (passed over by the thread policy,
// or not traced) may change what a clause names between two events, as it may in the
// middle of one walk: it is seen or not by the timing of the threads' switches. So may
// finalizers that a collection runs, which comes whenever an allocation starts it.
static bool caught_on_the_way_out(tThreadData *data, PyObject *frame, PyObject *exc_type, PyObject *exc_info) {
    PyObject *exc_value = nullptr;
    PyTracebackObject *tb = nullptr;
    if (exc_info != nullptr && PyTuple_GET_SIZE(exc_info) >= 3 && PyTraceBack_Check(PyTuple_GET_ITEM(exc_info, 2))) {
        exc_value = PyTuple_GET_ITEM(exc_info, 1);
        tb = (PyTracebackObject *)PyTuple_GET_ITEM(exc_info, 2);
    }
    uint64_t serial = gSelf.stat_instructions;
    bool plain = data != nullptr && tb != nullptr && data->sub_language_hook == nullptr;
    tUnwindAnswer *known = plain ? &data->unwind : nullptr;
    if (known != nullptr && known->valid && known->left && known->serial + 1 == serial &&
        known->runs == gUnfollowedRuns && known->next_frame == frame && known->catcher != known->frame &&
        known->exc_type == exc_type && known->exc_value == exc_value && (PyObject *)tb->tb_frame == frame &&
        tb->tb_next == known->traceback && known->ignored_handlers == gSelf.ignored_handlers) {
        known->frame = frame;
        known->next_frame = frame_back(frame);
        known->traceback = tb;
        known->serial = serial;
        known->left = false;
        return known->catcher != nullptr;
    }
    uint64_t runs = gUnfollowedRuns;
    PyObject *catcher = exc_catching_frame(frame, gSelf.ignored_handlers, exc_type, 0, 0);
    if (data != nullptr) {
        // The walk can run Python code, which may drop the thread's record.
        data = current_record();
        if (data != nullptr) {
            tUnwindAnswer &answer = data->unwind;
            answer.valid = known != nullptr;
            answer.frame = frame;
            answer.next_frame = frame_back(frame);
            answer.catcher = catcher;
            answer.exc_type = exc_type;
            answer.exc_value = exc_value;
            answer.traceback = tb;
            answer.ignored_handlers = gSelf.ignored_handlers;
            answer.serial = serial;
            answer.runs = runs;
            answer.left = false;
        }
    }
    return catcher != nullptr;
}

// The return event of the frame that the thread's unhandled rule answered for last, left by
// that exception right after it: the answer goes on to the frame's caller.
static void note_frame_left(tThreadData *data, PyObject *frame) {
    if (data == nullptr)
        return;
    tUnwindAnswer &known = data->unwind;
    if (known.valid && !known.left && known.frame == frame && known.serial + 1 == gSelf.stat_instructions) {
        known.left = true;
        known.serial += 1;
    } else {
        known.valid = false;
    }
}

bool stop_at_exception_no_filters(PyObject *frame, PyObject *exc_value, PyObject *exc_info) {
    do_dprintf(kLogExceptions, "stop_at_exception_no_filters\n");
    tThreadData *data = current_record();
    int mode = gSelf.exception_mode;
    if (mode == kExcAlwaysStop)
        return true;
    if (gSelf.never_stop_excepts != nullptr && type_matches(exc_value, gSelf.never_stop_excepts)) {
        do_dprintf(kLogExceptions, "  never stop\n");
        return false;
    }
    if (data != nullptr && is_exact_frame(frame) && frame == data->bot_frame &&
        !frame_has_active_blocks((PyFrameObject *)frame)) {
        data->exiting_on_exception = 1;
        do_dprintf(kLogExceptions, "  leaving bottom frame\n");
        return true;
    }
    // Reading except clauses and catch-info records can raise and clear errors of its own.
    PendingErrorKeeper keep_error;
    if (gSelf.always_stop_excepts != nullptr && type_matches(exc_value, gSelf.always_stop_excepts) &&
        !__tracer_exc_handled(frame, gSelf.ignored_handlers, exc_value, 1, 1)) {
        do_dprintf(kLogExceptions, "  always stop\n");
        return true;
    }
    if (mode == kExcUnhandledStop && !caught_on_the_way_out(current_record(), frame, exc_value, exc_info)) {
        do_dprintf(kLogExceptions, "  unhandled\n");
        return true;
    }
    if (is_print_mode(mode) && frame_prints_exc(&gSelf.exc_data, frame)) {
        do_dprintf(kLogExceptions, "  frame prints\n");
        return true;
    }
    return false;
}

// Whether the exception is the interpreter's recursion overflow, raised as a RuntimeError
// with its plain message.
static bool is_recursion_overflow(PyObject *exc_info) {
    if (PyTuple_GET_SIZE(exc_info) < 2)
        return false;
    PyObject *type = PyTuple_GET_ITEM(exc_info, 0);
    PyObject *value = PyTuple_GET_ITEM(exc_info, 1);
    if (type == Py_None || !PyErr_GivenExceptionMatches(type, PyExc_RuntimeError))
        return false;
    PyObject *text = exc_raised_text(value);
    const char *s = text != nullptr ? mv_text_as_utf8(text) : nullptr;
    if (s == nullptr) {
        PyErr_Clear();
        return false;
    }
    static const char kPhrase[] = "maximum recursion depth exceeded";
    return strncmp(s, kPhrase, sizeof kPhrase - 1) == 0;
}

int do_exception_callback_if_not_filtered(PyObject *frame, PyObject *exc_info) {
    if (!is_exact_frame(frame) || !PyTuple_Check(exc_info) || PyTuple_GET_SIZE(exc_info) == 0)
        return 0;
    PyRef keep_info = PyRef::borrow(exc_info);
    if (PyTuple_GET_SIZE(exc_info) < 3)
        return 0;
    // The frame where the exception was raised: the traceback's last entry.
    PyObject *traceback = PyTuple_GET_ITEM(exc_info, 2);
    PyRef exc_frame(traceback == Py_None ? PyRef::borrow(frame).release() : __find_inner_frame(traceback));
    if (!exc_frame || !is_exact_frame(exc_frame.get()))
        return 0;
    PyFrameObject *pyframe = (PyFrameObject *)exc_frame.get();
    int lineno = frame_lineno(pyframe);

    // An exception raised in a frame of the thread's sub-language is the hook's to report,
    // under its language's file and position; one raised in the language's implementation
    // is not reported at all.
    PyRef translated;                  // the hook's answer: holds the file name and location
    const char *filename = nullptr;    // text of the file name, from the hook or the path table
    PyObject *lineno_or_pos = nullptr;  // borrowed from `translated` or `own_lineno`
    tThreadData *data = current_record();
    int category = __tracer_sub_language_get_frame_category(data, exc_frame.get());
    if (category == kSubLanguageHidden)
        return 0;
    if (category == kSubLanguageKeyFrame) {
        // The hook's calls leave the interpreter's error state as they found it.
        PendingErrorKeeper keep_pending;
        PyRef hook = PyRef::borrow(data->sub_language_hook);
        PyRef minus_one(mv_int_from_long(-1));
        PyObject *args = minus_one ? PyTuple_Pack(3, exc_frame.get(), minus_one.get(), minus_one.get()) : nullptr;
        PyRef agreed(args != nullptr ? __tracer_call_hook_method(hook.get(), "_StopHere", args) : nullptr);
        int truth = agreed ? PyObject_IsTrue(agreed.get()) : 0;
        if (truth <= 0) {
            if (truth < 0)
                DLOGEXCEPTION();  // an answer that is neither yes nor no: no report
            return 0;
        }
        PyRef one(mv_int_from_long(1));
        args = one ? PyTuple_Pack(2, exc_frame.get(), one.get()) : nullptr;
        PyRef where(args != nullptr ? __tracer_call_hook_method(hook.get(), "_TranslateFrame", args) : nullptr);
        if (where && __tracer_read_translated_frame(where.get(), true, &filename, &lineno_or_pos))
            translated.reset(where.release());
    }
    PyRef own_lineno;
    if (filename == nullptr) {
        own_lineno.reset(mv_int_from_long(lineno));
        if (!own_lineno) {
            PyErr_Clear();
            return 0;
        }
        lineno_or_pos = own_lineno.get();
        // Valid until the next call into the path table; the filter tests make none.
        filename = __tracer_get_full_path(&gSelf.co_pathname_table, pyframe);
    }
    if (__tracer_exc_filtered(&gSelf.exception_filters, gSelf.file_ops_data, filename, lineno_or_pos) != nullptr)
        return 0;
    if (__tracer_exc_filtered_hack(filename, lineno))
        return 0;

    // Give the debug server's callback room to run at a recursion overflow.
    bool raised_limit = is_recursion_overflow(exc_info);
    int limit = Py_GetRecursionLimit();
    if (raised_limit)
        Py_SetRecursionLimit(limit + 50);
    int result = do_callback(gSelf.exception_cb, frame, exc_info);
    if (raised_limit)
        Py_SetRecursionLimit(limit);
    return result;
}

int dispatch_exception_return(PyObject *frame, PyObject *passed_in_exc_info) {
    if (!is_exact_frame(frame))
        return 0;
    note_frame_left(current_record(), frame);
    // The record is borrowed from the store, which the callbacks can change.
    PyRef keep_info = PyRef::borrow(passed_in_exc_info);
    int result = 0;
    if (is_print_mode(gSelf.exception_mode) && parent_frame_prints_exc(&gSelf.exc_data, frame)) {
        PyRef triple(passed_in_exc_info != nullptr ? PyRef::borrow(passed_in_exc_info).release()
                                                   : handled_exception_triple());
        if (!triple)
            return -1;
        result = do_exception_callback_if_not_filtered(frame, triple.get());
    }
    tThreadData *data = current_record();
    if (data != nullptr && data->bot_frame == frame) {
        set_owned(data->bot_frame, Py_None);
        if (gSelf.autoquit)
            call_ignoring_failure(gSelf.quit_cb, "quit_cb");
        __clear_should_debug_thread_cache(get_thread_ident());
    }
    return result;
}

bool return_left_by_exception(PyObject *frame, PyObject *arg) {
    if (arg == nullptr)
        return true;
#if MV_UNWIND_RETURN_MAY_PASS_NONE
    // Here None comes both with a frame that returns None and with one left by an
    // exception. A frame is left by an exception only after an exception event in it; it
    // then stops at an instruction that neither returns nor yields (the one that raised, or
    // one that raises again after a finally or with block), or, for an exception thrown
    // into a generator at its yield, right after that event with nothing run between: at
    // the instruction of that event still. The end of an iteration that was the frame's
    // last statement (a for loop over a Python iterator, a yield from, an async for) is
    // an exception event too, at the loop's own instruction, and the frame then returns
    // from another one.
    if (arg != Py_None || !is_exact_frame(frame) || find_frame_exc_info(frame) == nullptr)
        return false;
    if (!frame_at_return_or_yield((PyFrameObject *)frame))
        return true;
    return gLastExceptionEvent.frame == frame && gSelf.stat_instructions == gLastExceptionEvent.serial + 1 &&
           gLastExceptionEvent.lasti == frame_lasti_offset((PyFrameObject *)frame);
#else
    (void)frame;
    return false;
#endif
}

// ---------------------------------------------------------------------------------------
// Module functions of the policy.

PyObject *_tracer_set_exception_mode(PyObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, "i:tracer_set_exception_mode", &gSelf.exception_mode))
        return nullptr;
    note_unfollowed_run();
    Py_RETURN_NONE;
}

PyObject *_tracer_get_exception_mode(PyObject *self, PyObject *args) { return mv_int_from_long(gSelf.exception_mode); }

PyObject *_tracer_exiting_on_exception(PyObject *self, PyObject *args) {
    tThreadData *data = tracer_initialised() ? current_record() : nullptr;
    return mv_int_from_long(gSelf.autoquit != 0 && data != nullptr && data->exiting_on_exception ? 1 : 0);
}

static PyObject *set_types(PyObject *&field, PyObject *args, const char *format) {
    PyObject *types;
    if (!PyArg_ParseTuple(args, format, &PyTuple_Type, &types))
        return nullptr;
    if (PyTuple_GET_SIZE(types) > 0)
        set_owned(field, types);
    else
        clear_owned(field);
    Py_RETURN_NONE;
}

static PyObject *get_types(PyObject *field, PyObject *args, const char *format) {
    if (!PyArg_ParseTuple(args, format))
        return nullptr;
    if (field == nullptr)
        return PyTuple_New(0);
    Py_INCREF(field);
    return field;
}

PyObject *set_always_stop_excepts(PyObject *self, PyObject *args) {
    return set_types(gSelf.always_stop_excepts, args, "O!:set_always_stop_excepts");
}

PyObject *get_always_stop_excepts(PyObject *self, PyObject *args) {
    return get_types(gSelf.always_stop_excepts, args, ":get_always_stop_excepts");
}

PyObject *set_never_stop_excepts(PyObject *self, PyObject *args) {
    return set_types(gSelf.never_stop_excepts, args, "O!:set_never_stop_excepts");
}

PyObject *get_never_stop_excepts(PyObject *self, PyObject *args) {
    return get_types(gSelf.never_stop_excepts, args, ":get_never_stop_excepts");
}

PyObject *set_ignored_exception_handlers(PyObject *self, PyObject *args) {
    PyObject *handlers;
    if (!PyArg_ParseTuple(args, "O:set_ignored_exception_handlers", &handlers))
        return nullptr;
    note_unfollowed_run();
    set_owned(gSelf.ignored_handlers, handlers);
    Py_RETURN_NONE;
}
