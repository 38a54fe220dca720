// Owned references in the type: PyRef releases what it holds when it goes out of scope.
#ifndef MORVANTILE_PYREF_H
#define MORVANTILE_PYREF_H

#include "pycompat.h"

#include <cstdint>

// ---------------------------------------------------------------------------------------
// Steps of the tracer, and what is dropped during them.
//
// Much of the tracer's work runs Python code in its middle: a condition, a callback, a hook
// method, an audit hook on sys.settrace, the conversion of an answer, a garbage collection
// started by an allocation, the finalizer of an object it releases. That code may call the
// module back (reset, init, clear_breaks, set_debug_thread_cb, ...), from this thread or
// from another one that takes the interpreter lock meanwhile, and the work it interrupted
// still holds thread records, breakpoints, table entries and texts. One rule keeps that
// work sound: while any step of the tracer is under way, what the module drops is unlinked
// at once (every later step sees it gone) but freed only when the last step has ended, and
// a reference the module gives up is released then too unless it cannot be the last one
// (so no finalizer runs in the middle of the work because of the tracer's own releases).
//
// A step is every module function that reads or changes the tracer's state, and an event's
// work in the pipeline. A thread that waits for the tracer mutex is in no step: it holds
// nothing meanwhile, and a stopped thread must not keep others' frees waiting.
//
// The count is guarded by the interpreter lock, like everything else of the tracer.
extern int gTracerSteps;       // steps under way, all threads
extern size_t gDeferredCount;  // frees and releases waiting for the last step to end
#ifndef _WIN32
// The calling thread's share of gTracerSteps: a fork child, where only the thread that
// forked goes on, keeps only that share (the other threads' steps never end there).
extern __thread int tThreadTracerSteps __attribute__((tls_model("initial-exec")));
#endif
// Watches for forks (module creation).
void init_tracer_steps();

// Code the tracer does not follow event by event: the Python code it runs itself in any
// thread (callbacks, hook methods, conditions, the log's file), finalizers that its releases
// may run, the program's code whose events it passes over, and the debug server's changes
// of the exception policy. Counted, not told apart: what the tracer keeps from one event
// for a later one, on the ground that nothing ran in between but the program's code it saw,
// holds only while the count stays as it was (exceptops.cpp).
extern uint64_t gUnfollowedRuns;  // 64 bits: never comes round in a run, so never back to a value kept
[[gnu::always_inline]] inline void note_unfollowed_run() { ++gUnfollowedRuns; }
// Whether giving up a reference to obj now can run code: it is the last reference, and
// what goes with obj is not all of kinds whose deallocation runs none (numbers, strings,
// tuples, lists, frames, tracebacks, exceptions without finalizer or weak references, and
// the like), such as an exception triple of the frame records whose exception, traceback
// and frames nothing else holds, or the records' emptied dictionary. Follows a bounded
// number of objects; changes nothing.
bool release_may_run_code(PyObject *obj);

// Runs fn(ptr) now when no step is under way, else when the last one ends.
void defer_call(void (*fn)(void *), void *ptr);
// Queues the release of a reference (a step is under way).
void defer_release(PyObject *obj);
// Ends the last step: does what was deferred, as a step of its own (what that runs can
// defer more, which is done too), then leaves it, the calling thread's share included. An
// error pending before is kept.
void end_last_tracer_step();

// Gives up an owned reference (which may be null). A release that cannot be the last
// one, or that happens outside any step, is done now.
[[gnu::always_inline]] inline void release_later(PyObject *obj) {
    if (obj == nullptr)
        return;
    if (__builtin_expect(Py_REFCNT(obj) == 1, 0) && gTracerSteps != 0) {
        defer_release(obj);
        return;
    }
    Py_DECREF(obj);
}

// Frees memory allocated with malloc (which may be null), once no step is under way.
void free_later(void *ptr);

[[gnu::always_inline]] inline void enter_tracer_step() {
    ++gTracerSteps;
#ifndef _WIN32
    ++tThreadTracerSteps;
#endif
}
// The thread's share goes down with the count, never before it: what the last step's end
// runs can fork, and the child keeps that share as its count.
[[gnu::always_inline]] inline void leave_tracer_step() {
    if (__builtin_expect(gDeferredCount != 0, 0) && gTracerSteps == 1) {
        end_last_tracer_step();
        return;
    }
    --gTracerSteps;
#ifndef _WIN32
    --tThreadTracerSteps;
#endif
}

