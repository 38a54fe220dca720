// Sub-language hooks: languages implemented in Python and run by Python code of their own.
// A hook object of the debug server tells the core three things about its language: the
// marker code objects (entering a frame that runs one activates the hook on that thread
// until that frame returns), the key-frame code objects (frames that stand for code of the
// language: their stops, breakpoints and exceptions are decided and located by the hook),
// and the file-name prefixes of the language's implementation (its frames are hidden:
// stepping never stops in them and their exceptions are not reported).
//
// Hook methods are the debug server's Python code, called from inside trace events. Their
// failures and answers of the wrong kind are written to the log and cleared where they
// happen: nothing of them ever reaches the debuggee. The code lists a hook answers are read
// from copies of our own, checked once when they are stored. Its module paths are kept as
// the list it answered, which the debug server may change later: they are read again
// whenever a code object's answer is first looked up, and checked there entry by entry.
#include "tracercore.h"

#include "bpops.h"
#include "conames.h"
#include "dbgcommon.h"
#include "dprintf.h"
#include "pyref.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

void LogAndClear() {
    DLOGEXCEPTION();
    PyErr_Clear();
}

// A hook answered something the core cannot read: logged as a TypeError and dropped.
void RefuseAnswer(const char *what) {
    PyErr_SetString(PyExc_TypeError, what);
    LogAndClear();
}

// A new reference to the value under `key`, or null. The key's hash and comparison may be
// the debug server's Python code (a hook object's): the dictionary is kept alive across
// them and whatever they raise is logged and cleared.
PyObject *DictLookup(PyObject *dict, PyObject *key) {
    if (dict == nullptr) {
        return nullptr;
    }
    PyRef keep_dict = PyRef::borrow(dict);
    PyObject *value = mv_dict_get_item_with_error(dict, key);
    if (value == nullptr) {
        if (PyErr_Occurred()) {
            LogAndClear();
        }
        return nullptr;
    }
    Py_INCREF(value);
    return value;
}

bool IsKeyFrameCode(PyCodeObject *code) {
    PyRef hook(__tracer_sub_language_key_frame_hook(code));
    return static_cast<bool>(hook);
}

// The arguments (frame, i, j) of _StopHere; null with an error set.
PyObject *FrameAndTwoInts(PyObject *frame, int i, int j) {
    PyRef a(mv_int_from_long(i));
    PyRef b(mv_int_from_long(j));
    if (!a || !b) {
        return nullptr;
    }
    return PyTuple_Pack(3, frame, a.get(), b.get());
}

// A private copy of a list that a hook answered, which the hook cannot change under us:
// null when the answer is empty (the hook is not ready yet) or is not a list (logged).
PyObject *CopyAnswerList(PyObject *answer, const char *refusal) {
    if (!PyList_Check(answer)) {
        RefuseAnswer(refusal);
        return nullptr;
    }
    PyRef copy(PyList_GetSlice(answer, 0, PyList_GET_SIZE(answer)));
    if (!copy) {
        LogAndClear();
        return nullptr;
    }
    return PyList_GET_SIZE(copy.get()) != 0 ? copy.release() : nullptr;
}

// The same for a list of code objects.
PyObject *OwnCodeList(PyObject *answer, const char *refusal) {
    PyRef copy(CopyAnswerList(answer, refusal));
    if (!copy) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); i++) {
        if (!PyCode_Check(PyList_GET_ITEM(copy.get(), i))) {
            RefuseAnswer(refusal);
            return nullptr;
        }
    }
    return copy.release();
}

// Files every code object of `codes` (a private list) under `hook` in `dict`; false when a
// store fails (the stores made so far remain).
bool StoreCodes(PyObject *dict, PyObject *codes, PyObject *hook) {
    if (dict == nullptr) {
        return false;
    }
    PyRef keep_dict = PyRef::borrow(dict);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(codes); i++) {
        // Replacing an entry releases the hook it held, which can run Python code.
        PyRef code = PyRef::borrow(PyList_GET_ITEM(codes, i));
        if (PyDict_SetItem(dict, code.get(), hook) != 0) {
            LogAndClear();
            return false;
        }
    }
    return true;
}

