// Helpers shared by every part of the core: calling Python callables, walking frames,
// strings, and finding functions of the running interpreter.
#ifndef MORVANTILE_DBGCOMMON_H
#define MORVANTILE_DBGCOMMON_H

#include "pycompat.h"

// Call a callable with one, two or three arguments (none may be null). New reference to the
// result, or null with the callee's (or the tuple's) error set.
PyObject *do_one_arg_call(PyObject *callable, PyObject *a1);
PyObject *do_two_arg_call(PyObject *callable, PyObject *a1, PyObject *a2);
PyObject *do_three_arg_call(PyObject *callable, PyObject *a1, PyObject *a2, PyObject *a3);

// The caller of a frame object (borrowed), or null at the outermost frame and for any object
// that is not exactly a frame.
PyObject *frame_back(PyObject *frame);

inline bool is_exact_frame(PyObject *obj) { return Py_TYPE(obj) == &PyFrame_Type; }

// Number of frames of a thread (null: the calling thread).
int get_stack_depth(PyThreadState *tstate);

// New reference to a callable attribute of a module, or null.
PyObject *get_module_fct(const char *module_name, const char *fct_name);

// The text of a Python string as a C string owned by the object (UTF-8 in Python 3 builds),
// or null.
const char *_pystring_to_c_string(PyObject *str);
// A heap copy of that text (free it with free), or null.
char *_pystring_to_c_string_copy(PyObject *str);

// An exported function of the running interpreter, or null.
void *lookup_python_function(const char *name);

#endif
