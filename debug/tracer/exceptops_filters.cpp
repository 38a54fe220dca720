// Ignored exception locations: places (a file and a line, or a file and a (line, position)
// pair of a sub-language frame) whose exceptions the user asked not to see again. They are
// filed in one table under a number made from the line or position, each number holding a
// list of filters, one per file ignored there; a location is ignored when some filter under
// its number names the same file.
#include "exceptops.h"

#include "dbgcommon.h"
#include "pyref.h"
#include "tracercore.h"

#include <cstdlib>
#include <cstring>

// The integer value of an object, -1 when it has none (the conversion's error is dropped:
// the location is then filed and found under -1).
static long int_value(PyObject *o) {
    if (o == nullptr)
        return -1;
    long v = mv_int_as_long(o);
    if (v == -1 && PyErr_Occurred())
        PyErr_Clear();
    return v;
}

int32_t _get_exc_ignore_hash_number(PyObject *lineno_or_pos) {
    if (PyTuple_Check(lineno_or_pos)) {
        Py_ssize_t size = PyTuple_GET_SIZE(lineno_or_pos);
        PyObject *line = size > 0 ? PyTuple_GET_ITEM(lineno_or_pos, 0) : nullptr;
        PyObject *pos = size > 1 ? PyTuple_GET_ITEM(lineno_or_pos, 1) : nullptr;
        // Added without overflow: the low 32 bits of the sum, whatever its size.
        return (int32_t)(uint32_t)((unsigned long)int_value(line) + (unsigned long)int_value(pos));
    }
    return (int32_t)int_value(lineno_or_pos);
}

void __tracer_init_exception_filters(CUt_HashTable *exception_filters) { CU_InitHashTable(exception_filters, 4); }

static void free_exc_filter_now(void *filter) {
    tExcFilter *exc = static_cast<tExcFilter *>(filter);
    PyObject *location = exc->lineno_or_pos;
    free(exc->module_filename);
    free(exc);
    Py_XDECREF(location);
}

// The location can be the last reference to an object with a finalizer, which can call the
// module back: the filter goes once the step that dropped it has ended.
void __tracer_free_exc_filter(tExcFilter *exc) { defer_call(free_exc_filter_now, exc); }

void __tracer_clear_exception_filters(CUt_HashTable *exception_filters) {
    tTracerStep step;
    CUt_HashSearch search;
    for (CUt_HashEntry *entry = CU_FirstHashEntry(exception_filters, &search); entry != nullptr;
         entry = CU_NextHashEntry(&search)) {
        tExcFilter *exc = (tExcFilter *)CU_GetHashValue(entry);
        CU_SetHashValue(entry, nullptr);
        while (exc != nullptr) {
            tExcFilter *next = exc->next_exc;
            __tracer_free_exc_filter(exc);
            exc = next;
        }
    }
    CU_DeleteHashTable(exception_filters);
    __tracer_init_exception_filters(exception_filters);
}

tExcFilter *__tracer_exc_filtered(CUt_HashTable *exception_filters, tFileOpsData *file_ops_data,
                                  const char *filename, PyObject *lineno_or_pos) {
    int32_t key = _get_exc_ignore_hash_number(lineno_or_pos);
    CUt_HashEntry *entry = CU_FindHashEntry(exception_filters, &key);
    if (entry == nullptr)
        return nullptr;
    for (tExcFilter *exc = (tExcFilter *)CU_GetHashValue(entry); exc != nullptr; exc = exc->next_exc) {
        if (samefile(file_ops_data, filename, exc->module_filename))
            return exc;
    }
    return nullptr;
}