const char kModulePathsRefusal[] = "_GetModulePaths must answer a list of (path prefix, integer) pairs";

// One entry of a hook's module paths, read from `pair`, which the caller holds: the prefix
// text belongs to it. False, logged, for an entry that is not a (text, integer) pair; the
// log runs Python code, which may change the list the entry came from.
bool ReadModulePath(PyObject *pair, const char **prefix, long *value) {
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) < 2 || !mv_is_any_text(PyTuple_GET_ITEM(pair, 0)) ||
        !mv_is_int(PyTuple_GET_ITEM(pair, 1))) {
        RefuseAnswer(kModulePathsRefusal);
        return false;
    }
    *value = mv_int_as_long(PyTuple_GET_ITEM(pair, 1));
    *prefix = *value == -1 && PyErr_Occurred() ? nullptr : _pystring_to_c_string(PyTuple_GET_ITEM(pair, 0));
    if (*prefix == nullptr) {
        PyErr_Clear();
        RefuseAnswer(kModulePathsRefusal);
        return false;
    }
    return true;
}

// The module paths a hook answered, checked and kept as they are (a new reference): null
// when the answer is empty (the hook is not ready yet) or is not a list of (text, integer)
// pairs (logged). Each entry is held while it is read, and the length read again for the
// next: a refusal's log can change the list.
PyObject *CheckedModulePaths(PyObject *answer) {
    if (!PyList_Check(answer)) {
        RefuseAnswer(kModulePathsRefusal);
        return nullptr;
    }
    if (PyList_GET_SIZE(answer) == 0) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(answer); i++) {
        PyRef pair = PyRef::borrow(PyList_GET_ITEM(answer, i));
        const char *prefix;
        long value;
        if (!ReadModulePath(pair.get(), &prefix, &value)) {
            return nullptr;
        }
    }
    return PyRef::borrow(answer).release();
}

// Takes up one pending hook: true when its markers, module paths and key frames have all
// been stored.
bool LoadHook(PyObject *hook) {
    PyRef markers_answer(__tracer_call_hook_method(hook, "_GetMarkerFrames", nullptr));
    PyRef markers(markers_answer ? OwnCodeList(markers_answer.get(), "_GetMarkerFrames must answer a list of code objects")
                                 : nullptr);
    if (!markers || !StoreCodes(gSelf.sub_language_markers, markers.get(), hook)) {
        return false;
    }
    PyRef paths_answer(__tracer_call_hook_method(hook, "_GetModulePaths", nullptr));
    PyRef paths(paths_answer ? CheckedModulePaths(paths_answer.get()) : nullptr);
    if (!paths) {
        return false;
    }
    PyRef paths_dict = PyRef::borrow(gSelf.sub_language_module_paths);
    if (!paths_dict) {
        return false;
    }
    if (PyDict_SetItem(paths_dict.get(), hook, paths.get()) != 0) {
        LogAndClear();
        return false;
    }
    return __tracer_load_sub_language_frames(hook) != 0;
}

#ifdef _WIN32
// The first occurrence of `needle` in `haystack`, letter case ignored, or null; an empty
// needle gives the haystack.
const char *strcasestr(const char *haystack, const char *needle) {
    if (*needle == '\0') {
        return haystack;
    }
    for (const char *start = haystack; *start != '\0'; start++) {
        const char *h = start;
        const char *n = needle;
        while (*h != '\0' && *n != '\0' && tolower((unsigned char)*h) == tolower((unsigned char)*n)) {
            h++;
            n++;
        }
        if (*n == '\0') {
            return start;
        }
    }
    return nullptr;
}

