// Breakpoints: the store (breakpoints filed by line, the table of loaded module files with
// their synonyms, pending breakpoints), the per-line break test and the changed-breakpoint
// reports handed to every stop callback.
//
// The store has no lock of its own: every operation runs with the interpreter lock held.
// Some of them run Python code in the middle of their work (a condition, a finalizer
// started by an allocation), and that code may edit the store, from this thread or from
// another one that takes the interpreter lock meanwhile. So a breakpoint dropped while a
// step of the tracer is under way (every walk over breakpoints is one) is marked dead and
// freed when the last step ends (see pyref.h).
#ifndef MORVANTILE_BPOPS_H
#define MORVANTILE_BPOPS_H

#include "pycompat.h"

#include "conames.h"
#include "kelvarinhash.h"
#include "pyref.h"
#include "threadops.h"

#include <cstdint>

// The flag type: one byte in the Windows builds (the Windows headers' own `boolean`), 16
// bits in the POSIX build; a flag keeps that many low bits of the integer it is given.
#ifdef _WIN32
typedef unsigned char boolean;
#else
typedef unsigned short boolean;
#endif

// Longest module file name the store enters; a longer one is not entered at all.
enum { kMaxBpFileName = 32000 };

struct tBp {
    int32_t id;
    char *user_filename;    // owned; exactly as given to set_break
    char *module_filename;  // owned or null (pending); the canonical module file, fixed once set
    int32_t lineno;
    boolean enabled;
    boolean temporary;
    char *cond;  // owned or null (no condition); "" is a condition like any other
    int32_t ignore_count;
    int32_t hit_count;  // stays at INT32_MAX once there: never reported wrapped or negative
    int32_t deleted;  // 1: a fired temporary breakpoint, waiting on the changed list to be reported
    int32_t changed;  // 1 while on the changed list
    tBp *next_user;     // next (older) breakpoint of the same line
    tBp *next_changed;  // next breakpoint on the changed list

    // The condition compiled once, for conditions on hot lines: owned or null. Stale when
    // `cond_code_current` is 0 (the text was replaced since); it is then compiled again by
    // the next evaluation, which also releases the old code (never an edit: a release can
    // run Python code).
    PyObject *cond_code;
    int cond_code_current;
    // Dropped while a step of the tracer was under way: unlinked from every list, its
    // memory kept until the last step ends.
    int dead;
    // The store's change count at this breakpoint's last counted change, and at the moment
    // a report read it: a report keeps it for the next one when it changed after it was read.
    uint64_t change_seq;
    uint64_t reported_seq;
    // The code file name (the loaded-module table's text, not owned) that last matched
    // `module_filename`, and the generation it matched in: while that holds, the same
    // text matches again without comparing it.
    const char *matched_canonical;
    uint64_t matched_generation;
    // The code object (registered, its file's canonical name known) whose line last matched
    // this breakpoint, and the generation it matched in: while that holds, a test of a line
    // of that code where this is the line number's only breakpoint needs no lookup of the
    // code's file at all.
    const void *hit_code;
    uint64_t hit_generation;
};

// Line numbers that have breakpoints, as bits indexed by the number modulo their count: the
// per-event test of a line number, before the line table's lookup. A clear bit is certain
// (no breakpoint on that line number, of any file), a set one only likely.
enum { kBreakLineBits = 8192 };
typedef uint64_t tBreakLineWord;
enum { kBreakLineWords = kBreakLineBits / 64 };

struct tBpOpsData {
    CUt_HashTable userbps;  // line number (4 bytes) -> head of that line's list, newest first
    tBp *changed_bps;       // head of the changed list
    // The next id to hand out; past INT32_MAX none is left (ids are never reused), and
    // set_break fails. Wider than an id, so that it can stand there.
    int64_t next_bp_id;
    CUt_HashTable loaded_modules;  // canonical name or synonym -> owned copy of the canonical name
    tCOPathnameTable *co_pathname_table;  // not owned
    uint64_t unique_import_count;         // canonical names entered; only logged, never reset
    char resolve_bp_tmpfile[kMaxBpFileName + 1];
    PyObject *filestring;  // owned "__file__"

