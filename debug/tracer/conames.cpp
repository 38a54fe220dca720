// The code-object path table, the choice of a module's file name, and the search for the
// class that defines a function's code.

#include "conames.h"

#include "bpops.h"

#include "dbgcommon.h"
#include "dprintf.h"
#include "pyref.h"
#include "tracercore.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

const char get_frame_file_doc[] = "Returns the filename associated with the given frame";

namespace {

// Every this many counted calls, entries whose code object only the table holds are dropped,
// at most this many a pass.
const int32_t kCollectInterval = kCOCollectInterval;
const int kCollectBatch = 100;
// Registration walks classes this deep at most; this also ends walks around class cycles.
const int kMaxWalkDepth = 10;

const char kPseudoString[] = "<string>";
const char kTooLong[] = "<filename too long>";

inline bool IsExactFunction(PyObject *o) { return Py_TYPE(o) == &PyFunction_Type; }
inline bool IsExactMethod(PyObject *o) { return Py_TYPE(o) == &PyMethod_Type; }
inline bool IsExactCode(PyObject *o) { return Py_TYPE(o) == &PyCode_Type; }

// The text of an object that is exactly a string, else null (a failed conversion too).
const char *ExactStringText(PyObject *o) {
    if (o == nullptr || !mv_is_text_exact(o)) {
        return nullptr;
    }
    const char *s = _pystring_to_c_string(o);
    if (s == nullptr) {
        PyErr_Clear();
    }
    return s;
}

// The table's name for a code object, read from its entry tuple.
inline const char *EntryText(PyObject *entry) {
    PyObject *name = PyTuple_GET_ITEM(entry, 0);
    return PyBytes_Check(name) ? PyBytes_AS_STRING(name) : nullptr;
}

// Names are compared as the platform's file system compares them.
inline bool LeadingCharsEqual(const char *a, const char *b, size_t n) {
#ifdef _WIN32
    return _strnicmp(a, b, n) == 0;
#else
    return strncmp(a, b, n) == 0;
#endif
}

inline bool IsCOrO(char c) { return c == 'c' || c == 'C' || c == 'o' || c == 'O'; }

// ---------------------------------------------------------------------------------------
// The address index. Linear probing, at most half full (tombstones counted), so probes
// stay short; it grows only when code is registered.

// Objects are aligned, so no code object lives at this address.
void *const kTombstone = reinterpret_cast<void *>(static_cast<uintptr_t>(1));

inline size_t HomeSlot(const void *key, size_t mask) {
    // The same slot as co_index_find starts from.
    uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x) & mask;
}

inline PyObject **IndexFind(tCodeIndex *index, const void *key) {
    return co_index_find(index, key);
}

// Places a key known to be absent; the arrays have a free slot.
void IndexPlace(tCodeIndex *index, void *key, PyObject *entry) {
    size_t mask = index->capacity - 1;
    size_t i = HomeSlot(key, mask);
    while (index->keys[i] != nullptr && index->keys[i] != kTombstone) {
        i = (i + 1) & mask;
    }
    if (index->keys[i] == nullptr) {
        index->filled++;
    }
    index->keys[i] = key;
    index->entries[i] = entry;
}

// Adds a key known to be absent. -1 when memory runs out (the index is unchanged).
int IndexAdd(tCodeIndex *index, void *key, PyObject *entry) {
    if ((index->filled + 1) * 2 > index->capacity) {
        size_t live = 0;
        for (size_t i = 0; i < index->capacity; i++) {
            live += index->keys[i] != nullptr && index->keys[i] != kTombstone;
        }
        size_t capacity = 16;
        while ((live + 1) * 4 > capacity) {
            capacity *= 2;
        }
        void **keys = static_cast<void **>(calloc(capacity, sizeof(void *)));
        PyObject **entries = static_cast<PyObject **>(calloc(capacity, sizeof(PyObject *)));
        if (keys == nullptr || entries == nullptr) {
            free(keys);
            free(entries);
            return -1;
        }
        tCodeIndex grown = {keys, entries, capacity, 0};
        for (size_t i = 0; i < index->capacity; i++) {
            if (index->keys[i] != nullptr && index->keys[i] != kTombstone) {
                IndexPlace(&grown, index->keys[i], index->entries[i]);
            }
        }
        free_later(index->keys);
        free_later(index->entries);
        *index = grown;
    }
    IndexPlace(index, key, entry);
    return 0;
}