// File names compare without letter case on Windows.
inline bool PathHasPrefix(const char *path, const char *prefix) {
    return strcasestr(path, prefix) == path;
}
#else
inline bool PathHasPrefix(const char *path, const char *prefix) {
    return strncmp(path, prefix, strlen(prefix)) == 0;
}
#endif

// The value of the first pair of a hook's module paths (its own list, as it is now) whose
// prefix begins `path`, 0 for none. An entry of another shape is skipped (logged). The list
// is read as CheckedModulePaths reads it: a refusal's log can change it.
long FirstPrefixValue(PyObject *paths, const char *path) {
    // Reading an entry sets and clears errors of its own: one pending before stays.
    PendingErrorKeeper keep_pending;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paths); i++) {
        PyRef pair = PyRef::borrow(PyList_GET_ITEM(paths, i));
        const char *prefix;
        long value;
        if (ReadModulePath(pair.get(), &prefix, &value) && PathHasPrefix(path, prefix)) {
            return value;
        }
    }
    return 0;
}

// The record of a thread id; none before init (the table does not exist yet).
tThreadData *RecordForId(PyObject *id) {
    if (!tracer_initialised()) {
        return nullptr;
    }
    PyThreadState *tstate = tstate_ptr_for_id(id);
    return tstate != nullptr ? find_thread_data(&gSelf.thread_data, tstate) : nullptr;
}

}  // namespace

PyObject *__tracer_call_hook_method(PyObject *hook, const char *name, PyObject *args) {
    PendingErrorKeeper keep_pending;
    PyRef owned_args(args);
    PyRef keep_hook = PyRef::borrow(hook);
    PyRef method(PyObject_GetAttrString(hook, name));
    PyRef answer;
    if (method) {
        note_unfollowed_run();
        answer.reset(PyObject_CallObject(method.get(), owned_args.get()));
    }
    if (!answer) {
        LogAndClear();
    }
    return answer.release();
}

bool __tracer_read_translated_frame(PyObject *answer, bool with_position, const char **filename,
                                    PyObject **location) {
    static const char kRefusal[] = "_TranslateFrame must answer a (file name, line) tuple";
    static const char kRefusalPosition[] =
        "_TranslateFrame must answer a (file name, line or (line, position)) tuple";
    const char *refusal = with_position ? kRefusalPosition : kRefusal;
    if (!PyTuple_Check(answer) || PyTuple_GET_SIZE(answer) < 2 || !mv_is_any_text(PyTuple_GET_ITEM(answer, 0))) {
        RefuseAnswer(refusal);
        return false;
    }
    PyObject *where = PyTuple_GET_ITEM(answer, 1);
    bool readable = false;
    if (mv_is_int(where)) {
        long line = mv_int_as_long(where);
        readable = !(line == -1 && PyErr_Occurred()) && line >= INT32_MIN && line <= INT32_MAX;
    } else if (with_position && PyTuple_Check(where) && PyTuple_GET_SIZE(where) == 2) {
        readable = mv_is_int(PyTuple_GET_ITEM(where, 0)) && mv_is_int(PyTuple_GET_ITEM(where, 1));
    }
    const char *text = readable ? _pystring_to_c_string(PyTuple_GET_ITEM(answer, 0)) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        RefuseAnswer(refusal);
        return false;
    }
    *filename = text;
    *location = where;
    return true;
}

void __tracer_init_sub_languages() {
    gSelf.sub_language_hooks = 0;
    // The hooks of an earlier init are let go: whoever uses one of these objects during an
    // event holds a reference of its own.
    clear_owned(gSelf.sub_language_pending_hooks);
    clear_owned(gSelf.sub_language_markers);
    clear_owned(gSelf.sub_language_module_paths);
    clear_owned(gSelf.sub_language_code_objects);
    if (gSelf.sub_language_cache.findProc != nullptr) {
        CU_DeleteHashTable(&gSelf.sub_language_cache);
    }
    CU_InitHashTable(&gSelf.sub_language_cache, sizeof(void *));
}