    // The break test's own state, what a line event reads first.
    // The line table's entry found last (null: none for that line number), valid while
    // the table holds the same entries: an entry made or deleted moves `lines_version`.
    // One event looks its line up several times. (64 bits, as the generation below: a
    // version never comes back to one kept.)
    uint64_t lines_version;
    uint64_t found_version;
    int32_t found_lineno;
    CUt_HashEntry *found_entry;
    uint64_t change_seq;  // counted changes (hits, ignore counts, retirements) so far
    int break_file_busy;  // break_file holds the canonical name of a break test in progress
    tBreakLineWord line_bits[kBreakLineWords];  // the line numbers of userbps, as above
    char break_file[kMaxBpFileName + 1];
};

// The store.
void __tracer_init_bp_ops_data(tBpOpsData *data, tCOPathnameTable *co_pathname_table);
void __tracer_clear_bp_ops_data(tBpOpsData *data, tCOPathnameTable *co_pathname_table);
void __tracer_clear_loaded_modules(tBpOpsData *data);
tBp *__tracer_create_bp(tBpOpsData *data, const char *user_filename, int lineno, int enabled, int temporary,
                        PyObject *cond, int ignore_count);
void __tracer_free_bp(tBpOpsData *data, tBp *bp);
int __tracer_add_userbp(tBpOpsData *data, tBp *bp);
void __tracer_del_userbp(tBpOpsData *data, tBp *bp);
void __tracer_add_changed_bp(tBpOpsData *data, tBp *bp);
void __tracer_remove_bp_from_changed(tBpOpsData *data, tBp *bp);
int __tracer_set_break(tBpOpsData *data, const char *filename, int line, int enabled, int temporary,
                       PyObject *cond, int ignore_count);
bool __tracer_find_bp_filename_synonyms(tBpOpsData *data, tBp *bp);
// The canonical module file name that `user_filename` denotes (owned by the table: valid
// until the table is cleared), or null.
const char *__tracer_find_module(tBpOpsData *data, const char *user_filename);
const char *add_to_loaded_modules_if_samefile(tBpOpsData *data, const char *user_filename, const char *modfile);
void __tracer_resolve_bp_filenames(tBpOpsData *data, const char *module_filename);
void __tracer_xfer_module_bps(tBpOpsData *data, PyObject *mod);
void __tracer_clear_breaks(tBpOpsData *data, const char *filename, int lineno);
void __tracer_enable_breaks(tBpOpsData *data, const char *filename, int lineno, int enabled);
void __tracer_ignore_breaks(tBpOpsData *data, const char *filename, int lineno, int ignore);
// False when `cond` is neither None nor text: the breakpoints are then left without a condition.
bool __tracer_set_breaks_cond(tBpOpsData *data, const char *filename, int lineno, PyObject *cond);
void __tracer_clear_all_breaks(tBpOpsData *data);
PyObject *__tracer_get_breaks(tBpOpsData *data, const char *filename, int lineno);
PyObject *__tracer_get_file_breaks(tBpOpsData *data, const char *filename);

// The break test: whether a breakpoint stops frame `f` at its current line; counts the
// hits, evaluates conditions in the frame, consumes ignore counts and retires temporary
// breakpoints. The pending Python error, if any, is the same afterwards. It runs inside a
// step of the tracer (an event's): the breakpoints it meets keep their memory while it runs.
int __tracer_break_here(tBpOpsData *data, int event_type, tThreadData *thread_data, PyObject *f);
// The same on the tracer record's store.
int __tracer_break_here(int event, tThreadData *thread_data, PyObject *frame);

// Lines that have breakpoints, but none of the running code's file, are remembered by
// code object and line number, so that the many events of such a line in a hot loop need
// not run the break test again. An entry holds while the generation below is unchanged:
// it moves whenever the answer could change (a breakpoint filed or dropped, a breakpoint's
// or a module's file matched, a code object registered or dropped, tracing started or a
// thread armed, where unregistered code may start to run). It moves with the program's
// code objects (each one registered or dropped), so it is 64 bits wide: 32 would come
// round within hours of a program that makes code as it runs, and an entry left from
// 2^32 changes before would hold again (a stop lost, a freed name read).
// (Not exported: the per-event path reads these directly.)
extern uint64_t gBreakShapeGeneration MV_INTERNAL;
inline void note_break_shape_change() { ++gBreakShapeGeneration; }

struct tQuietLine {
    const void *code;
    int32_t lineno;
    uint64_t generation;
};
enum { kQuietLineSlots = 256 };
extern tQuietLine gQuietLines[kQuietLineSlots] MV_INTERNAL;

inline tQuietLine &quiet_line_slot(const void *code, int32_t lineno) {
    uintptr_t h = ((uintptr_t)code >> 4) ^ ((uintptr_t)lineno * 2654435761u);
    return gQuietLines[(h ^ (h >> 8)) & (kQuietLineSlots - 1)];
}

