// Handler analysis for the interpreters without a block stack (3.11 on). The code's
// exception table maps ranges of instructions to the handler that gets an exception raised
// there; only the innermost handler is listed for each instruction. A handler that does
// not catch (a with statement's, a finally's, the clean-up after an except clause, an
// except clause whose classes do not match) raises the exception again from its own code,
// which the table maps to the next handler out; so the handlers active at an instruction
// are the chain: the handler of the instruction, then the handler of that handler's first
// instruction, and so on.
//
// An except handler is
//     PUSH_EXC_INFO, then clauses, each <loads of the classes>, CHECK_EXC_MATCH,
//     POP_JUMP_IF_FALSE <next clause>, or a bare clause starting with POP_TOP.
// The code is read as PyCode_GetCode gives it: without the forms the interpreter rewrites,
// and with the inline cache entries that follow some instructions zeroed (CACHE).
#include "exceptops_handlers.h"

#if MV_CODE_EXCEPTION_TABLE

#include "dprintf.h"

#include <opcode.h>

// More handlers than any nesting of statements gives; stops a malformed table.
static const int kMaxHandlerChain = 200;

bool get_frame_pyc(PyFrameObject *f, tFramePyc *pyc) {
    pyc->code.reset(code_bytes(frame_code(f)));
    Py_ssize_t len = 0;
    if (!mv_exact_bytes(pyc->code.get(), &pyc->start, &len)) {
        pyc->code.reset();
        pyc->start = pyc->end = nullptr;
        return false;
    }
    pyc->end = pyc->start + (len & ~(Py_ssize_t)1);
    return true;
}

static const unsigned char *skip_caches(const tFramePyc &pyc, const unsigned char *p) {
    while (p + 2 <= pyc.end && p[0] == CACHE)
        p += 2;
    return p;
}

// One raw instruction: its opcode and argument (EXTENDED_ARG prefixes folded in); the
// cursor moves past the instruction and its caches.
static int next_raw(const tFramePyc &pyc, const unsigned char **cursor, long *arg) {
    long ext = 0;
    const unsigned char *p = skip_caches(pyc, *cursor);
    for (;;) {
        if (p + 2 > pyc.end) {
            *cursor = pyc.end;
            return -1;
        }
        int opcode = p[0];
        long value = (ext << 8) | p[1];
        p = skip_caches(pyc, p + 2);
        if (opcode == EXTENDED_ARG) {
            ext = value;
            continue;
        }
        *cursor = p;
        *arg = value;
        return opcode;
    }
}

static tPycOp decode(const tFramePyc &pyc, const unsigned char **cursor, int *raw_opcode) {
    long arg = 0;
    int opcode = next_raw(pyc, cursor, &arg);
    *raw_opcode = opcode;
    tPycOp op = {kPycOther, arg, 0, 0};
    switch (opcode) {
    case POP_TOP:
        op.kind = kPycPopTop;
        break;
    case PUSH_EXC_INFO:
        op.kind = kPycEnterHandler;
        break;
    case LOAD_CONST:
        op.kind = kPycLoadConst;
        break;
    case LOAD_NAME:
        op.kind = kPycLoadName;
        break;
    case LOAD_GLOBAL:
        op.kind = kPycLoadGlobal;
        op.arg = arg >> kMvLoadGlobalNameShift;
        break;
    case LOAD_FAST:
#ifdef LOAD_FAST_CHECK
    case LOAD_FAST_CHECK:
#endif
        op.kind = kPycLoadFast;
        break;
#ifdef LOAD_FAST_LOAD_FAST
    case LOAD_FAST_LOAD_FAST:
        op.kind = kPycLoadFastPair;
        op.arg = arg >> 4;
        op.arg2 = arg & 15;
        break;
#endif
    case LOAD_ATTR:
        op.kind = kPycLoadAttr;
        op.arg = arg >> kMvLoadAttrNameShift;
        break;
    case BUILD_TUPLE:
        op.kind = kPycBuildTuple;
        break;
    case CHECK_EXC_MATCH:
        op.kind = kPycExcMatch;
        break;
#ifdef POP_JUMP_FORWARD_IF_FALSE
    case POP_JUMP_FORWARD_IF_FALSE:
#else
    case POP_JUMP_IF_FALSE:
#endif
        // Relative, forward, in code units from the instruction after the jump.
        op.kind = kPycJumpIfFalse;
        op.target = (long)(*cursor - pyc.start) + arg * 2;
        break;
    case FOR_ITER:
        op.kind = kPycForIter;
        break;
#if defined(LOAD_METHOD) && LOAD_METHOD < 256
    case LOAD_METHOD:  // 3.11; later versions look methods up with LOAD_ATTR
        op.kind = kPycLoadMethod;
        break;
#endif
    case BINARY_SUBSCR:
#ifdef BINARY_SLICE
    case BINARY_SLICE:
#endif
        op.kind = kPycSubscript;
        break;
    case SEND:
        op.kind = kPycDelegate;
        break;
#ifdef END_SEND
    case END_SEND:
        op.kind = kPycEndDelegate;
        break;
#endif
    case END_ASYNC_FOR:
        op.kind = kPycEndAsyncFor;
        break;
    default:
        break;
    }
    return op;
}