void __tracer_load_pending_sub_language_hooks() {
    PyObject *field = gSelf.sub_language_pending_hooks;
    if (field == nullptr) {
        return;
    }
    PyRef pending = PyRef::borrow(field);
    PyRef stay(PyList_New(0));
    if (!stay) {
        PyErr_Clear();
        return;
    }
    bool kept_all = true;
    // The length is read again for every hook: a hook registered while a hook method runs
    // (the interpreter lock can pass to another thread) is appended here and taken too.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pending.get()); i++) {
        PyRef hook = PyRef::borrow(PyList_GET_ITEM(pending.get(), i));
        if (LoadHook(hook.get())) {
            continue;
        }
        if (PyList_Append(stay.get(), hook.get()) != 0) {
            PyErr_Clear();
            kept_all = false;
        }
    }
    // A hook that could not be kept pending stays in the old list, which then stays whole
    // (hooks loaded meanwhile are loaded again, storing the same keys). A failed
    // registration may have dropped the list meanwhile: then there is nothing to replace.
    if (!kept_all || gSelf.sub_language_pending_hooks != pending.get()) {
        return;
    }
    gSelf.sub_language_pending_hooks = PyList_GET_SIZE(stay.get()) != 0 ? stay.release() : nullptr;
    release_later(pending.get());  // the field's reference; ours goes at the end
}

int __tracer_load_sub_language_frames(PyObject *hook) {
    if (gSelf.sub_language_code_objects == nullptr || hook == nullptr) {
        return 0;
    }
    PyRef answer(__tracer_call_hook_method(hook, "_GetSubLanguageFrames", nullptr));
    PyRef codes(answer ? OwnCodeList(answer.get(), "_GetSubLanguageFrames must answer a list of code objects")
                       : nullptr);
    if (!codes || !StoreCodes(gSelf.sub_language_code_objects, codes.get(), hook)) {
        return 0;
    }
    return 1;
}

void __tracer_sub_language_dispatch_call(tThreadData *data, PyObject *frame) {
    if (gSelf.sub_language_pending_hooks != nullptr) {
        __tracer_load_pending_sub_language_hooks();
        // The hook methods may have dropped the thread's record (reset, thread_exiting).
        data = get_current_thread_data(&gSelf.thread_data);
    }
    if (gSelf.sub_language_markers == nullptr || data == nullptr || data->sub_language_marker != nullptr ||
        !is_exact_frame(frame)) {
        return;
    }
    PyRef hook(DictLookup(gSelf.sub_language_markers, (PyObject *)frame_code((PyFrameObject *)frame)));
    if (!hook) {
        return;
    }
    set_owned(data->sub_language_marker, frame);
    set_owned(data->sub_language_hook, hook.get());
}

void __tracer_sub_language_dispatch_return(tThreadData *data, PyObject *frame) {
    if (data == nullptr || data->sub_language_marker == nullptr || data->sub_language_marker != frame) {
        return;
    }
    // Both fields are cleared before either is released: a release can run Python code.
    PyObject *marker = data->sub_language_marker;
    PyObject *hook = data->sub_language_hook;
    data->sub_language_marker = nullptr;
    data->sub_language_hook = nullptr;
    release_later(marker);
    release_later(hook);
}

void __tracer_sub_language_check_marker(tThreadData *data, bool marker_on_stack) {
    if (data != nullptr && data->sub_language_marker != nullptr && !marker_on_stack) {
        __tracer_sub_language_dispatch_return(data, data->sub_language_marker);
    }
}

PyObject *__tracer_sub_language_key_frame_hook(PyCodeObject *code) {
    return DictLookup(gSelf.sub_language_code_objects, (PyObject *)code);
}

bool __tracer_sub_language_call_is_quiet(tThreadData *data, PyCodeObject *code) {
    if (gSelf.sub_language_pending_hooks != nullptr || data->sub_language_marker != nullptr) {
        return false;
    }
    PyObject *markers = gSelf.sub_language_markers;
    if (markers == nullptr) {
        return true;
    }
    // Code objects hash and compare without running Python code.
    PyObject *hook = mv_dict_get_item_with_error(markers, (PyObject *)code);
    if (hook == nullptr && PyErr_Occurred()) {
        PyErr_Clear();  // the pipeline looks again, and logs
        return false;
    }
    return hook == nullptr;
}

