// The breakpoint store, the break test and the changed-breakpoint reports.
#include "bpops.h"

#include "dbgcommon.h"
#include "dprintf.h"
#include "fileops.h"
#include "pyref.h"
#include "tracercore.h"

#include <cstdlib>
#include <cstring>

uint64_t gBreakShapeGeneration = 0;
tQuietLine gQuietLines[kQuietLineSlots];
tCodeFiles gCodeFiles = {nullptr, 0, 0, 0};

namespace {

bool EndsInPycOrPyo(const char *s) {
    size_t len = strlen(s);
    if (len < 4) {
        return false;
    }
    const char *tail = s + len - 4;
    return tail[0] == '.' && (tail[1] == 'p' || tail[1] == 'P') && (tail[2] == 'y' || tail[2] == 'Y') &&
           (tail[3] == 'c' || tail[3] == 'C' || tail[3] == 'o' || tail[3] == 'O');
}

inline CUt_HashEntry *FindLine(tBpOpsData *data, int32_t lineno) {
    return find_line_entry(data, lineno);
}

// An entry of the line table made or deleted, or the table made anew.
inline void NoteLinesChanged(tBpOpsData *data) {
    data->lines_version++;
}

inline tBp *LineHead(const CUt_HashEntry *entry) {
    return static_cast<tBp *>(CU_GetHashValue(entry));
}

inline void SetLineBit(tBpOpsData *data, int32_t lineno) {
    uint32_t bit = static_cast<uint32_t>(lineno) & (kBreakLineBits - 1);
    data->line_bits[bit / 64] |= tBreakLineWord(1) << (bit % 64);
}

// The bits again from the line table, after a line left it (another line number may share
// its bit).
void RebuildLineBits(tBpOpsData *data) {
    memset(data->line_bits, 0, sizeof data->line_bits);
    CUt_HashSearch search;
    for (CUt_HashEntry *line = CU_FirstHashEntry(&data->userbps, &search); line != nullptr;
         line = CU_NextHashEntry(&search)) {
        int32_t lineno;
        memcpy(&lineno, CU_GetHashKeyBytes(line), sizeof lineno);
        SetLineBit(data, lineno);
    }
}

void ReallyFree(void *ptr) {
    tBp *bp = static_cast<tBp *>(ptr);
    PyObject *code = bp->cond_code;
    free(bp->user_filename);
    free(bp->module_filename);
    free(bp->cond);
    free(bp);
    // Last: releasing a code object can run Python code (weak reference callbacks).
    Py_XDECREF(code);
}

// A hit of a breakpoint. The count the debug server reads stops at the end of its width
// instead of wrapping to negative values (without a branch: the hot line's every hit
// counts).
inline void CountHit(tBp *bp) {
    bp->hit_count += bp->hit_count != INT32_MAX;
}

// A counted change of a breakpoint: the reports compare it with what they took.
inline void NoteChange(tBpOpsData *data, tBp *bp) {
    bp->change_seq = ++data->change_seq;
}

PyObject *OutOfMemory() {
    PyErr_SetString(PyExc_MemoryError, "Out of memory");
    return nullptr;
}

// Fills `tuple` (new, empty) with `count` new references; when the tuple or any item is
// null, everything is released and null answered.
PyObject *FillTuple(PyObject *tuple, PyObject *const *items, int count) {
    bool ok = tuple != nullptr;
    for (int i = 0; i < count; i++) {
        if (items[i] == nullptr || !ok) {
            ok = false;
            Py_XDECREF(items[i]);
            continue;
        }
        PyTuple_SET_ITEM(tuple, i, items[i]);
    }
    if (!ok) {
        Py_XDECREF(tuple);
        return nullptr;
    }
    return tuple;
}

PyObject *NewFlag(boolean flag) {
    return mv_int_from_long(flag != 0 ? 1 : 0);
}

PyObject *NewCond(const char *cond) {
    if (cond == nullptr) {
        Py_INCREF(Py_None);
        return Py_None;
    }
    return mv_text_from_c(cond);
}

// (id, enabled, temporary, cond, ignore_count, hit_count), with lineno first when asked;
// null when the tuple cannot be made or `bp` died while it was made.
PyObject *BreakTuple(tBp *bp, bool with_lineno) {
    int n = with_lineno ? 7 : 6;
    // The tuple first: its allocation can start a collection, which can run Python code
    // that edits the breakpoint. The items (integers and strings) never do.
    PyObject *tuple = PyTuple_New(n);
    if (tuple == nullptr || bp->dead) {
        Py_XDECREF(tuple);
        return nullptr;
    }
    PyObject *items[7];
    int i = 0;
    if (with_lineno) {
        items[i++] = mv_int_from_long(bp->lineno);
    }
    items[i++] = mv_int_from_long(bp->id);
    items[i++] = NewFlag(bp->enabled);
    items[i++] = NewFlag(bp->temporary);
    items[i++] = NewCond(bp->cond);
    items[i++] = mv_int_from_long(bp->ignore_count);
    items[i++] = mv_int_from_long(bp->hit_count);
    return FillTuple(tuple, items, n);
}

// The breakpoint's condition compiled (a new reference), kept for its next evaluations
// while its text stays the same; null with an error set when it cannot be compiled. Once
// per text: out of the way of the evaluation itself.
__attribute__((noinline)) PyObject *CompileCondition(tBp *bp) {
    // Compiled from a copy: compiling can run Python code (a warning), which may replace or
    // free the breakpoint's text.
    char *text = CopyText(bp->cond);
    if (text == nullptr) {
        return nullptr;
    }
    PyObject *code = Py_CompileStringFlags(text, "<string>", Py_eval_input, nullptr);
    if (code != nullptr && !bp->dead && bp->cond != nullptr && strcmp(bp->cond, text) == 0) {
        PyObject *old = bp->cond_code;
        Py_INCREF(code);
        bp->cond_code = code;
        bp->cond_code_current = 1;
        release_later(old);
    }
    free(text);
    return code;
}

// Evaluates the breakpoint's condition in the frame: 1 true (or its truth test failed),
// 0 false, -1 no value or an error left after the evaluation. Whatever the condition
// raises is dropped; the error pending before, if any, is pending again afterwards.
MV_HOT int EvaluateCondition(tBp *bp, PyFrameObject *frame) {
    PendingErrorKeeper keep_pending;
    PyRef code;
    if (bp->cond_code != nullptr && bp->cond_code_current) {
        Py_INCREF(bp->cond_code);
        code.reset(bp->cond_code);
    } else {
        code.reset(CompileCondition(bp));
        if (!code) {
            return -1;
        }
    }
    PyRef globals = PyRef::borrow(frame_globals_borrowed(frame));
    if (!globals) {
        return -1;
    }
    // The frame's locals mapping is its own dictionary, or a proxy that holds only the
    // frame, which the caller keeps alive: its release runs no Python code and is made at
    // once (a new proxy at every hit would otherwise wait for the event's step to end).
    PyObject *locals = frame_locals_for_eval(frame);
    if (locals == nullptr) {
        return -1;
    }
    note_unfollowed_run();
    PyRef value(mv_eval_code(code.get(), globals.get(), locals));
    Py_DECREF(locals);
    if (!value || PyErr_Occurred()) {
        return -1;
    }
    return PyObject_IsTrue(value.get()) == 0 ? 0 : 1;
}

// The same for a breakpoint in a sub-language frame: the hook's _Eval evaluates the
// condition, in the language's own terms.
__attribute__((noinline)) int EvaluateHookCondition(PyObject *hook, tBp *bp, PyFrameObject *frame) {
    PendingErrorKeeper keep_pending;
    // As for a plain condition, the frame's variables are brought up to date first.
    PyRef locals(frame_locals_for_eval(frame));
    if (!locals) {
        PyErr_Clear();
    }
    PyRef text(bp->cond != nullptr ? mv_text_from_c(bp->cond) : nullptr);
    if (!text) {
        return -1;
    }
    PyRef keep_hook = PyRef::borrow(hook);
    PyRef method(PyObject_GetAttrString(hook, "_Eval"));
    PyRef value(method ? do_two_arg_call(method.get(), text.get(), reinterpret_cast<PyObject *>(frame)) : nullptr);
    if (!value || PyErr_Occurred()) {
        return -1;
    }
    return PyObject_IsTrue(value.get()) == 0 ? 0 : 1;
}

// Asks the thread's hook whether a breakpoint may stop its key frame here, and where the
// frame is in the language's own files: false when the hook declines or cannot answer
// (its failures go to the log). `file` gets a copy of the file name (free it).
bool TranslateKeyFrame(PyObject *hook, int event_type, PyObject *f, char **file, int32_t *lineno) {
    PendingErrorKeeper keep_pending;
    PyObject *event = mv_int_from_long(event_type);
    PyObject *kind = mv_int_from_long(1);
    PyObject *args = event != nullptr && kind != nullptr ? PyTuple_Pack(3, f, event, kind) : nullptr;
    Py_XDECREF(event);
    Py_XDECREF(kind);
    if (args == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyRef agreed(__tracer_call_hook_method(hook, "_StopHere", args));
    if (!agreed) {
        return false;
    }
    int truth = PyObject_IsTrue(agreed.get());
    if (truth == 0) {
        return false;
    }
    if (truth < 0) {
        // An answer whose truth cannot be told counts as agreeing.
        DLOGEXCEPTION();
        PyErr_Clear();
    }
    PyObject *zero = mv_int_from_long(0);
    args = zero != nullptr ? PyTuple_Pack(2, f, zero) : nullptr;
    Py_XDECREF(zero);
    if (args == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyRef where(__tracer_call_hook_method(hook, "_TranslateFrame", args));
    const char *name = nullptr;
    PyObject *line = nullptr;
    if (!where || !__tracer_read_translated_frame(where.get(), false, &name, &line)) {
        return false;
    }
    *lineno = static_cast<int32_t>(mv_int_as_long(line));
    *file = CopyText(name);
    return *file != nullptr;
}

// Whether any breakpoint is of the module file `canonical` (null: no file, so none).
bool FileHasBreakpoints(tBpOpsData *data, const char *canonical) {
    if (canonical == nullptr) {
        return false;
    }
    CUt_HashSearch search;
    for (CUt_HashEntry *line = CU_FirstHashEntry(&data->userbps, &search); line != nullptr;
         line = CU_NextHashEntry(&search)) {
        for (tBp *bp = LineHead(line); bp != nullptr; bp = bp->next_user) {
            if (!bp->dead && bp->module_filename != nullptr && strcmp(bp->module_filename, canonical) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Files what is known of `code`'s file in the current generation, emptying the table first
// when it is of an earlier one. A table that cannot grow keeps what it has.
void NoteCodeFile(const void *code, const char *canonical, bool file_quiet) {
    tCodeFiles &table = gCodeFiles;
    if (table.generation != gBreakShapeGeneration) {
        if (table.slots != nullptr) {
            memset(table.slots, 0, table.capacity * sizeof *table.slots);
        }
        table.count = 0;
        table.generation = gBreakShapeGeneration;
    }
    if ((table.count + 1) * 2 > table.capacity) {
        size_t capacity = table.capacity != 0 ? table.capacity * 2 : 64;
        tCodeFile *slots = static_cast<tCodeFile *>(calloc(capacity, sizeof *slots));
        if (slots == nullptr) {
            return;
        }
        for (size_t i = 0; i < table.capacity; i++) {
            if (table.slots[i].code != nullptr) {
                size_t j = code_file_home(table.slots[i].code, capacity - 1);
                while (slots[j].code != nullptr) {
                    j = (j + 1) & (capacity - 1);
                }
                slots[j] = table.slots[i];
            }
        }
        free_later(table.slots);
        table.slots = slots;
        table.capacity = capacity;
    }
    size_t mask = table.capacity - 1;
    for (size_t i = code_file_home(code, mask);; i = (i + 1) & mask) {
        tCodeFile &slot = table.slots[i];
        if (slot.code == nullptr) {
            table.count++;
        } else if (slot.code != code) {
            continue;
        }
        slot.code = code;
        slot.canonical = canonical;
        slot.canonical_length = canonical != nullptr ? strlen(canonical) : 0;
        slot.file_quiet = file_quiet;
        return;
    }
}

// Takes `bp` out of the changed list being reported: cleared, freed when it was reported
// retired, or put back on the store's list when its counts changed after they were read.
void SettleReported(tBpOpsData *data, tBp *bp) {
    bp->next_changed = nullptr;
    if (bp->dead) {
        return;
    }
    if (bp->change_seq > bp->reported_seq) {
        bp->next_changed = data->changed_bps;
        data->changed_bps = bp;
        return;
    }
    bp->changed = 0;
    if (bp->deleted) {
        __tracer_free_bp(data, bp);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The store.

void __tracer_init_bp_ops_data(tBpOpsData *data, tCOPathnameTable *co_pathname_table) {
    note_break_shape_change();
    CU_InitHashTable(&data->userbps, 4);
    memset(data->line_bits, 0, sizeof data->line_bits);
    NoteLinesChanged(data);
    data->changed_bps = nullptr;
    data->next_bp_id = 1;
    CU_InitHashTable(&data->loaded_modules, 0);
    data->co_pathname_table = co_pathname_table;
    data->resolve_bp_tmpfile[0] = '\0';
    PyObject *filestring = mv_text_from_c("__file__");
    if (filestring == nullptr) {
        // Without the key no module file is read: breakpoints reach modules by their code.
        PyErr_Clear();
    }
    PyObject *old = data->filestring;
    data->filestring = filestring;
    release_later(old);
}

void __tracer_clear_changed_bps(tBpOpsData *data) {
    tTracerStep walk;
    tBp *bp = data->changed_bps;
    data->changed_bps = nullptr;
    while (bp != nullptr) {
        tBp *next = bp->next_changed;
        bp->next_changed = nullptr;
        bp->changed = 0;
        if (bp->deleted) {
            __tracer_free_bp(data, bp);
        }
        bp = next;
    }
}

void __tracer_clear_bp_ops_data(tBpOpsData *data, tCOPathnameTable *co_pathname_table) {
    tTracerStep walk;
    __tracer_clear_all_breaks(data);
    // What is left on the changed list are retired temporary breakpoints: they go too.
    __tracer_clear_changed_bps(data);
    __tracer_clear_loaded_modules(data);
    __tracer_init_bp_ops_data(data, co_pathname_table);
}

void __tracer_clear_loaded_modules(tBpOpsData *data) {
    note_break_shape_change();
    CU_DeallocHashTable(&data->loaded_modules);
    CU_InitHashTable(&data->loaded_modules, 0);
}

tBp *__tracer_create_bp(tBpOpsData *data, const char *user_filename, int lineno, int enabled, int temporary,
                        PyObject *cond, int ignore_count) {
    // The id is used up even when the breakpoint cannot be made. Ids are never reused: once
    // the last one has been handed out, no breakpoint can be made.
    if (data->next_bp_id > INT32_MAX) {
        return nullptr;
    }
    int32_t id = static_cast<int32_t>(data->next_bp_id++);
    tBp *bp = static_cast<tBp *>(calloc(1, sizeof(tBp)));
    if (bp == nullptr) {
        return nullptr;
    }
    bp->id = id;
    bp->user_filename = CopyText(user_filename);
    bp->lineno = lineno;
    bp->enabled = static_cast<boolean>(enabled);
    bp->temporary = static_cast<boolean>(temporary);
    bp->ignore_count = ignore_count;
    if (cond != Py_None) {
        bp->cond = _pystring_to_c_string_copy(cond);
        if (bp->cond == nullptr) {
            PyErr_Clear();
        }
    }
    if (bp->user_filename == nullptr || (cond != Py_None && bp->cond == nullptr)) {
        ReallyFree(bp);
        return nullptr;
    }
    return bp;
}

void __tracer_free_bp(tBpOpsData *data, tBp *bp) {
    (void)data;
    if (bp == nullptr || bp->dead) {
        return;
    }
    bp->dead = 1;
    defer_call(ReallyFree, bp);
}

int __tracer_add_userbp(tBpOpsData *data, tBp *bp) {
    note_break_shape_change();
    int32_t key = bp->lineno;
    int is_new = 0;
    CUt_HashEntry *entry = CU_CreateHashEntry(&data->userbps, &key, &is_new);
    if (is_new) {
        NoteLinesChanged(data);
    }
    if (entry == nullptr) {
        return 0;
    }
    bp->next_user = LineHead(entry);
    CU_SetHashValue(entry, bp);
    SetLineBit(data, key);
    return 1;
}

// `bp` keeps its own link: a walk that stands on it goes on to what followed it.
void __tracer_del_userbp(tBpOpsData *data, tBp *bp) {
    note_break_shape_change();
    CUt_HashEntry *entry = FindLine(data, bp->lineno);
    if (entry == nullptr) {
        return;
    }
    tBp *head = LineHead(entry);
    if (head == bp) {
        head = bp->next_user;
    } else {
        tBp *prev = head;
        while (prev != nullptr && prev->next_user != bp) {
            prev = prev->next_user;
        }
        if (prev == nullptr) {
            return;
        }
        prev->next_user = bp->next_user;
    }
    if (head == nullptr) {
        CU_DeleteHashEntry(entry);
        NoteLinesChanged(data);
        RebuildLineBits(data);
    } else {
        CU_SetHashValue(entry, head);
    }
}

MV_HOT void __tracer_add_changed_bp(tBpOpsData *data, tBp *bp) {
    if (bp->changed) {
        return;
    }
    bp->changed = 1;
    bp->next_changed = data->changed_bps;
    data->changed_bps = bp;
}

// A breakpoint not found on the store's list is on the list of a report being made; its
// links stay for that report, which skips it once it is dead.
void __tracer_remove_bp_from_changed(tBpOpsData *data, tBp *bp) {
    if (!bp->changed) {
        return;
    }
    for (tBp **link = &data->changed_bps; *link != nullptr; link = &(*link)->next_changed) {
        if (*link == bp) {
            *link = bp->next_changed;
            bp->next_changed = nullptr;
            break;
        }
    }
    bp->changed = 0;
}

int __tracer_set_break(tBpOpsData *data, const char *filename, int line, int enabled, int temporary,
                       PyObject *cond, int ignore_count) {
    tBp *bp = __tracer_create_bp(data, filename, line, enabled, temporary, cond, ignore_count);
    if (bp == nullptr) {
        return -1;
    }
    if (!__tracer_add_userbp(data, bp)) {
        __tracer_free_bp(data, bp);
        return -1;
    }
    if (!__tracer_find_bp_filename_synonyms(data, bp)) {
        __tracer_del_userbp(data, bp);
        __tracer_free_bp(data, bp);
        return -1;
    }
    return bp->id;
}

bool __tracer_find_bp_filename_synonyms(tBpOpsData *data, tBp *bp) {
    if (bp->module_filename != nullptr) {
        return true;
    }
    const char *name = __tracer_find_module(data, bp->user_filename);
    if (name == nullptr) {
        return true;
    }
    note_break_shape_change();
    bp->module_filename = CopyText(name);
    if (bp->module_filename == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return false;
    }
    return true;
}

const char *__tracer_find_module(tBpOpsData *data, const char *user_filename) {
    CUt_HashEntry *entry = CU_FindHashEntry(&data->loaded_modules, user_filename);
    if (entry != nullptr) {
        return static_cast<const char *>(CU_GetHashValue(entry));
    }
    // The table only grows below when a name is found, and the walk ends there.
    CUt_HashSearch search;
    for (entry = CU_FirstHashEntry(&data->loaded_modules, &search); entry != nullptr;
         entry = CU_NextHashEntry(&search)) {
        const char *modfile = static_cast<const char *>(CU_GetHashValue(entry));
        const char *found = add_to_loaded_modules_if_samefile(data, user_filename, modfile);
        if (found != nullptr) {
            return found;
        }
    }
    return nullptr;
}

const char *add_to_loaded_modules_if_samefile(tBpOpsData *data, const char *user_filename, const char *modfile) {
    // Module files are entered under their source names, so a compiled module's name is
    // tested in its source form: m.pyc denotes the module of m.py.
    const char *tested = user_filename;
    char *source = nullptr;
    if (EndsInPycOrPyo(user_filename)) {
        source = CopyText(user_filename);
        if (source == nullptr) {
            return nullptr;
        }
        prune_py_c_or_o(source);
        tested = source;
    }
    int same = samefile(data->co_pathname_table->file_ops_data, tested, modfile);
    free(source);
    if (!same) {
        return nullptr;
    }
    note_break_shape_change();
    int is_new;
    CUt_HashEntry *entry = CU_CreateHashEntry(&data->loaded_modules, user_filename, &is_new);
    if (entry == nullptr) {
        return nullptr;
    }
    char *old = static_cast<char *>(CU_GetHashValue(entry));
    char *copy = CopyText(modfile);
    if (copy == nullptr) {
        CU_DeleteHashEntry(entry);
        free_later(old);
        return nullptr;
    }
    CU_SetHashValue(entry, copy);
    free_later(old);
    do_dprintf(kLogBreakpoints, "Found synonym %s\n", dprint_check_str(user_filename));
    return copy;
}

void __tracer_resolve_bp_filenames(tBpOpsData *data, const char *module_filename) {
    size_t len = strlen(module_filename);
    if (len > kMaxBpFileName) {
        // Not entered: the name is not what the interpreter itself reports for the file
        // (the path table calls such names "<filename too long>"), so nothing can match it.
        do_dprintf(kLogBreakpoints, "<filename too long>: not resolved\n");
        return;
    }
    char *candidate = data->resolve_bp_tmpfile;
    memmove(candidate, module_filename, len + 1);
    prune_py_c_or_o(candidate);
#ifdef _WIN32
    // Windows names a file in any case: the loaded-module files are entered in lower case,
    // so that every spelling of one module makes one entry.
    _strlwr(candidate);
#endif
    if (__tracer_find_module(data, candidate) != nullptr) {
        return;
    }
    int is_new;
    CUt_HashEntry *entry = CU_CreateHashEntry(&data->loaded_modules, candidate, &is_new);
    if (entry == nullptr || !is_new) {
        return;
    }
    note_break_shape_change();
    char *copy = CopyText(candidate);
    if (copy == nullptr) {
        CU_DeleteHashEntry(entry);
        return;
    }
    CU_SetHashValue(entry, copy);
    data->unique_import_count++;

    // Nothing below runs Python code: the line table and its lists hold still.
    CUt_HashSearch search;
    for (CUt_HashEntry *line = CU_FirstHashEntry(&data->userbps, &search); line != nullptr;
         line = CU_NextHashEntry(&search)) {
        for (tBp *bp = LineHead(line); bp != nullptr; bp = bp->next_user) {
            if (bp->module_filename != nullptr || bp->dead) {
                continue;
            }
            const char *name = add_to_loaded_modules_if_samefile(data, bp->user_filename, candidate);
            if (name != nullptr) {
                note_break_shape_change();
    bp->module_filename = CopyText(name);
            }
        }
    }
    do_dprintf(kLogBreakpoints, "Done resolving\n");
}

void __tracer_xfer_module_bps(tBpOpsData *data, PyObject *mod) {
    if (mod == nullptr || !PyModule_Check(mod) || data->filestring == nullptr) {
        return;
    }
    PyRef dict = PyRef::borrow(PyModule_GetDict(mod));
    if (!dict) {
        PyErr_Clear();
        return;
    }
    PyRef file = PyRef::borrow(PyDict_GetItem(dict.get(), data->filestring));
    if (!file || file.get() == Py_None || !mv_is_text(file.get())) {
        do_dprintf(kLogBreakpoints, "********** NO FILE NAME ****************\n");
        return;
    }
    const char *text = _pystring_to_c_string(file.get());
    if (text == nullptr) {
        PyErr_Clear();
        return;
    }
    __tracer_resolve_bp_filenames(data, text);
}

// ---------------------------------------------------------------------------------------
// Edits by file and line.

void __tracer_clear_breaks(tBpOpsData *data, const char *filename, int lineno) {
    tTracerStep walk;
    CUt_HashEntry *entry = FindLine(data, lineno);
    if (entry == nullptr) {
        return;
    }
    for (tBp *bp = LineHead(entry); bp != nullptr;) {
        tBp *next = bp->next_user;
        if (strcmp(bp->user_filename, filename) == 0) {
            __tracer_del_userbp(data, bp);
            __tracer_remove_bp_from_changed(data, bp);
            __tracer_free_bp(data, bp);
        }
        bp = next;
    }
}

void __tracer_enable_breaks(tBpOpsData *data, const char *filename, int lineno, int enabled) {
    CUt_HashEntry *entry = FindLine(data, lineno);
    for (tBp *bp = entry != nullptr ? LineHead(entry) : nullptr; bp != nullptr; bp = bp->next_user) {
        if (strcmp(bp->user_filename, filename) == 0) {
            bp->enabled = enabled != 0 ? 1 : 0;
        }
    }
}

void __tracer_ignore_breaks(tBpOpsData *data, const char *filename, int lineno, int ignore) {
    CUt_HashEntry *entry = FindLine(data, lineno);
    for (tBp *bp = entry != nullptr ? LineHead(entry) : nullptr; bp != nullptr; bp = bp->next_user) {
        if (strcmp(bp->user_filename, filename) == 0) {
            bp->ignore_count = ignore;
        }
    }
}

bool __tracer_set_breaks_cond(tBpOpsData *data, const char *filename, int lineno, PyObject *cond) {
    char *text = nullptr;
    bool is_text = true;
    if (cond != Py_None) {
        text = _pystring_to_c_string_copy(cond);
        if (text == nullptr) {
            PyErr_Clear();
            is_text = false;
        }
    }
    bool copied = true;
    CUt_HashEntry *entry = FindLine(data, lineno);
    for (tBp *bp = entry != nullptr ? LineHead(entry) : nullptr; bp != nullptr; bp = bp->next_user) {
        if (strcmp(bp->user_filename, filename) != 0) {
            continue;
        }
        char *copy = nullptr;
        if (text != nullptr) {
            copy = CopyText(text);
            copied = copied && copy != nullptr;
        }
        free_later(bp->cond);
        bp->cond = copy;
        // The compiled form is released by its next evaluation or with the breakpoint.
        bp->cond_code_current = 0;
    }
    free(text);
    if (!is_text) {
        PyErr_SetString(PyExc_TypeError, "set_breaks_cond: the condition must be None or a string");
        return false;
    }
    if (!copied) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return false;
    }
    return true;
}

void __tracer_clear_all_breaks(tBpOpsData *data) {
    tTracerStep walk;
    CUt_HashSearch search;
    for (CUt_HashEntry *line = CU_FirstHashEntry(&data->userbps, &search); line != nullptr;
         line = CU_NextHashEntry(&search)) {
        for (tBp *bp = LineHead(line); bp != nullptr;) {
            tBp *next = bp->next_user;
            __tracer_remove_bp_from_changed(data, bp);
            __tracer_free_bp(data, bp);
            bp = next;
        }
    }
    CU_DeleteHashTable(&data->userbps);
    CU_InitHashTable(&data->userbps, 4);
    memset(data->line_bits, 0, sizeof data->line_bits);
    NoteLinesChanged(data);
}

// ---------------------------------------------------------------------------------------
// Queries. Making the result can run Python code (a collection started by an allocation),
// which may edit the store: the walk keeps the breakpoints met, and the line table is
// never iterated across an allocation.

PyObject *__tracer_get_breaks(tBpOpsData *data, const char *filename, int lineno) {
    PyRef list(PyList_New(0));
    if (!list) {
        return OutOfMemory();
    }
    tTracerStep walk;
    CUt_HashEntry *entry = FindLine(data, lineno);
    for (tBp *bp = entry != nullptr ? LineHead(entry) : nullptr; bp != nullptr; bp = bp->next_user) {
        if (bp->dead || bp->deleted || strcmp(bp->user_filename, filename) != 0) {
            continue;
        }
        PyRef item(BreakTuple(bp, false));
        if (!item) {
            if (bp->dead) {
                PyErr_Clear();
                continue;
            }
            return OutOfMemory();
        }
        if (PyList_Append(list.get(), item.get()) != 0) {
            return OutOfMemory();
        }
    }
    return list.release();
}

PyObject *__tracer_get_file_breaks(tBpOpsData *data, const char *filename) {
    PyRef list(PyList_New(0));
    if (!list) {
        return OutOfMemory();
    }
    tTracerStep walk;
    // The breakpoints of the file, in the order of the answer, taken without running any
    // Python code.
    size_t count = 0;
    CUt_HashSearch search;
    for (CUt_HashEntry *line = CU_FirstHashEntry(&data->userbps, &search); line != nullptr;
         line = CU_NextHashEntry(&search)) {
        for (tBp *bp = LineHead(line); bp != nullptr; bp = bp->next_user) {
            count += !bp->deleted && strcmp(bp->user_filename, filename) == 0;
        }
    }
    if (count == 0) {
        return list.release();
    }
    tBp **found = static_cast<tBp **>(malloc(count * sizeof(tBp *)));
    if (found == nullptr) {
        return OutOfMemory();
    }
    size_t n = 0;
    for (CUt_HashEntry *line = CU_FirstHashEntry(&data->userbps, &search); line != nullptr;
         line = CU_NextHashEntry(&search)) {
        for (tBp *bp = LineHead(line); bp != nullptr; bp = bp->next_user) {
            if (!bp->deleted && strcmp(bp->user_filename, filename) == 0) {
                found[n++] = bp;
            }
        }
    }
    bool failed = false;
    for (size_t i = 0; i < n && !failed; i++) {
        if (found[i]->dead || found[i]->deleted) {
            continue;
        }
        PyRef item(BreakTuple(found[i], true));
        if (!item) {
            if (found[i]->dead) {
                PyErr_Clear();
                continue;
            }
            failed = true;
        } else if (PyList_Append(list.get(), item.get()) != 0) {
            failed = true;
        }
    }
    free(found);
    if (failed) {
        return OutOfMemory();
    }
    return list.release();
}

// ---------------------------------------------------------------------------------------
// The break test.

namespace {

// Its rare parts are functions of their own, so that the common path (a line of known code
// whose breakpoints were matched before) stays small: it runs among the program's own code at
// every hit of a conditional breakpoint, and the less of the processor's instruction cache it
// takes, the less of the program's code has to be fetched again after it.

// A key frame of the thread's sub-language stands for a line of the language's own file:
// breakpoints there are found under that file and line, as the user set them. Answers 1 with
// the hook kept in `hook` and the file (a copy: free it) and line given, 0 for a frame that
// is not a key frame, -1 when the hook declines or cannot answer.
__attribute__((noinline)) int SubLanguageLine(tThreadData *thread_data, int event_type, PyObject *f, PyRef *hook,
                                              char **file, int32_t *lineno) {
    if (__tracer_sub_language_get_frame_category(thread_data, f) != kSubLanguageKeyFrame) {
        return 0;
    }
    *hook = PyRef::borrow(thread_data->sub_language_hook);
    return TranslateKeyFrame(hook->get(), event_type, f, file, lineno) ? 1 : -1;
}

// The frame's file becomes a loaded-module file if no import has entered it, matching the
// pending breakpoints that denote it; answers its canonical name (the table's text, or null).
__attribute__((noinline)) const char *ResolveFrameFile(tBpOpsData *data, PyObject *f) {
    const char *codefile = __tracer_get_full_path(data->co_pathname_table, f);
    __tracer_resolve_bp_filenames(data, codefile);
    return __tracer_find_module(data, codefile);
}

// A hit whose condition (if any) held: an ignore count takes it, else it stops, and a
// temporary breakpoint retires. A report made while the condition ran (by the condition
// itself, or by another thread meanwhile) took the breakpoint off the changed list: the
// changes here put it back, so that they are reported too, and a retired breakpoint is
// then freed once reported.
__attribute__((noinline)) bool TakeHit(tBpOpsData *data, tBp *bp, bool *retired) {
    if (bp->ignore_count > 0) {
        bp->ignore_count--;
        NoteChange(data, bp);
        __tracer_add_changed_bp(data, bp);
        return false;
    }
    if (bp->temporary) {
        bp->deleted = 1;
        NoteChange(data, bp);
        __tracer_add_changed_bp(data, bp);
        *retired = true;
    }
    return true;
}

__attribute__((noinline)) void DeleteRetired(tBpOpsData *data, int32_t lineno) {
    CUt_HashEntry *entry = FindLine(data, lineno);
    for (tBp *bp = entry != nullptr ? LineHead(entry) : nullptr; bp != nullptr;) {
        tBp *next = bp->next_user;
        if (bp->deleted) {
            __tracer_del_userbp(data, bp);
        }
        bp = next;
    }
}

// What the break test learnt of code it may see again: nothing of this line concerns this
// code (`quiet`), then the line's next events need no test, and when no breakpoint at all is
// of its file, none of its lines do; and its file's canonical name. (No condition ran when
// quiet: the store is as the walk found it.) Registered code only: its object cannot go
// away unseen while its entry lasts.
__attribute__((noinline)) void RememberCode(tBpOpsData *data, PyFrameObject *frame, int32_t lineno, const char *match,
                                            const char *canonical, bool quiet, const tCodeFile *known_before,
                                            uint64_t generation) {
    bool quiet_file = quiet && !FileHasBreakpoints(data, match);
    bool settled = known_before != nullptr && known_before->canonical == canonical &&
                   known_before->file_quiet == quiet_file;
    if (generation != gBreakShapeGeneration || !(quiet || !settled)) {
        return;
    }
    PyObject *code = (PyObject *)frame_code(frame);
    if (!co_pathname_registered(data->co_pathname_table, code)) {
        return;
    }
    if (quiet) {
        tQuietLine &slot = quiet_line_slot(code, lineno);
        slot.code = code;
        slot.lineno = lineno;
        slot.generation = gBreakShapeGeneration;
    }
    if (!settled && (canonical != nullptr || quiet_file)) {
        NoteCodeFile(code, canonical, quiet_file);
    }
}

// The break test's whole course, for any line. Only the line of a breakpoint that this code
// matched before is taken by the short course below.
__attribute__((noinline)) int BreakHereGeneral(tBpOpsData *data, int event_type, tThreadData *thread_data,
                                                PyObject *f) {
    PyFrameObject *frame = reinterpret_cast<PyFrameObject *>(f);
    // Conditions and hook methods run Python code: the frame must outlive them (what the
    // test reads of the store keeps its memory for the event's step).
    PyRef keep_frame = PyRef::borrow(f);

    PyRef hook;
    char *sub_file = nullptr;
    int32_t lineno = 0;
    int sub_line = 0;
    if (thread_data != nullptr && thread_data->sub_language_hook != nullptr) {
        sub_line = SubLanguageLine(thread_data, event_type, f, &hook, &sub_file, &lineno);
        if (sub_line < 0) {
            return 0;
        }
    }
    if (sub_line == 0) {
        lineno = frame_lineno(frame);
    }
    bool sub_language = sub_file != nullptr;
    if (FindLine(data, lineno) == nullptr) {
        free(sub_file);
        return 0;
    }

    char *match = nullptr;
    bool own_buffer = false;
    const char *canonical = nullptr;
    // What the table of code files held for the code, copied: a condition's own break
    // tests, or resolving the file, can move the table.
    bool known_file = false;
    tCodeFile known_before = {};
    if (sub_language) {
        match = sub_file;
    } else {
        // Once known for the code in this generation, the file's canonical name is as it
        // was: resolving the file again would find it entered and change nothing. (The full
        // path's lookup in the path table is still counted.)
        const tCodeFile *known = code_file_known(reinterpret_cast<PyObject *>(frame_code(frame)));
        if (known != nullptr) {
            known_file = true;
            known_before = *known;
        }
        if (known_before.canonical != nullptr) {
            CountCOPathnameLookup(data->co_pathname_table);
            canonical = known_before.canonical;
        } else {
            canonical = ResolveFrameFile(data, f);
        }
    }
    // The canonical name stays valid while the generation holds; a condition can end it.
    // It is copied: the table's text goes when the table is cleared, which a condition can do.
    uint64_t generation = gBreakShapeGeneration;
    if (canonical != nullptr) {
        size_t len = canonical == known_before.canonical ? known_before.canonical_length : strlen(canonical);
        if (!data->break_file_busy && len <= kMaxBpFileName) {
            memcpy(data->break_file, canonical, len + 1);
            data->break_file_busy = 1;
            match = data->break_file;
            own_buffer = true;
        } else {
            // A break test inside another one's condition.
            match = CopyText(canonical);
        }
    }

    const void *code = frame_code(frame);
    bool hit_cacheable = !sub_language && known_file && canonical != nullptr &&
                         canonical == known_before.canonical && !known_before.file_quiet;
    int answer = 0;
    bool any_file_match = false;
    {
        tTracerStep walk;
        CUt_HashEntry *entry = FindLine(data, lineno);
        bool retired = false;
        for (tBp *bp = entry != nullptr ? LineHead(entry) : nullptr; bp != nullptr; bp = bp->next_user) {
            if (bp->dead || bp->deleted) {
                continue;
            }
            // A sub-language's file is the user's name for it, pending or not.
            bool files_match;
            if (sub_language) {
                files_match = strcmp(match, bp->user_filename) == 0;
            } else if (match == nullptr || bp->module_filename == nullptr) {
                files_match = false;
            } else if (bp->matched_canonical == canonical && bp->matched_generation == generation &&
                       gBreakShapeGeneration == generation) {
                files_match = true;
            } else {
                files_match = strcmp(match, bp->module_filename) == 0;
                if (files_match && gBreakShapeGeneration == generation) {
                    bp->matched_canonical = canonical;
                    bp->matched_generation = generation;
                }
            }
            any_file_match = any_file_match || files_match;
            // Matched by code whose file is known, as the short course needs it.
            if (files_match && hit_cacheable && gBreakShapeGeneration == generation) {
                bp->hit_code = code;
                bp->hit_generation = generation;
            }
            if (!files_match || !bp->enabled) {
                continue;
            }
            CountHit(bp);
            NoteChange(data, bp);
            __tracer_add_changed_bp(data, bp);
            if (bp->cond != nullptr) {
                int value = sub_language ? EvaluateHookCondition(hook.get(), bp, frame) : EvaluateCondition(bp, frame);
                if (bp->dead) {
                    // The condition cleared its own breakpoint.
                    continue;
                }
                if (value < 0) {
                    answer = 1;
                    continue;
                }
                if (value == 0) {
                    continue;
                }
            }
            if (TakeHit(data, bp, &retired)) {
                answer = 1;
            }
        }
        if (retired) {
            DeleteRetired(data, lineno);
        }
    }
    if (!sub_language) {
        RememberCode(data, frame, lineno, match, canonical, !any_file_match, known_file ? &known_before : nullptr,
                     generation);
    }
    if (own_buffer) {
        data->break_file_busy = 0;
    } else {
        free(match);
    }
    return answer;
}

}  // namespace

MV_HOT int __tracer_break_here(tBpOpsData *data, int event_type, tThreadData *thread_data, PyObject *f) {
    if (!is_exact_frame(f)) {
        return 0;
    }
    // Most lines of most programs: no breakpoint at all, or none on this line. (With none
    // at all, a sub-language frame is not asked about either: nothing could match.)
    if (data->userbps.numEntries == 0) {
        return 0;
    }
    if (thread_data != nullptr && thread_data->sub_language_hook != nullptr) {
        return BreakHereGeneral(data, event_type, thread_data, f);
    }
    PyFrameObject *frame = reinterpret_cast<PyFrameObject *>(f);
    int32_t lineno = frame_lineno(frame);
    CUt_HashEntry *entry = FindLine(data, lineno);
    if (entry == nullptr) {
        return 0;
    }
    // The short course: the line number's only breakpoint, matched by this code in this
    // generation. Its file then matches, as the whole course would find it (the code's
    // known file is what it matched, and stays so while the generation holds, as does what
    // the whole course would note of the code); the rest is the same.
    tBp *bp = LineHead(entry);
    if (bp->next_user != nullptr || bp->hit_code != frame_code(frame) || bp->hit_generation != gBreakShapeGeneration ||
        bp->dead || bp->deleted) {
        return BreakHereGeneral(data, event_type, thread_data, f);
    }
    // The count runs no Python code (what a collection lets go waits for the event's step
    // to end). Conditions do, which may drop the breakpoint: the event's step keeps its
    // memory, and the frame must outlive them.
    CountCOPathnameLookup(data->co_pathname_table);
    if (!bp->enabled) {
        return 0;
    }
    PyRef keep_frame = PyRef::borrow(f);
    CountHit(bp);
    NoteChange(data, bp);
    __tracer_add_changed_bp(data, bp);
    if (bp->cond != nullptr) {
        int value = EvaluateCondition(bp, frame);
        if (bp->dead || value == 0) {
            return 0;
        }
        if (value < 0) {
            return 1;
        }
    }
    bool retired = false;
    int answer = TakeHit(data, bp, &retired) ? 1 : 0;
    if (retired) {
        DeleteRetired(data, lineno);
    }
    return answer;
}

int __tracer_break_here(int event, tThreadData *thread_data, PyObject *frame) {
    return __tracer_break_here(&gSelf.bp_ops_data, event, thread_data, frame);
}

// ---------------------------------------------------------------------------------------
// Reports.

PyObject *__tracer_python_bp_data(tBp *bp) {
    PyObject *tuple = PyTuple_New(8);
    if (tuple == nullptr) {
        return OutOfMemory();
    }
    PyObject *items[8] = {
        mv_text_from_c(bp->user_filename), mv_int_from_long(bp->lineno), mv_int_from_long(bp->id),
        NewFlag(bp->enabled), NewFlag(bp->temporary), NewCond(bp->cond), mv_int_from_long(bp->ignore_count),
        mv_int_from_long(bp->hit_count),
    };
    PyObject *result = FillTuple(tuple, items, 8);
    return result != nullptr ? result : OutOfMemory();
}

PyObject *__tracer_get_changed_bps_lists(tBpOpsData *data) {
    tTracerStep walk;
    PyRef retired(PyList_New(0));
    PyRef changed(PyList_New(0));
    PyRef pair(PyTuple_New(2));
    if (!retired || !changed || !pair) {
        return OutOfMemory();
    }
    PyObject *retired_list = retired.get();
    PyObject *changed_list = changed.get();
    PyTuple_SET_ITEM(pair.get(), 0, retired.release());
    PyTuple_SET_ITEM(pair.get(), 1, changed.release());

    // The list is taken over: what changes while the report is made (code run by its
    // allocations, other threads meanwhile) starts the next one.
    tBp *head = data->changed_bps;
    data->changed_bps = nullptr;
    bool failed = false;
    for (tBp *bp = head; bp != nullptr && !failed; bp = bp->next_changed) {
        if (bp->dead) {
            continue;
        }
        bool was_retired = bp->deleted != 0;
        PyRef item(was_retired ? mv_int_from_long(bp->id) : __tracer_python_bp_data(bp));
        if (!item) {
            failed = true;
            break;
        }
        // The item holds the breakpoint as of now: nothing that ran since its fields were
        // read could count a change (integers and strings start no collection).
        bp->reported_seq = data->change_seq;
        if (PyList_Append(was_retired ? retired_list : changed_list, item.get()) != 0) {
            failed = true;
        }
    }
    if (failed) {
        // Back behind whatever joined the list meanwhile, in their order, for the next report.
        tBp **tail = &data->changed_bps;
        while (*tail != nullptr) {
            tail = &(*tail)->next_changed;
        }
        for (tBp *bp = head; bp != nullptr;) {
            tBp *next = bp->next_changed;
            bp->next_changed = nullptr;
            if (!bp->dead) {
                *tail = bp;
                tail = &bp->next_changed;
            }
            bp = next;
        }
        return OutOfMemory();
    }
    for (tBp *bp = head; bp != nullptr;) {
        tBp *next = bp->next_changed;
        SettleReported(data, bp);
        bp = next;
    }
    return pair.release();
}

PyObject *__tracer_get_changed_bps_lists() {
    return __tracer_get_changed_bps_lists(&gSelf.bp_ops_data);
}

// ---------------------------------------------------------------------------------------
// Module functions.

PyObject *_tracer_set_break(PyObject *self, PyObject *args) {
    do_dprintf(kLogCore, "SETTING BREAK\n");
    const char *filename;
    int line, enabled, temporary, ignore_count;
    PyObject *cond;
    if (!PyArg_ParseTuple(args, "siiiOi:tracer_set_break", &filename, &line, &enabled, &temporary, &cond,
                          &ignore_count)) {
        return nullptr;
    }
    if (!tracer_initialised()) {
        return refuse_before_init("set_break");
    }
    do_dprintf(kLogCore, "  line = %d, filename = %s\n", line, dprint_check_str(filename));
    int id = __tracer_set_break(&gSelf.bp_ops_data, filename, line, enabled, temporary, cond, ignore_count);
    if (id < 0) {
        return OutOfMemory();
    }
    return mv_int_from_long(id);
}

PyObject *_tracer_clear_breaks(PyObject *self, PyObject *args) {
    const char *filename;
    int line;
    if (!PyArg_ParseTuple(args, "si:tracer_clear_breaks", &filename, &line)) {
        return nullptr;
    }
    // Before init there are no breakpoints to edit (nor a store).
    if (!tracer_initialised()) {
        Py_RETURN_NONE;
    }
    __tracer_clear_breaks(&gSelf.bp_ops_data, filename, line);
    Py_RETURN_NONE;
}

PyObject *_tracer_enable_breaks(PyObject *self, PyObject *args) {
    const char *filename;
    int line, enabled;
    if (!PyArg_ParseTuple(args, "sii:tracer_enable_breaks", &filename, &line, &enabled)) {
        return nullptr;
    }
    if (!tracer_initialised()) {
        Py_RETURN_NONE;
    }
    __tracer_enable_breaks(&gSelf.bp_ops_data, filename, line, enabled);
    Py_RETURN_NONE;
}

PyObject *_tracer_ignore_breaks(PyObject *self, PyObject *args) {
    const char *filename;
    int line, ignore;
    if (!PyArg_ParseTuple(args, "sii:tracer_ignore_breaks", &filename, &line, &ignore)) {
        return nullptr;
    }
    if (!tracer_initialised()) {
        Py_RETURN_NONE;
    }
    __tracer_ignore_breaks(&gSelf.bp_ops_data, filename, line, ignore);
    Py_RETURN_NONE;
}

PyObject *_tracer_set_breaks_cond(PyObject *self, PyObject *args) {
    const char *filename;
    int line;
    PyObject *cond;
    if (!PyArg_ParseTuple(args, "siO:tracer_set_breaks_cond", &filename, &line, &cond)) {
        return nullptr;
    }
    if (!tracer_initialised()) {
        if (cond != Py_None && !mv_is_any_text(cond)) {
            PyErr_SetString(PyExc_TypeError, "set_breaks_cond: the condition must be None or a string");
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    if (!__tracer_set_breaks_cond(&gSelf.bp_ops_data, filename, line, cond)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *_tracer_clear_all_breaks(PyObject *self, PyObject *args) {
    __tracer_clear_all_breaks(&gSelf.bp_ops_data);
    Py_RETURN_NONE;
}

PyObject *_tracer_get_breaks(PyObject *self, PyObject *args) {
    const char *filename;
    int line;
    if (!PyArg_ParseTuple(args, "si:tracer_get_breaks", &filename, &line)) {
        return nullptr;
    }
    if (!tracer_initialised()) {
        return PyList_New(0);
    }
    return __tracer_get_breaks(&gSelf.bp_ops_data, filename, line);
}

PyObject *_tracer_get_file_breaks(PyObject *self, PyObject *args) {
    const char *filename;
    if (!PyArg_ParseTuple(args, "s:tracer_get_file_breaks", &filename)) {
        return nullptr;
    }
    return __tracer_get_file_breaks(&gSelf.bp_ops_data, filename);
}

PyObject *get_changed_bps_lists(PyObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ":get_changed_bps_lists")) {
        return nullptr;
    }
    return __tracer_get_changed_bps_lists(&gSelf.bp_ops_data);
}
