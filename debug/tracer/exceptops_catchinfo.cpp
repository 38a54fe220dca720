// Catch-info records: the debug server's description of functions that deal with the
// exceptions they meet by printing them, either themselves (prints, not parent) or in their
// caller once the exception has left them (prints and parent). Exception modes 4 and 5 stop
// where such a function prints. The records are the debug server's objects; only five of
// their attributes are read, and they are kept grouped by code name.
#include "exceptops.h"

#include "conames.h"
#include "dbgcommon.h"
#include "dprintf.h"
#include "pyref.h"
#include "tracercore.h"

#include <cstring>

// The cached name in `slot`, made from `text` on first use (borrowed); null with an error.
static PyObject *sym(PyObject **slot, const char *text) {
    if (*slot == nullptr)
        *slot = mv_text_from_c(text);
    return *slot;
}

// A new reference to the object's attribute named by the cached name; null with an error.
static PyObject *get_attrib(PyObject *object, PyObject **slot, const char *text) {
    PyObject *name = sym(slot, text);
    if (name == nullptr)
        return nullptr;
    PyRef keep_name = PyRef::borrow(name);
    return PyObject_GetAttr(object, name);
}

int set_catch_info_list(tExcData *exc_data, PyObject *list) {
    clear_owned(exc_data->catch_info_dict);
    if (PyList_GET_SIZE(list) == 0)
        return 0;
    exc_data->catch_info_dict = PyDict_New();
    if (exc_data->catch_info_dict == nullptr)
        return -1;
    // Attribute reads can run the debug server's code, which may hand over another list
    // meanwhile: keep filling this dictionary and read the list afresh each time.
    PyRef dict = PyRef::borrow(exc_data->catch_info_dict);
    PyRef keep_list = PyRef::borrow(list);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyRef record = PyRef::borrow(PyList_GET_ITEM(list, i));
        PyRef co_name(get_attrib(record.get(), &exc_data->syms.co_name, "co_name"));
        if (!co_name)
            return -1;
        PyRef group = PyRef::borrow(mv_dict_get_item_with_error(dict.get(), co_name.get()));
        if (!group && PyErr_Occurred())
            return -1;
        if (!group) {
            group.reset(PyList_New(0));
            if (!group || PyDict_SetItem(dict.get(), co_name.get(), group.get()) != 0)
                return -1;
        }
        if (PyList_Append(group.get(), record.get()) != 0)
            return -1;
    }
    return 0;
}

// 1 when the record's module name value matches the frame's module, 0 when not, -1 on
// failure.
static int mod_name_matches(tExcData *exc_data, PyObject *value, PyObject *frame) {
    if (value == nullptr || !mv_is_text(value))
        return 0;
    const char *text = mv_text_as_utf8(value);
    if (text == nullptr)
        return -1;
    if (strcmp(text, "*") == 0)
        return 1;
    PyObject *key = sym(&exc_data->syms.__name__, "__name__");
    if (key == nullptr)
        return -1;
    PyObject *globals = frame_globals_borrowed((PyFrameObject *)frame);
    PyRef name = PyRef::borrow(globals != nullptr && PyDict_Check(globals) ? PyDict_GetItem(globals, key) : nullptr);
    if (!name || !mv_is_text(name.get()))
        return 0;
    const char *module = mv_text_as_utf8(name.get());
    if (module == nullptr)
        return -1;
    return strcmp(text, module) == 0 ? 1 : 0;
}

// 1 when the record's containing class matches the class that owns the frame's function, 0
// when not, -1 on failure (a missing or non-text attribute, a failed class lookup).
static int containing_class_matches(tExcData *exc_data, PyObject *record, PyObject *frame) {
    PyRef value(get_attrib(record, &exc_data->syms.containing_class, "containing_class"));
    if (!value || !mv_is_text(value.get()))
        return -1;
    const char *text = mv_text_as_utf8(value.get());
    if (text == nullptr)
        return -1;
    if (strcmp(text, "*") == 0)
        return 1;
    PyFrameObject *pyframe = (PyFrameObject *)frame;
    PyRef code = PyRef::borrow((PyObject *)frame_code(pyframe));
    PyRef globals = PyRef::borrow(frame_globals_borrowed(pyframe));
    PyRef cls(GetContainingClass(code.get(), globals.get()));
    if (!cls)
        return -1;
    if (cls.get() == Py_None)
        return 0;
    const char *name = GetPyClassName(cls.get());
    return name != nullptr && strcmp(name, text) == 0 ? 1 : 0;
}

