// The handler analysis common to all byte-code families: the walk over a frame and its
// callers, the reading of except clauses and the for-loop rule.
#include "exceptops_handlers.h"

#include "dbgcommon.h"
#include "dprintf.h"
#include "exceptops.h"
#include "pyref.h"

#include <cstring>

static bool matches(PyObject *exc_value, PyObject *item);

bool frame_handlers_ignored(PyObject *f, PyObject *ignores) {
    if (!is_exact_frame(f) || ignores == nullptr || !PyDict_Check(ignores))
        return false;
    // Frames and code objects compare by identity: the lookups run no Python code.
    PyObject *code = (PyObject *)frame_code((PyFrameObject *)f);
    int found = PyDict_Contains(ignores, code);
    if (found == 0)
        found = PyDict_Contains(ignores, f);
    if (found < 0) {
        PyErr_Clear();
        return false;
    }
    return found == 1;
}

PyObject *with_exit_at_level(PyFrameObject *f, long level) {
    if (level < 1 || level > frame_code(f)->co_stacksize)
        return nullptr;
    return frame_stack_item(f, (int)level - 1);
}

bool exit_bound_to(PyObject *exit, PyObject *manager) {
    if (exit == nullptr)
        return false;
    // A type of C code gives a bound built-in method, a class of Python code a bound method.
    if (PyCFunction_Check(exit))
        return PyCFunction_GET_SELF(exit) == manager;
    if (PyMethod_Check(exit))
        return PyMethod_GET_SELF(exit) == manager;
    return false;
}

bool live_stack_holds_exit_of(PyFrameObject *f, PyObject *manager) {
    int depth = frame_stack_depth(f);
    if (depth <= 0 || depth > frame_code(f)->co_stacksize)
        return false;
    for (int i = 0; i < depth; ++i) {
        if (exit_bound_to(frame_stack_item(f, i), manager))
            return true;
    }
    return false;
}

PyObject *exc_catching_frame(PyObject *f, PyObject *ignored_handlers, PyObject *exc_value, int required_match_level,
                             int leaf_only) {
    // Reading a clause can run Python code (attribute reads, lookups): hold what is read.
    PyRef ignores = PyRef::borrow(ignored_handlers);
    PyRef frame = PyRef::borrow(f);
    // The walk out through the callers (the unhandled rule) also counts what the C code
    // between two frames catches as a protocol's answer, and the end of a delegation; the
    // frame's own look (the always-stop rule) reads its except clauses and for loop only.
    tExcProtocol protocol = leaf_only ? kExcProtocolNone : exc_protocol(exc_value);
    while (frame) {
        if (is_exact_frame(frame.get())) {
            PyFrameObject *pyframe = (PyFrameObject *)frame.get();
            if (!frame_handlers_ignored(frame.get(), ignores.get())) {
                tFramePyc pyc;
                if (get_frame_pyc(pyframe, &pyc) &&
                    (frame_try_blocks_handle_exc(pyframe, pyc, exc_value, required_match_level) ||
                     exc_stop_iter_handled(pyframe, exc_value, pyc) ||
                     exc_delegation_end_handled(pyframe, protocol, pyc)))
                    return frame.get();
            }
            // Where C code may catch it, the frame stands for the catch: if the C code lets
            // the exception through after all, it comes to the caller as an exception
            // event there, and is judged there (the answer found here is not taken up at
            // the caller, whose frame is not beyond this one).
            if (protocol != kExcProtocolNone && protocol_may_catch_leaving(pyframe, protocol, ignores.get()))
                return frame.get();
        }
        if (leaf_only)
            break;
        frame.reset(PyRef::borrow(frame_back(frame.get())).release());
    }
    return nullptr;
}

bool __tracer_exc_handled(PyObject *f, PyObject *ignored_handlers, PyObject *exc_value, int required_match_level,
                          int leaf_only) {
    return exc_catching_frame(f, ignored_handlers, exc_value, required_match_level, leaf_only) != nullptr;
}

tExcProtocol exc_protocol(PyObject *exc_value) {
    if (matches(exc_value, PyExc_StopIteration))
        return kExcProtocolStopIteration;
    if (matches(exc_value, PyExc_IndexError))
        return kExcProtocolIndexError;
    if (matches(exc_value, PyExc_AttributeError))
        return kExcProtocolAttributeError;
    if (matches(exc_value, PyExc_GeneratorExit))
        return kExcProtocolGeneratorExit;
    PyObject *stop_async = mv_stop_async_iteration_type();
    if (stop_async != nullptr && matches(exc_value, stop_async))
        return kExcProtocolStopAsyncIteration;
    return kExcProtocolNone;
}