// A step for the lifetime of the object; end() and begin() leave it early and enter it
// again, around a wait that must hold nothing.
class tTracerStep {
public:
    [[gnu::always_inline]] tTracerStep() : active_(true) { enter_tracer_step(); }
    [[gnu::always_inline]] ~tTracerStep() { end(); }
    tTracerStep(const tTracerStep &) = delete;
    tTracerStep &operator=(const tTracerStep &) = delete;
    [[gnu::always_inline]] void end() {
        if (active_) {
            active_ = false;
            leave_tracer_step();
        }
    }
    [[gnu::always_inline]] void begin() {
        if (!active_) {
            active_ = true;
            enter_tracer_step();
        }
    }

private:
    bool active_;
};

// ---------------------------------------------------------------------------------------
// Owned references. Their releases go through release_later.

class PyRef {
public:
    PyRef() : obj_(nullptr) {}
    // Takes over a new reference (which may be null).
    explicit PyRef(PyObject *owned) : obj_(owned) {}
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    PyRef(PyRef &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    // Takes over what `other` holds; what this one held is released last.
    PyRef &operator=(PyRef &&other) noexcept {
        if (this != &other) {
            PyObject *old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            release_later(old);
        }
        return *this;
    }
    [[gnu::always_inline]] ~PyRef() { release_later(obj_); }

    // A new reference to a borrowed object.
    static PyRef borrow(PyObject *borrowed) {
        Py_XINCREF(borrowed);
        return PyRef(borrowed);
    }
    PyObject *get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Gives up ownership to the caller.
    PyObject *release() {
        PyObject *o = obj_;
        obj_ = nullptr;
        return o;
    }
    void reset(PyObject *owned = nullptr) {
        PyObject *old = obj_;
        obj_ = owned;
        release_later(old);
    }

private:
    PyObject *obj_;
};

// Replaces an owned field with a new reference to `value` (which may be null), releasing the
// old one only after the new one is in place: the release can run Python code that reads
// the field.
inline void set_owned(PyObject *&field, PyObject *value) {
    PyObject *old = field;
    Py_XINCREF(value);
    field = value;
    release_later(old);
}

inline void clear_owned(PyObject *&field) {
    PyObject *old = field;
    field = nullptr;
    release_later(old);
}

// Keeps errno across the tracer's own work.
#include <cerrno>
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
};

// Room above the recursion limit for the calling thread while the guard lives: the debug
// server's callback at a stop runs frames of its own above the program's, which may be as
// deep as the limit lets the program go. The program's overflow state is its own: the
// callback runs without it, and the program gets it back as it was.
class RecursionRoom {
public:
    explicit RecursionRoom(int frames)
        : tstate_(PyThreadState_Get()), frames_(frames), overflowed_(recursion_overflow_take(tstate_)) {
        recursion_room_add(tstate_, frames_);
    }
    ~RecursionRoom() {
        recursion_room_add(tstate_, -frames_);
        recursion_overflow_give_back(tstate_, overflowed_);
    }
    RecursionRoom(const RecursionRoom &) = delete;
    RecursionRoom &operator=(const RecursionRoom &) = delete;

private:
    PyThreadState *tstate_;  // the calling thread's, which outlives the guard
    int frames_;
    int overflowed_;  // the program's overflow state as the guard found it
};

// Keeps the pending Python error (if any) across work that may raise and clear its own.
// Nearly always none is pending: then nothing is fetched, and the end only clears what the
// work left set, which is what restoring nothing would do.
class PendingErrorKeeper {
public:
    PendingErrorKeeper() : pending_(PyErr_Occurred() != nullptr), type_(nullptr), value_(nullptr), tb_(nullptr) {
        if (pending_)
            PyErr_Fetch(&type_, &value_, &tb_);
    }
    // Restoring drops whatever error is set meanwhile.
    ~PendingErrorKeeper() {
        if (pending_)
            PyErr_Restore(type_, value_, tb_);
        else if (PyErr_Occurred())
            PyErr_Clear();
    }

private:
    bool pending_;
    PyObject *type_, *value_, *tb_;
};

#endif