PyObject *find_catch_info(tExcData *exc_data, PyObject *frame) {
    do_dprintf(kLogExceptions, "find_catch_info\n");
    if (exc_data->catch_info_dict == nullptr || !is_exact_frame(frame)) {
        do_dprintf(kLogExceptions, "  null dict or not frame\n");
        return nullptr;
    }
    PyRef dict = PyRef::borrow(exc_data->catch_info_dict);
    PyRef co_name = PyRef::borrow(frame_code((PyFrameObject *)frame)->co_name);
    PyRef list = PyRef::borrow(PyDict_GetItem(dict.get(), co_name.get()));
    if (!list) {
        do_dprintf(kLogExceptions, "  null info_list; looking for %s\n", dprint_check_pystr(co_name.get()));
        return nullptr;
    }
    for (Py_ssize_t i = 0; PyList_Check(list.get()) && i < PyList_GET_SIZE(list.get()); ++i) {
        PyRef record = PyRef::borrow(PyList_GET_ITEM(list.get(), i));
        PyRef mod_name(get_attrib(record.get(), &exc_data->syms.mod_name, "mod_name"));
        int matched = mod_name ? mod_name_matches(exc_data, mod_name.get(), frame) : -1;
        if (matched == 1) {
            do_dprintf(kLogExceptions, "  match1\n");
            matched = containing_class_matches(exc_data, record.get(), frame);
            if (matched == 1) {
                do_dprintf(kLogExceptions, "  match2\n");
                return record.release();
            }
        }
        if (matched < 0) {
            do_dprintf(kLogExceptions, "  failure\n");
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

// 1 or 0 by the truth of the object's attribute, -1 on failure.
static int get_boolean_attrib(PyObject *object, PyObject *name) {
    PyRef value(PyObject_GetAttr(object, name));
    if (!value)
        return -1;
    return PyObject_IsTrue(value.get());
}

static int get_prints_and_parent(tExcData *exc_data, PyObject *record, int *prints, int *parent) {
    PyRef name = PyRef::borrow(sym(&exc_data->syms.prints, "prints"));
    if (!name || (*prints = get_boolean_attrib(record, name.get())) < 0)
        return -1;
    name.reset(PyRef::borrow(sym(&exc_data->syms.parent, "parent")).release());
    if (!name || (*parent = get_boolean_attrib(record, name.get())) < 0)
        return -1;
    return 0;
}

bool frame_prints_exc(tExcData *exc_data, PyObject *frame) {
    PyRef record(find_catch_info(exc_data, frame));
    do_dprintf(kLogExceptions, "frame_prints_exc");
    if (!record) {
        do_dprintf(kLogExceptions, "catch_info == NULL\n");
        return false;
    }
    int prints = 0, parent = 0;
    if (get_prints_and_parent(exc_data, record.get(), &prints, &parent) != 0) {
        do_dprintf(kLogExceptions, "get_prints_and_parent failed\n");
        PyErr_Clear();
        return false;
    }
    do_dprintf(kLogExceptions, "prints=%i, parent=%i\n", prints, parent);
    return prints && !parent;
}

bool parent_frame_prints_exc(tExcData *exc_data, PyObject *frame) {
    PyRef record(find_catch_info(exc_data, frame));
    if (!record)
        return false;
    int prints = 0, parent = 0;
    if (get_prints_and_parent(exc_data, record.get(), &prints, &parent) != 0) {
        PyErr_Clear();
        return false;
    }
    return prints && parent;
}

PyObject *set_exc_catch_info_list(PyObject *self, PyObject *args) {
    PyObject *list;
    if (!PyArg_ParseTuple(args, "O!:set_exc_catch_info_list", &PyList_Type, &list))
        return nullptr;
    if (set_catch_info_list(&gSelf.exc_data, list) != 0)
        return nullptr;
    Py_RETURN_NONE;
}