// Whether the break test is known to find nothing for this line of this code.
inline bool quiet_line_known(const void *code, int32_t lineno) {
    const tQuietLine &slot = quiet_line_slot(code, lineno);
    return slot.code == code && slot.lineno == lineno && slot.generation == gBreakShapeGeneration;
}

// Whether a breakpoint may be filed under this line number: false is certain.
inline bool line_may_have_breakpoints(const tBpOpsData *data, int32_t lineno) {
    uint32_t bit = static_cast<uint32_t>(lineno) & (kBreakLineBits - 1);
    return (data->line_bits[bit / 64] >> (bit % 64)) & 1;
}

// What the break test learnt of a code object's file while the generation holds: the
// canonical module file it matches breakpoints by, so that the next tests of the code
// need not work it out from the file name again, and whether no breakpoint at all is of
// that file, so that none of the code's lines needs the test. Filed for registered code
// only, in an exact table of code addresses (open addressing, at most half full), emptied
// by the first filing of a new generation.
struct tCodeFile {
    const void *code;       // null: free slot
    const char *canonical;  // owned by the loaded-module table (kept while the generation holds), or null
    size_t canonical_length;
    bool file_quiet;
};
struct tCodeFiles {
    tCodeFile *slots;
    size_t capacity;  // 0 or a power of two
    size_t count;
    uint64_t generation;
};
extern tCodeFiles gCodeFiles MV_INTERNAL;

inline size_t code_file_home(const void *code, size_t mask) {
    uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(code));
    return static_cast<size_t>((x * 0x9e3779b97f4a7c15ULL) >> 40) & mask;
}

// What is known of the code's file in this generation, or null.
inline const tCodeFile *code_file_known(const void *code) {
    const tCodeFiles &table = gCodeFiles;
    if (table.generation != gBreakShapeGeneration || table.count == 0) {
        return nullptr;
    }
    size_t mask = table.capacity - 1;
    for (size_t i = code_file_home(code, mask);; i = (i + 1) & mask) {
        const tCodeFile &slot = table.slots[i];
        if (slot.code == code) {
            return &slot;
        }
        if (slot.code == nullptr) {
            return nullptr;
        }
    }
}

// Whether the break test is known to find nothing for any line of this code.
inline bool quiet_code_known(const void *code) {
    const tCodeFile *known = code_file_known(code);
    return known != nullptr && known->file_quiet;
}

// The line table's entry of this line number, or null.
inline CUt_HashEntry *find_line_entry(tBpOpsData *data, int32_t lineno) {
    if (data->found_version == data->lines_version && data->found_lineno == lineno) {
        return data->found_entry;
    }
    CUt_HashEntry *entry = CU_FindHashEntry(&data->userbps, &lineno);
    data->found_version = data->lines_version;
    data->found_lineno = lineno;
    data->found_entry = entry;
    return entry;
}

// Whether any breakpoint, of any file, is filed under this line number: the break test has
// nothing to do on other lines.
inline bool line_has_breakpoints(tBpOpsData *data, int32_t lineno) {
    return data->userbps.numEntries != 0 && find_line_entry(data, lineno) != nullptr;
}

// New reference to the changed-breakpoint pair (ids of the temporary breakpoints retired
// since the last report, 8-tuples of the other changed breakpoints), after which the
// changed list is empty; null with MemoryError "Out of memory" (the list is then kept).
PyObject *__tracer_get_changed_bps_lists(tBpOpsData *data);
// The same on the tracer record's store.
PyObject *__tracer_get_changed_bps_lists();
PyObject *__tracer_python_bp_data(tBp *bp);
void __tracer_clear_changed_bps(tBpOpsData *data);

// Module functions.
PyObject *_tracer_set_break(PyObject *self, PyObject *args);
PyObject *_tracer_clear_breaks(PyObject *self, PyObject *args);
PyObject *_tracer_enable_breaks(PyObject *self, PyObject *args);
PyObject *_tracer_ignore_breaks(PyObject *self, PyObject *args);
PyObject *_tracer_set_breaks_cond(PyObject *self, PyObject *args);
PyObject *_tracer_clear_all_breaks(PyObject *self, PyObject *args);
PyObject *_tracer_get_breaks(PyObject *self, PyObject *args);
PyObject *_tracer_get_file_breaks(PyObject *self, PyObject *args);
PyObject *get_changed_bps_lists(PyObject *self, PyObject *args);

#endif