static bool code_named(PyCodeObject *code, const char *name) {
    PyObject *co_name = code->co_name;
    if (co_name == nullptr || !mv_is_text_exact(co_name))
        return false;
    const char *text = mv_text_as_utf8(co_name);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    return strcmp(text, name) == 0;
}

// What C code between a frame of the code and its caller may do with an exception of the
// protocol, by what the code is.
enum tProtocolExit {
    kExitNotProtocol,         // the code is not the protocol's: judged as any exception
    kExitMayCatch,            // whatever the caller does
    kExitUnlessAttributeRead, // unless the caller reads an attribute, which lets it through
    kExitUnlessSubscript,     // unless the caller reads by subscript, which lets it through
};

static tProtocolExit protocol_exit(PyCodeObject *code, tExcProtocol protocol) {
    switch (protocol) {
    case kExcProtocolStopIteration:
        // 2.7 names an iterator's method next; code for both lines names one after the other.
        if (code_named(code, "__next__") || code_named(code, "next"))
            return kExitMayCatch;
        return kMvGeneratorEndsAtStopIteration && code_is_resumable(code) ? kExitMayCatch : kExitNotProtocol;
    case kExcProtocolStopAsyncIteration:
        return code_named(code, "__anext__") ? kExitMayCatch : kExitNotProtocol;
    case kExcProtocolIndexError:
        return code_named(code, "__getitem__") ? kExitUnlessSubscript : kExitNotProtocol;
    case kExcProtocolAttributeError:
        if (code_named(code, "__getattr__"))
            return kExitUnlessAttributeRead;
        // The interpreter's own attribute read catches it too, to ask __getattr__ where the
        // class has one.
        return code_named(code, "__getattribute__") ? kExitMayCatch : kExitNotProtocol;
    case kExcProtocolGeneratorExit:
        return code_is_resumable(code) ? kExitMayCatch : kExitNotProtocol;
    default:
        return kExitNotProtocol;
    }
}

// The kind of the instruction the frame is at, in its code `pyc` (kPycOther outside it).
static tPycKind current_op(PyFrameObject *f, const tFramePyc &pyc) {
    int lasti = frame_lasti_offset(f);
    if (lasti < 0 || lasti >= pyc.end - pyc.start)
        return kPycOther;
    return __peek_pyc_op(pyc, pyc.start + lasti);
}

// The same where the frame's code is still to be read (kPycOther when it cannot be).
static tPycKind frame_current_op(PyFrameObject *f) {
    tFramePyc pyc;
    return get_frame_pyc(f, &pyc) ? current_op(f, pyc) : kPycOther;
}

bool protocol_may_catch_leaving(PyFrameObject *f, tExcProtocol protocol, PyObject *ignores) {
    tProtocolExit exit = protocol_exit(frame_code(f), protocol);
    if (exit == kExitNotProtocol || !frame_maybe_called_from_c(f))
        return false;
    PyObject *caller = frame_back((PyObject *)f);  // borrowed: it waits for this frame
    // No Python caller (a thread's first frame, a generator closed by the collector at the
    // bottom of a thread): the C code that called the frame may catch.
    if (caller == nullptr)
        return true;
    if (frame_handlers_ignored(caller, ignores))
        return false;
    switch (exit) {
    case kExitUnlessAttributeRead: {
        tPycKind op = frame_current_op((PyFrameObject *)caller);
        return op != kPycLoadAttr && op != kPycLoadMethod;
    }
    case kExitUnlessSubscript:
        return frame_current_op((PyFrameObject *)caller) != kPycSubscript;
    default:
        return true;
    }
}

bool exc_delegation_end_handled(PyFrameObject *f, tExcProtocol protocol, const tFramePyc &pyc) {
    if (protocol != kExcProtocolStopIteration)
        return false;
    tPycKind op = current_op(f, pyc);
    return op == kPycDelegate || op == kPycEndDelegate;
}