int __tracer_sub_language_get_frame_category(tThreadData *data, PyObject *frame) {
    if (data == nullptr || data->sub_language_hook == nullptr || !is_exact_frame(frame)) {
        return kSubLanguageUnknown;
    }
    if (IsKeyFrameCode(frame_code((PyFrameObject *)frame))) {
        return kSubLanguageKeyFrame;
    }
    if (__tracer_sub_language_in_impl(data, frame) != 0) {
        return kSubLanguageHidden;
    }
    return kSubLanguageUnknown;
}

long __tracer_sub_language_in_impl(tThreadData *data, PyObject *frame) {
    if (data == nullptr || data->sub_language_hook == nullptr || !is_exact_frame(frame)) {
        return 0;
    }
    // The frame keeps its code alive, and the code is registered in the path table (which
    // holds it) before its answer is cached; the table drops the answer with the code.
    const void *key = frame_code((PyFrameObject *)frame);
    CUt_HashEntry *entry = CU_FindHashEntry(&gSelf.sub_language_cache, &key);
    if (entry != nullptr) {
        return (long)(intptr_t)CU_GetHashValue(entry);
    }
    PyRef keep_frame = PyRef::borrow(frame);
    PyRef hook = PyRef::borrow(data->sub_language_hook);
    PyRef paths(DictLookup(gSelf.sub_language_module_paths, hook.get()));
    if (!paths) {
        return 0;
    }
    const char *registered = LookupCOPathname(&gSelf.co_pathname_table, (PyObject *)key);
    if (registered == nullptr) {
        return 0;
    }
    // A copy: reading the hook's list can run Python code, and the table's text can go
    // meanwhile.
    char *path = strdup(registered);
    if (path == nullptr) {
        return 0;
    }
    long answer = FirstPrefixValue(paths.get(), path);
    free(path);
    // Cached only while the path table holds the code, which forgets the answer when it
    // lets the code go: the hook's list and the log of its entries run Python code, and a
    // later init may have emptied the table meanwhile (a code it does not hold would keep
    // its answer for whatever new code takes its address).
    if (co_pathname_registered(&gSelf.co_pathname_table, (PyObject *)key)) {
        int is_new = 0;
        entry = CU_CreateHashEntry(&gSelf.sub_language_cache, &key, &is_new);
        if (entry != nullptr) {
            CU_SetHashValue(entry, (CUt_ClientData)(intptr_t)answer);
        }
    }
    return answer;
}

void __tracer_sub_language_forget_code(const void *code) {
    if (gSelf.sub_language_cache.findProc == nullptr || gSelf.sub_language_cache.numEntries == 0) {
        return;
    }
    CUt_HashEntry *entry = CU_FindHashEntry(&gSelf.sub_language_cache, &code);
    if (entry != nullptr) {
        CU_DeleteHashEntry(entry);
    }
}

int __tracer_sub_language_get_action(tThreadData *data, PyObject *frame) {
    (void)frame;
    if (data->stop_frame == nullptr) {
        return -1;
    }
    if (data->return_frame != Py_None) {
        return 2;
    }
    if (data->stop_frame == Py_None) {
        return 0;
    }
    if (is_exact_frame(data->stop_frame) && IsKeyFrameCode(frame_code((PyFrameObject *)data->stop_frame))) {
        return 1;
    }
    return -1;
}