void IndexRemove(tCodeIndex *index, const void *key) {
    PyObject **slot = IndexFind(index, key);
    if (slot != nullptr) {
        index->keys[slot - index->entries] = kTombstone;
        *slot = nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// Collection.

// Drops the entry of `co` from the dictionary and the index and gives back the table's
// reference to the code object, in that order. The code object's release can run Python
// code (finalizers, weak reference callbacks), which may call the module back: it is
// released as every release of a step is, once the step has ended, so that the rest of
// the batch works on the table it started on. `key` is the entry's key, held by the
// caller. False when the deletion failed: the entry then stays, with its reference.
bool DropEntry(tCOPathnameTable *table, PyObject *key, PyObject *co) {
    if (PyDict_DelItem(table->filename_for_co, key) != 0) {
        do_dprintf(kLogFilenames, "COLLECT: could not delete entry for code %p\n", (void *)co);
        PyErr_Clear();
        return false;
    }
    IndexRemove(&table->entry_index, co);
    note_break_shape_change();
    // An answer kept for the code's address must not outlive it: the address can be
    // taken by new code as soon as this one goes.
    __tracer_sub_language_forget_code(co);
    release_later(co);
    return true;
}

// Counts a call and, every kCollectInterval calls, drops the entries whose code object
// nothing else refers to. Works in fixed batches: nothing is allocated.
void CollectGarbage(tCOPathnameTable *table) {
    if (++table->collect_count < kCollectInterval) {
        return;
    }
    table->collect_count = 0;
    for (;;) {
        PyObject *dict = table->filename_for_co;
        if (dict == nullptr) {
            return;
        }
        PyObject *keys[kCollectBatch];
        PyObject *codes[kCollectBatch];
        int taken = 0;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // Nothing in this scan can run Python code, so the borrowed keys stay valid.
        while (taken < kCollectBatch && PyDict_Next(dict, &pos, &key, &value)) {
            PyObject *co = static_cast<PyObject *>(PyLong_AsVoidPtr(key));
            if (co == nullptr) {
                PyErr_Clear();  // not a key the table made; left alone
                continue;
            }
            if (Py_REFCNT(co) == 1) {
                Py_INCREF(key);
                keys[taken] = key;
                codes[taken] = co;
                taken++;
            }
        }
        bool allDropped = true;
        for (int i = 0; i < taken; i++) {
            allDropped = DropEntry(table, keys[i], codes[i]) && allDropped;
            release_later(keys[i]);
        }
        do_dprintf(kLogFilenames, "COLLECT: dropped a batch of %d\n", taken);
        // A full batch may have left more behind; a failed deletion would be taken again
        // and again, so it ends the collection.
        if (taken < kCollectBatch || !allDropped) {
            return;
        }
    }
}

}  // namespace

void InitCOPathnameTable(tCOPathnameTable *table, tFileOpsData *file_ops_data) {
    table->filename_for_co = nullptr;
    table->collect_count = 0;
    table->file_ops_data = file_ops_data;
    table->codefile[0] = '\0';
    table->filestring = mv_text_from_c("__file__");
    if (table->filestring == nullptr) {
        // Without the key, module globals are not read: code keeps its own file names.
        PyErr_Clear();
    }
    // The index of an earlier init holds no references; only its memory goes.
    free_later(table->entry_index.keys);
    free_later(table->entry_index.entries);
    table->entry_index = tCodeIndex();
}

PyObject *CreateEntry(const char *c_pathname, PyObject *containing_class) {
    PyRef name(PyBytes_FromString(c_pathname));
    if (!name) {
        return nullptr;
    }
    return PyTuple_Pack(2, name.get(), containing_class);
}

const char *LookupCOPathname(tCOPathnameTable *table, PyObject *co) {
    CollectGarbage(table);
    if (co == nullptr) {
        return nullptr;
    }
    PyObject **slot = IndexFind(&table->entry_index, co);
    return slot != nullptr ? EntryText(*slot) : nullptr;
}

MV_HOT void CountCOPathnameLookup(tCOPathnameTable *table) {
    CollectGarbage(table);
}

int RegisterCOPathname(tCOPathnameTable *table, PyObject *co, const char *pathname, PyObject *containing_class,
                       int force) {
    (void)containing_class;
    CollectGarbage(table);
    if (co == nullptr) {
        return -1;
    }
    PyObject **slot = IndexFind(&table->entry_index, co);
    if (slot != nullptr && !force) {
        return EntryText(*slot) != nullptr ? 0 : -1;
    }

    // Everything that allocates comes first: an allocation can start a garbage collection,
    // whose finalizers can run any Python code, init included, which empties this table.
    // The text is copied into the entry before that (`pathname` may be borrowed from an
    // entry of this very table), and the table is read only after it.
    PyRef key(PyLong_FromVoidPtr(co));
    PyRef entry(key ? CreateEntry(pathname, Py_None) : nullptr);
    if (!entry) {
        PyErr_Clear();
        return -1;
    }
    if (table->filename_for_co == nullptr) {
        PyObject *made = PyDict_New();
        if (made == nullptr) {
            PyErr_Clear();
            return -1;
        }
        // Code run by a collection started here may have made one meanwhile.
        if (table->filename_for_co == nullptr) {
            table->filename_for_co = made;
        } else {
            release_later(made);
        }
    }
    // Nothing below runs Python code: the dictionary's keys are integers, the entry it
    // replaces holds a bytes object and None.
    PyObject *dict = table->filename_for_co;
    bool isNew = IndexFind(&table->entry_index, co) == nullptr;
    if (isNew && IndexAdd(&table->entry_index, co, entry.get()) != 0) {
        return -1;
    }
    // Replacing releases the old entry tuple, which runs no Python code: its items are a
    // bytes object and None.
    if (PyDict_SetItem(dict, key.get(), entry.get()) != 0) {
        PyErr_Clear();
        if (isNew) {
            IndexRemove(&table->entry_index, co);
        }
        return -1;
    }
    note_break_shape_change();
    if (isNew) {
        Py_INCREF(co);
    } else {
        *IndexFind(&table->entry_index, co) = entry.get();
    }
    const char *name = EntryText(entry.get());
    do_dprintf(kLogFilenames, "REGISTER CODE %p AS %s\n", (void *)co, dprint_check_str(name));

    PyRef consts = PyRef::borrow(reinterpret_cast<PyCodeObject *>(co)->co_consts);
    if (consts && PyTuple_Check(consts.get())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); i++) {
            PyObject *item = PyTuple_GET_ITEM(consts.get(), i);
            if (IsExactCode(item) && RegisterCOPathname(table, item, name, containing_class, force) != 0) {
                return -1;
            }
        }
    }
    return 0;
}