bool __tryblock_handles_exc(PyFrameObject *f, const tFramePyc &pyc, long handler, PyObject *exc_value,
                            int required_match_level) {
    if (handler < 0 || handler >= pyc.end - pyc.start)
        return false;
    const unsigned char *cursor = pyc.start + handler;
    // Clauses start with DUP_TOP in the block-stack families; where the handler starts with
    // its own entry instruction, a clause starts with the first load of its classes.
    bool unmarked_clauses = false;
    while (cursor < pyc.end) {
        const unsigned char *at = cursor;
        tPycOp op = __get_next_pyc_op(pyc, &cursor);
        switch (op.kind) {
        case kPycEnterHandler:
            if (at != pyc.start + handler)
                return false;
            unmarked_clauses = true;
            break;
        case kPycPopTop:
            return required_match_level == 0;
        case kPycEndAsyncFor: {
            // An async for loop's handler: it takes StopAsyncIteration as the loop's end and
            // raises anything else again. It names no class: like a bare clause, it does not
            // count where a clause must name the exception's class.
            PyObject *stop_async = mv_stop_async_iteration_type();
            return at == pyc.start + handler && required_match_level == 0 && stop_async != nullptr &&
                   matches(exc_value, stop_async);
        }
        case kPycDupTop:
            if (unmarked_clauses)
                return false;
            if (__process_single_except_clause(f, exc_value, pyc, &cursor))
                return true;
            break;
        case kPycLoadConst:
        case kPycLoadName:
        case kPycLoadGlobal:
        case kPycLoadFast:
        case kPycLoadFastPair:
            if (!unmarked_clauses)
                return false;
            cursor = at;
            if (__process_single_except_clause(f, exc_value, pyc, &cursor))
                return true;
            break;
        default:
            return false;
        }
    }
    return false;
}

// Whether the instructions from the cursor are an except clause's test: loads of names,
// constants and locals, attribute reads and tuples, ending in the exception-match test and
// its jump to the next clause (forward, within the code). Checked before anything is
// evaluated, so that the code of a finally or with handler, or a clause whose classes
// come from a call or a subscript, is never run in part.
static bool clause_is_readable(const tFramePyc &pyc, const unsigned char *cursor) {
    const unsigned char *clause_start = cursor;
    bool loaded = false;
    while (cursor < pyc.end) {
        tPycOp op = decode_pyc_op(pyc, &cursor);
        switch (op.kind) {
        case kPycLoadConst:
        case kPycLoadName:
        case kPycLoadGlobal:
        case kPycLoadFast:
        case kPycLoadFastPair:
            loaded = true;
            break;
        case kPycLoadAttr:
        case kPycBuildTuple:
            if (!loaded)
                return false;
            break;
        case kPycExcMatch:
            if (!loaded || cursor >= pyc.end)
                return false;
            op = decode_pyc_op(pyc, &cursor);
            if (op.kind != kPycJumpIfFalse)
                return false;
            return pyc.start + op.target > clause_start && pyc.start + op.target <= pyc.end;
        case kPycExcMatchJump:
            return loaded && pyc.start + op.target > clause_start && pyc.start + op.target <= pyc.end;
        default:
            return false;
        }
    }
    return false;
}

static PyObject *lookup_name(PyObject *mapping, PyObject *name) {
    // A new reference, or null; a lookup that fails is not an error here.
    if (mapping == nullptr)
        return nullptr;
    PyObject *value;
    if (PyDict_Check(mapping)) {
        value = PyDict_GetItem(mapping, name);
        Py_XINCREF(value);
    } else {
        note_unfollowed_run();  // a mapping's own lookup
        value = PyObject_GetItem(mapping, name);
        if (value == nullptr)
            PyErr_Clear();
    }
    return value;
}

// Whether reading the attribute runs no Python code: one found in a module's dictionary. A
// module's type has no descriptors of Python code, and its __getattr__ is asked only for a
// name that is not there.
static bool plain_module_attribute(PyObject *base, PyObject *name) {
    if (!PyModule_CheckExact(base))
        return false;
    PyObject *dict = PyModule_GetDict(base);  // borrowed
    return dict != nullptr && PyDict_Check(dict) && PyDict_GetItem(dict, name) != nullptr;
}

static PyObject *tuple_item(PyObject *tuple, long index) {
    // Borrowed, or null when out of range.
    if (tuple == nullptr || !PyTuple_Check(tuple) || index < 0 || index >= PyTuple_GET_SIZE(tuple))
        return nullptr;
    return PyTuple_GET_ITEM(tuple, index);
}