tExcFilter *__tracer_add_exc_filter(CUt_HashTable *exception_filters, tFileOpsData *file_ops_data,
                                    const char *filename, PyObject *lineno_or_pos) {
    int32_t key = _get_exc_ignore_hash_number(lineno_or_pos);
    tExcFilter *existing = __tracer_exc_filtered(exception_filters, file_ops_data, filename, lineno_or_pos);
    if (existing != nullptr)
        return existing;
    tExcFilter *exc = (tExcFilter *)malloc(sizeof(tExcFilter));
    if (exc == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return nullptr;
    }
    exc->module_filename = strdup(filename);
    exc->next_exc = nullptr;
    Py_INCREF(lineno_or_pos);
    exc->lineno_or_pos = lineno_or_pos;
    if (exc->module_filename == nullptr) {
        __tracer_free_exc_filter(exc);
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return nullptr;
    }
    int is_new = 0;
    CUt_HashEntry *entry = CU_CreateHashEntry(exception_filters, &key, &is_new);
    if (entry == nullptr) {
        __tracer_free_exc_filter(exc);
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return nullptr;
    }
    exc->next_exc = (tExcFilter *)CU_GetHashValue(entry);
    CU_SetHashValue(entry, exc);
    return exc;
}

void __tracer_del_exc_filter(CUt_HashTable *exception_filters, const char *filename, PyObject *lineno_or_pos) {
    int32_t key = _get_exc_ignore_hash_number(lineno_or_pos);
    CUt_HashEntry *entry = CU_FindHashEntry(exception_filters, &key);
    if (entry == nullptr)
        return;
    // Only the name exactly as it was given: the same-file test could remove the filter of
    // another spelling the user still wants.
    tExcFilter *prev = nullptr;
    for (tExcFilter *exc = (tExcFilter *)CU_GetHashValue(entry); exc != nullptr; prev = exc, exc = exc->next_exc) {
        if (strcmp(exc->module_filename, filename) != 0)
            continue;
        if (prev != nullptr)
            prev->next_exc = exc->next_exc;
        else
            CU_SetHashValue(entry, exc->next_exc);
        if (CU_GetHashValue(entry) == nullptr)
            CU_DeleteHashEntry(entry);
        __tracer_free_exc_filter(exc);
        return;
    }
}

int __tracer_exc_filtered_hack(const char *filename, int lineno) {
    static const char kParser[] = "sre_parse.py";
    const size_t kLen = sizeof kParser - 1;
    if (kMvSreParseNoisyLine == 0 || filename == nullptr)
        return 0;
    size_t len = strlen(filename);
    if (len < kLen)
        return 0;
    return strcmp(filename + len - kLen, kParser) == 0 && lineno == kMvSreParseNoisyLine ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Module functions.

PyObject *_tracer_ignore_exception_loc(PyObject *self, PyObject *args) {
    const char *filename;
    PyObject *lineno_or_pos;
    int ignore;
    if (!PyArg_ParseTuple(args, "sOi:tracer_ignore_exception_loc", &filename, &lineno_or_pos, &ignore))
        return nullptr;
    // Before init there is no table to file a location in, nor one to remove it from.
    if (!tracer_initialised()) {
        if (ignore)
            return refuse_before_init("ignore_exception_loc");
        Py_RETURN_NONE;
    }
    if (ignore) {
        if (__tracer_add_exc_filter(&gSelf.exception_filters, gSelf.file_ops_data, filename, lineno_or_pos) ==
            nullptr)
            return nullptr;
    } else {
        __tracer_del_exc_filter(&gSelf.exception_filters, filename, lineno_or_pos);
    }
    Py_RETURN_NONE;
}

PyObject *_tracer_exception_loc_ignored(PyObject *self, PyObject *args) {
    const char *filename;
    PyObject *lineno_or_pos;
    if (!PyArg_ParseTuple(args, "sO:tracer_exception_loc_ignored", &filename, &lineno_or_pos))
        return nullptr;
    if (!tracer_initialised())
        return mv_int_from_long(0);
    tExcFilter *exc = __tracer_exc_filtered(&gSelf.exception_filters, gSelf.file_ops_data, filename, lineno_or_pos);
    return mv_int_from_long(exc != nullptr ? 1 : 0);
}

PyObject *_tracer_clear_exception_ignores(PyObject *self, PyObject *args) {
    __tracer_clear_exception_filters(&gSelf.exception_filters);
    Py_RETURN_NONE;
}