int RegisterMatchingFunction(tRegisterMatching *ctx, PyObject *obj, int depth) {
    if (!IsExactFunction(obj)) {
        do_dprintf(kLogFilenames, "REGISTER MATCHING: not a function\n");
        return -1;
    }
    if (depth >= kMaxWalkDepth) {
        return 0;
    }
    PyRef code = PyRef::borrow(PyFunction_GET_CODE(obj));
    if (code && IsExactCode(code.get()) && PyFunction_GET_GLOBALS(obj) == ctx->globals) {
        return RegisterCOPathname(ctx->table, code.get(), ctx->pathname, Py_None, ctx->force);
    }
    return 0;
}

int RegisterMatchingDictValues(tRegisterMatching *ctx, PyObject *obj, int depth) {
    if (depth >= kMaxWalkDepth) {
        return 0;
    }
    // A snapshot, held for the walk: registration can run Python code (a collection
    // releases code objects), which could change the dictionary under an iteration.
    PyRef values(PyDict_Values(obj));
    if (!values) {
        PyErr_Clear();
        return 0;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
        PyObject *value = PyList_GET_ITEM(values.get(), i);
        int result = 0;
        if (IsExactFunction(value)) {
            result = RegisterMatchingFunction(ctx, value, depth + 1);
        } else if (IsExactMethod(value)) {
            result = RegisterMatchingFunction(ctx, PyMethod_GET_FUNCTION(value), depth + 1);
        } else if (PyType_Check(value)) {
            PyObject *typeDict = reinterpret_cast<PyTypeObject *>(value)->tp_dict;
            if (typeDict != nullptr) {
                result = RegisterMatchingDictValues(ctx, typeDict, depth + 1);
            }
        } else if (mv_is_classic_class(value)) {
            result = RegisterMatchingDictValues(ctx, mv_classic_class_dict(value), depth + 1);
        }
        if (result != 0) {
            do_dprintf(kLogFilenames, "REGISTER MATCHING: failed at depth %d\n", depth + 1);
        }
    }
    return 0;
}