// The object a load instruction loads (new reference), or null.
static PyObject *load(PyFrameObject *f, const tPycOp &op, long index) {
    PyCodeObject *code = frame_code(f);
    switch (op.kind) {
    case kPycLoadConst: {
        PyObject *value = tuple_item(code->co_consts, index);
        Py_XINCREF(value);
        return value;
    }
    case kPycLoadName: {
        PyRef name = PyRef::borrow(tuple_item(code->co_names, index));
        if (!name)
            return nullptr;
        PyRef locals(frame_name_locals(f));
        PyObject *value = lookup_name(locals.get(), name.get());
        if (value == nullptr) {
            PyRef globals = PyRef::borrow(frame_globals_borrowed(f));
            value = lookup_name(globals.get(), name.get());
        }
        if (value == nullptr) {
            PyRef builtins(frame_builtins(f));
            value = lookup_name(builtins.get(), name.get());
        }
        return value;
    }
    case kPycLoadGlobal: {
        PyRef name = PyRef::borrow(tuple_item(code->co_names, index));
        if (!name)
            return nullptr;
        PyRef globals = PyRef::borrow(frame_globals_borrowed(f));
        PyObject *value = lookup_name(globals.get(), name.get());
        if (value == nullptr) {
            PyRef builtins(frame_builtins(f));
            value = lookup_name(builtins.get(), name.get());
        }
        return value;
    }
    case kPycLoadFast:
    case kPycLoadFastPair:
        return frame_fast_local(f, index);
    default:
        return nullptr;
    }
}

static bool matches(PyObject *exc_value, PyObject *item) {
    if (!exception_match_runs_no_code(item))
        note_unfollowed_run();
    return PyErr_GivenExceptionMatches(exc_value, item) != 0;
}

