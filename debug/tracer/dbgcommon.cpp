#include "dbgcommon.h"

#include "dprintf.h"
#include "pyref.h"

#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#endif

// ---------------------------------------------------------------------------------------
// Steps of the tracer and what waits for the last one to end (see pyref.h).

int gTracerSteps = 0;
size_t gDeferredCount = 0;
uint64_t gUnfollowedRuns = 0;
#ifndef _WIN32
__thread int tThreadTracerSteps __attribute__((tls_model("initial-exec"))) = 0;

static void keep_forking_threads_steps() { gTracerSteps = tThreadTracerSteps; }

void init_tracer_steps() {
    static bool registered = false;
    if (!registered) {
        pthread_atfork(nullptr, nullptr, keep_forking_threads_steps);
        registered = true;
    }
}
#else
void init_tracer_steps() {}
#endif

namespace {

struct tDeferred {
    void (*fn)(void *);
    void *ptr;
};

// A stack, kept at its largest size: filling it again allocates nothing.
tDeferred *gDeferred = nullptr;
size_t gDeferredCapacity = 0;

void release_now(void *obj) { Py_DECREF(static_cast<PyObject *>(obj)); }

// Queues fn(ptr); when the queue cannot grow, what it would free is kept for good (a leak
// of a few bytes when memory has run out, never a free under the feet of the work).
void push_deferred(void (*fn)(void *), void *ptr) {
    if (gDeferredCount == gDeferredCapacity) {
        size_t capacity = gDeferredCapacity != 0 ? gDeferredCapacity * 2 : 64;
        tDeferred *grown = static_cast<tDeferred *>(realloc(gDeferred, capacity * sizeof(tDeferred)));
        if (grown == nullptr)
            return;
        gDeferred = grown;
        gDeferredCapacity = capacity;
    }
    gDeferred[gDeferredCount++] = {fn, ptr};
}

}  // namespace

void defer_call(void (*fn)(void *), void *ptr) {
    if (gTracerSteps == 0)
        fn(ptr);
    else
        push_deferred(fn, ptr);
}

void defer_release(PyObject *obj) { push_deferred(release_now, obj); }

void free_later(void *ptr) {
    if (ptr != nullptr)
        defer_call(free, ptr);
}

namespace {

// What giving up one reference frees, worked out without freeing anything: the objects whose
// count the references given up would bring to 0, each of a kind whose deallocation runs no
// code of its own and gives up only the references that its traversal visits. A bounded
// number of objects and of references is followed; beyond them the answer is that code may
// run.
const int kMaxFollowed = 96;
const int kMaxVisits = 512;

struct tFreeing {
    PyObject *objects[kMaxFollowed];  // the objects met
    Py_ssize_t drops[kMaxFollowed];   // how many references to each would be given up
    bool looked_at[kMaxFollowed];     // freed, and what it holds counted
    int count;
    int visits;
    bool beyond;  // more objects or references met than followed
};

// Counts one reference given up; an object whose every reference would go is freed too.
int count_drop(PyObject *obj, void *arg) {
    tFreeing *freeing = static_cast<tFreeing *>(arg);
    if (++freeing->visits > kMaxVisits) {
        freeing->beyond = true;
        return 1;
    }
    Py_ssize_t refs = Py_REFCNT(obj);
    // More references than all the references counted can give up: it stays. An object
    // with one reference has not been met before.
    if (refs > kMaxVisits)
        return 0;
    if (refs > 1) {
        for (int i = 0; i < freeing->count; ++i) {
            if (freeing->objects[i] == obj) {
                ++freeing->drops[i];
                return 0;
            }
        }
    }
    if (freeing->count == kMaxFollowed) {
        freeing->beyond = true;
        return 1;
    }
    freeing->objects[freeing->count] = obj;
    freeing->drops[freeing->count] = 1;
    freeing->looked_at[freeing->count] = false;
    ++freeing->count;
    return 0;
}

}  // namespace

bool release_may_run_code(PyObject *obj) {
    if (Py_REFCNT(obj) > 1)
        return false;
    // An emptied dictionary of the tracer's own (the frame records' store), which nobody
    // else has had a reference to, let alone watched.
    if (PyDict_CheckExact(obj) && mv_dict_size(obj) == 0)
        return false;
    // Nothing is held or changed meanwhile: the objects' counts only tell how it would go.
    // An object is freed once the references that the freed ones hold to it are all of its
    // references; the objects met are looked at again until no more are freed.
    tFreeing freeing;
    freeing.count = 0;
    freeing.visits = 0;
    freeing.beyond = false;
    count_drop(obj, &freeing);
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < freeing.count; ++i) {
            PyObject *o = freeing.objects[i];
            if (freeing.looked_at[i] || freeing.drops[i] < Py_REFCNT(o))
                continue;
            freeing.looked_at[i] = true;
            more = true;
            if (object_holds_nothing(o))
                continue;
            if (!container_frees_plainly(o) && !exception_frees_plainly(o))
                return true;
            traverseproc traverse = Py_TYPE(o)->tp_traverse;
            if (traverse != nullptr && traverse(o, count_drop, &freeing) != 0)
                return true;
        }
    }
    return freeing.beyond;
}

void end_last_tracer_step() {
    {
        PendingErrorKeeper keep_error;
        // Only while no other step is under way: code run here may let another thread in,
        // whose step then holds what it holds until it ends, and that end does the rest.
        while (gTracerSteps == 1 && gDeferredCount != 0) {
            tDeferred item = gDeferred[--gDeferredCount];
            if (item.fn != free && (item.fn != release_now || release_may_run_code(static_cast<PyObject *>(item.ptr))))
                note_unfollowed_run();
            item.fn(item.ptr);
        }
    }
    --gTracerSteps;
#ifndef _WIN32
    --tThreadTracerSteps;
#endif
}