int __tracer_sub_language_stop_here(tThreadData *data, PyObject *frame, int event, bool *break_tested) {
    if (break_tested != nullptr) {
        *break_tested = false;
    }
    if (gSelf.tracing == 0 || data == nullptr || data->sub_language_hook == nullptr || !is_exact_frame(frame)) {
        return 0;
    }
    PyRef hook(__tracer_sub_language_key_frame_hook(frame_code((PyFrameObject *)frame)));
    if (!hook) {
        return 0;
    }
    PyObject *args = FrameAndTwoInts(frame, event, __tracer_sub_language_get_action(data, frame));
    if (args == nullptr) {
        PyErr_Clear();
        return 0;
    }
    PyRef keep_frame = PyRef::borrow(frame);
    PyRef answer(__tracer_call_hook_method(hook.get(), "_StopHere", args));
    if (!answer) {
        return 0;
    }
    int truth = PyObject_IsTrue(answer.get());
    if (truth < 0) {
        // An answer that cannot say yes or no does not stop.
        LogAndClear();
        return 0;
    }
    if (truth) {
        return 1;
    }
    if (break_tested != nullptr) {
        *break_tested = true;
    }
    // The hook's code may have dropped the record meanwhile: ask for it again.
    return __tracer_break_here(event, get_current_thread_data(&gSelf.thread_data), frame);
}

// ---------------------------------------------------------------------------------------
// Module functions.

PyObject *register_sub_language_hook(PyObject *self, PyObject *args) {
    PyObject *hook;
    if (!PyArg_ParseTuple(args, "O:register_sub_language_hook", &hook)) {
        return nullptr;
    }
    // init drops every registration: one made before it would be lost without a word.
    if (!tracer_initialised()) {
        return refuse_before_init("register_sub_language_hook");
    }
    bool made = true;
    if (gSelf.sub_language_pending_hooks == nullptr) {
        made = (gSelf.sub_language_pending_hooks = PyList_New(0)) != nullptr;
    }
    PyObject **dicts[] = {&gSelf.sub_language_markers, &gSelf.sub_language_module_paths,
                          &gSelf.sub_language_code_objects};
    for (PyObject **field : dicts) {
        if (made && *field == nullptr) {
            made = (*field = PyDict_New()) != nullptr;
        }
    }
    if (!made) {
        // Every hook registered before is forgotten with the tables.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        gSelf.sub_language_hooks = 0;
        clear_owned(gSelf.sub_language_pending_hooks);
        for (PyObject **field : dicts) {
            clear_owned(*field);
        }
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    if (PyList_Append(gSelf.sub_language_pending_hooks, hook) != 0) {
        return nullptr;
    }
    gSelf.sub_language_hooks = 1;
    Py_RETURN_NONE;
}

// Items are read by position; a call without them is refused, not read past.
static bool has_items(PyObject *args, Py_ssize_t count, const char *message) {
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) >= count) {
        return true;
    }
    PyErr_SetString(PyExc_TypeError, message);
    return false;
}

PyObject *_tracer_sub_language_get_active_hook(PyObject *self, PyObject *args) {
    if (!has_items(args, 1, "sub_language_get_active_hook() takes exactly 1 argument (a thread id)")) {
        return nullptr;
    }
    tThreadData *data = gSelf.sub_language_hooks != 0 ? RecordForId(PyTuple_GET_ITEM(args, 0)) : nullptr;
    PyObject *hook = data != nullptr && data->sub_language_hook != nullptr ? data->sub_language_hook : Py_None;
    Py_INCREF(hook);
    return hook;
}

PyObject *_tracer_sub_language_get_frame_category(PyObject *self, PyObject *args) {
    if (!has_items(args, 2, "sub_language_get_frame_category() takes exactly 2 arguments (a thread id, a frame)")) {
        return nullptr;
    }
    PyObject *frame = PyTuple_GET_ITEM(args, 1);
    if (!is_exact_frame(frame)) {
        PyErr_SetString(PyExc_TypeError, "sub_language_get_frame_category() argument 2 must be a frame");
        return nullptr;
    }
    tThreadData *data = RecordForId(PyTuple_GET_ITEM(args, 0));
    return mv_int_from_long(__tracer_sub_language_get_frame_category(data, frame));
}