int RegisterMatchingCodeValues(tCOPathnameTable *table, const char *pathname, PyObject *globals, int force) {
    if (globals != nullptr && PyDict_Check(globals)) {
        tRegisterMatching ctx = {table, pathname, globals, force};
        RegisterMatchingDictValues(&ctx, globals, 0);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// The name choice.

int is_dir_sep(char c) {
    return c == '/' || c == '\\';
}

const char *find_basename(const char *s) {
    const char *base = s;
    for (const char *p = s; *p != '\0'; p++) {
        if (is_dir_sep(*p)) {
            base = p + 1;
        }
    }
    return base;
}

int py_names_equiv(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    size_t la = strlen(a);
    size_t lb = strlen(b);
    size_t m = la < lb ? la : lb;
    if (m < 3) {
        return 0;
    }
    if ((la > lb ? la - lb : lb - la) > 1) {
        return 0;
    }
    if (!LeadingCharsEqual(a, b, m)) {
        return 0;
    }
    if (la == lb) {
        return 1;
    }
    const char *longer = la > lb ? a : b;
    return IsCOrO(longer[m]) ? 1 : 0;
}

// The module's file name `g` replaces the code's own `c` when `c` cannot be read any more,
// or when `g` is a compiled module whose source beside it is the very file `c` was (same
// name, size and time): the code was compiled elsewhere and the module moved.
int use_globals_name(const char *g, const char *c) {
    if (g == nullptr) {
        return 0;
    }
    if (c == nullptr) {
        return 1;
    }
    if (py_names_equiv(g, c)) {
        return 0;
    }
    if (access(c, R_OK) != 0) {
        return 1;
    }
    size_t gl = strlen(g);
    if (gl >= kMaxCodeFileName || gl == 0 || !IsCOrO(g[gl - 1])) {
        return 0;
    }
    if (!py_names_equiv(find_basename(g), find_basename(c))) {
        return 0;
    }
    char *source = static_cast<char *>(malloc(gl + 1));
    if (source == nullptr) {
        return 0;
    }
    memcpy(source, g, gl + 1);
    prune_py_c_or_o(source);
    struct stat sourceStat, codeStat;
    int same = stat(source, &sourceStat) == 0 && stat(c, &codeStat) == 0 &&
               sourceStat.st_size == codeStat.st_size && sourceStat.st_mtime == codeStat.st_mtime;
    free(source);
    return same ? 1 : 0;
}

const char *find_codefile(tCOPathnameTable *table, PyObject *globals, PyObject *co_filename) {
    const char *g = nullptr;
    if (globals != nullptr && PyDict_Check(globals) && table->filestring != nullptr) {
        g = ExactStringText(PyDict_GetItem(globals, table->filestring));
    }
    const char *c = ExactStringText(co_filename);
    if (c != nullptr && strcmp(c, kPseudoString) == 0) {
        return c;
    }
    if (use_globals_name(g, c)) {
        return g;
    }
    return c != nullptr ? c : kPseudoString;
}

const char *__tracer_get_relative_path(tCOPathnameTable *table, PyObject *globals, PyObject *co_filename) {
    const char *choice = find_codefile(table, globals, co_filename);
    size_t len = strlen(choice);
    if (len > kMaxCodeFileName) {
        choice = kTooLong;
        len = sizeof kTooLong - 1;
    }
    memcpy(table->codefile, choice, len + 1);
    prune_py_c_or_o(table->codefile);
    return table->codefile;
}

const char *__tracer_get_full_path(tCOPathnameTable *table, PyObject *f) {
    if (f == nullptr || Py_TYPE(f) != &PyFrame_Type) {
        return "<cframe>";
    }
    PyFrameObject *frame = reinterpret_cast<PyFrameObject *>(f);
    PyCodeObject *code = frame_code(frame);
    const char *registered = LookupCOPathname(table, reinterpret_cast<PyObject *>(code));
    if (registered != nullptr) {
        return registered;
    }
    const char *rel = __tracer_get_relative_path(table, frame_globals_borrowed(frame), code->co_filename);
    const char *full = get_absname(table->file_ops_data, rel);
    return full != nullptr ? full : rel;
}

const char *__resolve_module_full_path(tCOPathnameTable *table, PyObject *globals, PyObject *co_filename,
                                       PyObject *co) {
    const char *rel = __tracer_get_relative_path(table, globals, co_filename);
    size_t len = strlen(rel);
    if (len > 0 && rel[0] == '<' && rel[len - 1] == '>') {
        return nullptr;
    }
    const char *full = get_absname(table->file_ops_data, rel);
    if (full == nullptr) {
        do_dprintf(kLogFilenames, "RESOLVE: no absolute name for %s\n", dprint_check_str(rel));
        return nullptr;
    }
    if (co != nullptr) {
        RegisterCOPathname(table, co, full, Py_None, 1);
    } else {
        RegisterMatchingCodeValues(table, full, globals, 0);
    }
    return full;
}

// ---------------------------------------------------------------------------------------
// The class that defines a code object.

namespace {

// The own dictionary of a class (a type's, or a classic class's), borrowed; null otherwise.
PyObject *ClassDict(PyObject *class_obj) {
    if (PyType_Check(class_obj)) {
        return reinterpret_cast<PyTypeObject *>(class_obj)->tp_dict;
    }
    if (mv_is_classic_class(class_obj)) {
        return mv_classic_class_dict(class_obj);
    }
    return nullptr;
}

PyObject *NewNone() {
    Py_INCREF(Py_None);
    return Py_None;
}

}  // namespace

PyObject *FindInSingleClass(PyObject *class_obj, PyObject *co, int depth) {
    (void)depth;
    PyObject *dict = ClassDict(class_obj);
    if (dict != nullptr && PyDict_Check(dict)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            if (IsExactFunction(value) && PyFunction_GET_CODE(value) == co) {
                Py_INCREF(class_obj);
                return class_obj;
            }
        }
    }
    return NewNone();
}

PyObject *ScanForContainingClass(PyObject *dict, PyObject *co, int depth) {
    if (dict != nullptr && PyDict_Check(dict)) {
        // Only type checks and dictionary reads happen here: no Python code runs, so the
        // borrowed items stay valid.
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            if (!PyType_Check(value) && !mv_is_classic_class(value)) {
                continue;
            }
            PyObject *found = FindInSingleClass(value, co, depth + 1);
            if (found == nullptr || found != Py_None) {
                return found;
            }
            Py_DECREF(found);
        }
    }
    return NewNone();
}

PyObject *GetContainingClass(PyObject *co, PyObject *module_globals) {
    return ScanForContainingClass(module_globals, co, 0);
}

const char *GetPyClassName(PyObject *class_obj) {
    if (class_obj == nullptr) {
        return nullptr;
    }
    if (PyType_Check(class_obj)) {
        return reinterpret_cast<PyTypeObject *>(class_obj)->tp_name;
    }
    if (mv_is_classic_class(class_obj)) {
        PyObject *name = mv_classic_class_name(class_obj);
        return name != nullptr && mv_is_text(name) ? mv_text_as_utf8(name) : nullptr;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Module function.

PyObject *get_frame_file(PyObject *self, PyObject *args) {
    (void)self;
    PyObject *frame;
    if (!PyArg_ParseTuple(args, "O!:get_frame_file", &PyFrame_Type, &frame)) {
        return nullptr;
    }
    return mv_text_from_c(__tracer_get_full_path(&gSelf.co_pathname_table, frame));
}