tPycOp decode_pyc_op(const tFramePyc &pyc, const unsigned char **cursor) {
    int opcode;
    return decode(pyc, cursor, &opcode);
}

tPycOp __get_next_pyc_op(const tFramePyc &pyc, const unsigned char **cursor) {
    int opcode;
    tPycOp op = decode(pyc, cursor, &opcode);
    do_dprintf(kLogExceptions, "Returning opcode of %d\n", opcode);
    return op;
}

tPycKind __peek_pyc_op(const tFramePyc &pyc, const unsigned char *cursor) {
    int opcode;
    return decode(pyc, &cursor, &opcode).kind;
}

// ---------------------------------------------------------------------------------------
// The exception table: entries of four numbers (start, length, target, depth and lasti
// flag), the first three in code units, each number written six bits a byte, most
// significant first, 0x40 marking that more bytes follow; the first byte of an entry also
// carries 0x80. Entries are sorted by start and do not overlap.

static bool read_number(const unsigned char **p, const unsigned char *end, long *value) {
    if (*p >= end)
        return false;
    unsigned char b = *(*p)++;
    long v = b & 63;
    while (b & 64) {
        if (*p >= end)
            return false;
        b = *(*p)++;
        v = (v << 6) | (b & 63);
    }
    *value = v;
    return true;
}

// The handler of the instruction at `offset` (bytes), as a byte offset, and the depth of
// the value stack it runs at; false when no handler covers the instruction.
static bool find_handler(PyCodeObject *code, long offset, long *handler, long *depth = nullptr) {
    const unsigned char *p, *end;
    Py_ssize_t len = 0;
    if (offset < 0 || !mv_exact_bytes(code_exception_table(code), &p, &len))
        return false;
    end = p + len;
    long unit = offset / 2;
    long start, length, target, depth_lasti;
    while (read_number(&p, end, &start) && read_number(&p, end, &length) && read_number(&p, end, &target) &&
           read_number(&p, end, &depth_lasti)) {
        if (start > unit)
            return false;
        if (unit < start + length) {
            *handler = target * 2;
            if (depth != nullptr)
                *depth = depth_lasti >> 1;
            return true;
        }
    }
    return false;
}

bool frame_has_active_blocks(PyFrameObject *f) {
    long handler;
    return find_handler(frame_code(f), frame_lasti_offset(f), &handler);
}

static bool is_with_handler(const tFramePyc &pyc, long handler);

bool frame_try_blocks_handle_exc(PyFrameObject *f, const tFramePyc &pyc, PyObject *exc_value,
                                 int required_match_level) {
    // Hold the code: a clause can run Python code, and the table is read from it. The
    // frame's thread is in its trace function: the items of its value stack below each
    // handler's depth stay as they are meanwhile.
    PyRef code = PyRef::borrow((PyObject *)frame_code(f));
    long at = frame_lasti_offset(f);
    long handler, depth;
    for (int i = 0; i < kMaxHandlerChain && find_handler((PyCodeObject *)code.get(), at, &handler, &depth); ++i) {
        if (is_with_handler(pyc, handler)) {
            if (with_exit_catches(with_exit_at_level(f, depth), exc_value))
                return true;
        } else if (__tryblock_handles_exc(f, pyc, handler, exc_value, required_match_level)) {
            return true;
        }
        at = handler;
    }
    return false;
}

// A with statement's handler: PUSH_EXC_INFO, then the call of __exit__. The range it covers
// (the statement's body, less what inner handlers cover, whose handlers lead on to it) runs
// with __exit__ as the last item of the stack at the handler's depth: BEFORE_WITH leaves it
// there under the value of __enter__, which the body's first instruction takes off.
static bool is_with_handler(const tFramePyc &pyc, long handler) {
    if (handler < 0 || handler >= pyc.end - pyc.start)
        return false;
    const unsigned char *cursor = pyc.start + handler;
    long arg = 0;
    return next_raw(pyc, &cursor, &arg) == PUSH_EXC_INFO && next_raw(pyc, &cursor, &arg) == WITH_EXCEPT_START;
}

bool frame_in_with_on(PyFrameObject *f, PyObject *manager) {
    tFramePyc pyc;
    if (!get_frame_pyc(f, &pyc))
        return false;
    PyCodeObject *code = frame_code(f);
    long at = frame_lasti_offset(f), handler, depth;
    for (int i = 0; i < kMaxHandlerChain && find_handler(code, at, &handler, &depth); ++i) {
        if (is_with_handler(pyc, handler) && exit_bound_to(with_exit_at_level(f, depth), manager))
            return true;
        at = handler;
    }
    return false;
}

#if MV_UNWIND_RETURN_MAY_PASS_NONE
bool frame_at_return_or_yield(PyFrameObject *f) {
    tFramePyc pyc;
    int lasti = frame_lasti_offset(f);
    if (!get_frame_pyc(f, &pyc) || lasti < 0 || lasti >= pyc.end - pyc.start)
        return false;
    switch (pyc.start[lasti]) {
    case RETURN_VALUE:
#ifdef RETURN_CONST
    case RETURN_CONST:
#endif
    case YIELD_VALUE:
        return true;
    default:
        return false;
    }
}
#endif

#endif