bool __process_single_except_clause(PyFrameObject *f, PyObject *exc_value, const tFramePyc &pyc,
                                    const unsigned char **cursor) {
    if (!clause_is_readable(pyc, *cursor)) {
        *cursor = pyc.end;
        return false;
    }
    PyRef item;             // the object just loaded
    PyRef base_type_value;  // the object whose attribute the next instruction reads
    bool match = false;
    while (*cursor < pyc.end) {
        tPycOp op = __get_next_pyc_op(pyc, cursor);
        switch (op.kind) {
        case kPycLoadConst:
        case kPycLoadName:
        case kPycLoadGlobal:
        case kPycLoadFast:
            if (!match)
                item.reset(load(f, op, op.arg));
            break;
        case kPycLoadFastPair:
            if (!match) {
                PyRef first(load(f, op, op.arg));
                if (first && matches(exc_value, first.get()))
                    match = true;
            }
            if (!match)
                item.reset(load(f, op, op.arg2));
            break;
        case kPycLoadAttr:
            if (base_type_value) {
                PyRef name = PyRef::borrow(tuple_item(frame_code(f)->co_names, op.arg));
                if (name) {
                    if (!plain_module_attribute(base_type_value.get(), name.get()))
                        note_unfollowed_run();
                    item.reset(PyObject_GetAttr(base_type_value.get(), name.get()));
                    if (!item)
                        PyErr_Clear();
                }
                base_type_value.reset();
            }
            break;
        case kPycBuildTuple:
            // The classes of a tuple were matched one by one as they were loaded.
            break;
        case kPycExcMatch:
            op = __get_next_pyc_op(pyc, cursor);
            *cursor = pyc.start + op.target;
            return match;
        case kPycExcMatchJump:
            *cursor = pyc.start + op.target;
            return match;
        default:
            *cursor = pyc.end;
            return false;
        }
        if (*cursor < pyc.end && __peek_pyc_op(pyc, *cursor) == kPycLoadAttr) {
            base_type_value.reset(item.release());
        } else if (item) {
            if (matches(exc_value, item.get()))
                match = true;
            item.reset();
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// With statements. What a manager's __exit__ does with the exception is its own code's
// decision, which is not read; but a few managers of the standard library exist only to
// swallow the classes they name: contextlib's suppress, and the context that unittest's
// assertRaises and assertRaisesRegex (2.7: assertRaisesRegexp) return and use, which swallows
// the classes it expects whether or not the message matches (when it does not, the test's
// failure is raised in its place). Only exactly these classes count, as their modules in
// sys.modules hold them, with their own __exit__: a subclass or a manager of the program's
// may decide otherwise in its __exit__.

struct tCatchingManager {
    const char *texts[3];  // the module's name, the class's name, the attribute naming the classes
    PyObject *names[3];    // the same, interned once found
};

static tCatchingManager gCatchingManagers[] = {
    {{"contextlib", "suppress", "_exceptions"}, {nullptr, nullptr, nullptr}},
    {{"unittest.case", "_AssertRaisesContext", "expected"}, {nullptr, nullptr, nullptr}},
};

static bool manager_names_made(tCatchingManager *kind) {
    if (kind->names[2] != nullptr)
        return true;
    PyObject *names[3];
    for (int i = 0; i < 3; ++i)
        names[i] = mv_text_interned(kind->texts[i]);
    for (PyObject *name : names) {
        if (name == nullptr) {
            PyErr_Clear();
            for (PyObject *made : names)
                Py_XDECREF(made);
            return false;
        }
    }
    for (int i = 0; i < 3; ++i)
        kind->names[i] = names[i];
    return true;
}

// The classes the manager swallows (new reference), or null for a manager of another kind.
// Nothing here runs Python code: the lookups are of strings in dictionaries of strings, and
// the attribute is read from the instance where its class has none of that name.
static PyObject *classes_swallowed(PyObject *manager, PyObject *exit_function) {
    // sys.modules as the sys module holds it: the interpreter's own pointer to the
    // dictionary is gone late in its finalization, where asking for it is fatal.
    PyObject *modules = PySys_GetObject((char *)"modules");  // borrowed
    if (modules == nullptr || !PyDict_Check(modules))
        return nullptr;
    for (tCatchingManager &kind : gCatchingManagers) {
        if (!manager_names_made(&kind))
            return nullptr;
        PyObject *module = PyDict_GetItem(modules, kind.names[0]);  // borrowed, as below
        PyObject *globals = module != nullptr && PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
        if (globals == nullptr || !PyDict_Check(globals) ||
            PyDict_GetItem(globals, kind.names[1]) != (PyObject *)Py_TYPE(manager))
            continue;
        // The class's own __exit__, not a function that the program put in its place.
        if (!PyFunction_Check(exit_function) || PyFunction_GET_GLOBALS(exit_function) != globals ||
            _PyType_Lookup(Py_TYPE(manager), kind.names[2]) != nullptr)
            return nullptr;
        return instance_attribute(manager, kind.names[2]);
    }
    return nullptr;
}

bool with_exit_catches(PyObject *exit, PyObject *exc_value) {
    // The managers read are classes of Python code: their __exit__ is a method bound to the
    // manager.
    if (exit == nullptr || !PyMethod_Check(exit) || PyMethod_GET_SELF(exit) == nullptr)
        return false;
    PyRef classes(classes_swallowed(PyMethod_GET_SELF(exit), PyMethod_GET_FUNCTION(exit)));
    if (!classes)
        return false;
    // Matched as an except clause matches; suppress and assertRaises ask issubclass, which
    // differs only for classes whose metaclass decides subclassing itself.
    return matches(exc_value, classes.get());
}

bool exc_stop_iter_handled(PyFrameObject *f, PyObject *exc_value, const tFramePyc &pyc) {
    if (!matches(exc_value, PyExc_IndexError) && !matches(exc_value, PyExc_StopIteration))
        return false;
    return current_op(f, pyc) == kPycForIter;
}

// Entries read at most before a traceback counts as one without a last entry. Far more
// than any stack holds; an exception raised again and again in a loop can grow its
// traceback that far, and is then judged by no frame.
static const long kMaxInnerFrameWalk = 1000000;

PyObject *__find_inner_frame(PyObject *traceback) {
    if (traceback == Py_None) {
        Py_INCREF(Py_None);
        return Py_None;
    }
    // The interpreter's tracebacks end, but trace_dispatch can be handed anything with the
    // two attributes: a chain that comes back to an entry already read (found by comparing
    // with an entry kept at each power of two steps) or that goes on too long has no last
    // entry, and so no frame.
    PyRef tb = PyRef::borrow(traceback);
    PyRef mark = PyRef::borrow(traceback);
    long power = 1, since_mark = 0;
    for (long steps = 0;; ++steps) {
        PyRef next(PyObject_GetAttrString(tb.get(), "tb_next"));
        if (!next) {
            PyErr_Clear();
            break;
        }
        if (next.get() == Py_None)
            break;
        if (next.get() == mark.get() || steps >= kMaxInnerFrameWalk)
            return nullptr;
        tb.reset(next.release());
        if (++since_mark == power) {
            mark.reset(PyRef::borrow(tb.get()).release());
            power *= 2;
            since_mark = 0;
        }
    }
    PyObject *frame = PyObject_GetAttrString(tb.get(), "tb_frame");
    if (frame == nullptr)
        PyErr_Clear();
    return frame;
}