static PyObject *call_with_tuple(PyObject *callable, PyObject *args /* owned, may be null */) {
    if (args == nullptr)
        return nullptr;
    note_unfollowed_run();
    PyObject *result = PyObject_CallObject(callable, args);
    release_later(args);
    return result;
}

PyObject *do_one_arg_call(PyObject *callable, PyObject *a1) {
    return call_with_tuple(callable, PyTuple_Pack(1, a1));
}

PyObject *do_two_arg_call(PyObject *callable, PyObject *a1, PyObject *a2) {
    return call_with_tuple(callable, PyTuple_Pack(2, a1, a2));
}

PyObject *do_three_arg_call(PyObject *callable, PyObject *a1, PyObject *a2, PyObject *a3) {
    return call_with_tuple(callable, PyTuple_Pack(3, a1, a2, a3));
}

PyObject *frame_back(PyObject *frame) {
    if (!is_exact_frame(frame))
        return nullptr;
    return (PyObject *)frame_f_back((PyFrameObject *)frame);
}

int get_stack_depth(PyThreadState *tstate) {
    if (tstate == nullptr)
        tstate = PyThreadState_Get();
    int depth = 0;
    for (PyObject *f = (PyObject *)tstate_frame(tstate); f != nullptr; f = frame_back(f))
        ++depth;
    return depth;
}

PyObject *get_module_fct(const char *module_name, const char *fct_name) {
    note_unfollowed_run();  // an import
    PyObject *module = PyImport_ImportModule(module_name);  // owned
    if (module == nullptr) {
        do_dprintf(kLogOther, "module %s not found\n", dprint_check_str(module_name));
        return nullptr;
    }
    PyObject *fct = PyObject_GetAttrString(module, fct_name);  // owned
    Py_DECREF(module);
    if (fct == nullptr) {
        do_dprintf(kLogOther, "%s.%s function not found\n", dprint_check_str(module_name), dprint_check_str(fct_name));
        return nullptr;
    }
    if (!PyCallable_Check(fct)) {
        do_dprintf(kLogOther, "%s.%s is not callable\n", dprint_check_str(module_name), dprint_check_str(fct_name));
        Py_DECREF(fct);
        return nullptr;
    }
    return fct;
}

const char *_pystring_to_c_string(PyObject *str) {
#if MV_PY3
    const char *s = PyUnicode_Check(str) ? PyUnicode_AsUTF8(str) : nullptr;
    if (s == nullptr) {
        do_dprintf(kLogFilenames, "FAILURE: Could not convert unicode to UTF-8: %s", dprint_check_pystr(str));
        PyErr_Clear();
    }
    return s;
#else
    return PyString_AsString(str);
#endif
}

char *_pystring_to_c_string_copy(PyObject *str) {
    const char *s = _pystring_to_c_string(str);
    if (s == nullptr)
        return nullptr;
    size_t len = strlen(s);
    char *copy = (char *)malloc(len + 1);
    if (copy == nullptr) {
        do_dprintf(kLogFilenames, "FAILURE: Out of memory copying string: %s", dprint_check_pystr(str));
        PyErr_Clear();
        return nullptr;
    }
    memcpy(copy, s, len + 1);
    return copy;
}

#ifdef _WIN32
#define MV_STR2(x) #x
#define MV_STR(x) MV_STR2(x)

// The library of the running interpreter, or null. *must_free tells whether the handle
// was counted for us (and must be given back with FreeLibrary).
static HMODULE get_python_dll_handle(bool *must_free) {
    *must_free = false;
    // The library that holds the interpreter function this module is linked to: whatever
    // its file is called, it is the one running.
    typedef BOOL(WINAPI * tGetModuleHandleExW)(DWORD, LPCWSTR, HMODULE *);
    HMODULE kernel = GetModuleHandleA("kernel32");
    tGetModuleHandleExW get_module_handle_ex =
        kernel != nullptr ? (tGetModuleHandleExW)(void *)GetProcAddress(kernel, "GetModuleHandleExW") : nullptr;
    if (get_module_handle_ex != nullptr) {
        HMODULE handle = nullptr;
        if (!get_module_handle_ex(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCWSTR)(void *)&PyObject_GetAttr,
                                  &handle))
            return nullptr;
        *must_free = true;
        return handle;
    }
    // Systems without that function: the handle the interpreter publishes as sys.dllhandle.
    // A handle is pointer-sized: read as a C long it would lose its upper half in 64-bit
    // builds.
    PyObject *published = PySys_GetObject((char *)"dllhandle");  // borrowed
    if (published != nullptr) {
        void *value = PyLong_AsVoidPtr(published);
        if (value == nullptr && PyErr_Occurred()) {
            PyErr_Clear();
        } else if (value != nullptr && GetProcAddress((HMODULE)value, "PyObject_GetAttr") != nullptr) {
            return (HMODULE)value;
        }
    } else {
        PyErr_Clear();
    }
    // Last, the library by the name the target interpreter's release gives it.
    return GetModuleHandleA("Python" MV_STR(PY_MAJOR_VERSION) MV_STR(PY_MINOR_VERSION));
}

void *lookup_python_function(const char *name) {
    bool must_free = false;
    HMODULE handle = get_python_dll_handle(&must_free);
    if (handle == nullptr)
        return nullptr;
    SetLastError(0);
    void *fn = (void *)GetProcAddress(handle, name);
    if (must_free)
        FreeLibrary(handle);
    return fn;
}
#else
void *lookup_python_function(const char *name) {
#if MV_PY3
    // The interpreter's own symbols are visible in the running process.
    return dlsym(RTLD_DEFAULT, name);
#else
    (void)name;
    return nullptr;
#endif
}
#endif
