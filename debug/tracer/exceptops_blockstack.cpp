// Handler analysis for the interpreters that keep a block stack in each frame (2.7, 3.8 to
// 3.10). An active try statement is a block whose handler offset leads to its first except
// clause; a clause naming classes is
//     DUP_TOP, <loads of the classes>, COMPARE_OP exception-match, POP_JUMP_IF_FALSE <next>
// (3.9 and 3.10 fuse the last two into JUMP_IF_NOT_EXC_MATCH <next>), a bare clause starts
// with POP_TOP. 3.8 on use SETUP_FINALLY blocks for try/except, try/finally and with alike;
// the handler's first instruction tells them apart.
#include "exceptops_handlers.h"

#if MV_CODE_BLOCK_STACK

#include "dprintf.h"

#include <opcode.h>

#ifdef SETUP_EXCEPT
static const int kTryBlock = SETUP_EXCEPT;
#else
static const int kTryBlock = SETUP_FINALLY;
#endif

bool get_frame_pyc(PyFrameObject *f, tFramePyc *pyc) {
    pyc->code.reset(code_bytes(frame_code(f)));
    Py_ssize_t len = 0;
    if (!mv_exact_bytes(pyc->code.get(), &pyc->start, &len)) {
        pyc->code.reset();
        pyc->start = pyc->end = nullptr;
        return false;
    }
    pyc->end = pyc->start + len;
    return true;
}

// One raw instruction: its opcode and argument (an EXTENDED_ARG prefix folded in).
static int next_raw(const tFramePyc &pyc, const unsigned char **cursor, long *arg) {
    long ext = 0;
    for (;;) {
        const unsigned char *p = *cursor;
#if MV_CODE_WORDCODE
        if (p + 2 > pyc.end) {
            *cursor = pyc.end;
            return -1;
        }
        int opcode = p[0];
        long value = (ext << 8) | p[1];
        *cursor = p + 2;
#else
        int opcode = p[0];
        long value = 0;
        *cursor = p + 1;
        if (opcode >= HAVE_ARGUMENT) {
            if (p + 3 > pyc.end) {
                *cursor = pyc.end;
                return -1;
            }
            value = (ext << 16) + (p[1] | (p[2] << 8));
            *cursor = p + 3;
        }
#endif
        if (opcode == EXTENDED_ARG && *cursor < pyc.end) {
            ext = value;
            continue;
        }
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
    case DUP_TOP:
        op.kind = kPycDupTop;
        break;
    case LOAD_CONST:
        op.kind = kPycLoadConst;
        break;
    case LOAD_NAME:
        op.kind = kPycLoadName;
        break;
    case LOAD_GLOBAL:
        op.kind = kPycLoadGlobal;
        break;
    case LOAD_FAST:
        op.kind = kPycLoadFast;
        break;
    case LOAD_ATTR:
        op.kind = kPycLoadAttr;
        break;
    case BUILD_TUPLE:
        op.kind = kPycBuildTuple;
        break;
#ifdef JUMP_IF_NOT_EXC_MATCH
    case JUMP_IF_NOT_EXC_MATCH:
        op.kind = kPycExcMatchJump;
        op.target = arg * kMvCodeJumpUnit;
        break;
#else
    case COMPARE_OP:
        if (arg == PyCmp_EXC_MATCH)
            op.kind = kPycExcMatch;
        break;
#endif
    case POP_JUMP_IF_FALSE:
        op.kind = kPycJumpIfFalse;
        op.target = arg * kMvCodeJumpUnit;
        break;
    case FOR_ITER:
        op.kind = kPycForIter;
        break;
#ifdef LOAD_METHOD
    case LOAD_METHOD:
        op.kind = kPycLoadMethod;
        break;
#endif
    case BINARY_SUBSCR:
#ifdef SLICE
    case SLICE:
    case SLICE + 1:
    case SLICE + 2:
    case SLICE + 3:
#endif
        op.kind = kPycSubscript;
        break;
#ifdef YIELD_FROM
    case YIELD_FROM:
        op.kind = kPycDelegate;
        break;
#endif
#ifdef END_ASYNC_FOR
    case END_ASYNC_FOR:
        op.kind = kPycEndAsyncFor;
        break;
#endif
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

bool frame_has_active_blocks(PyFrameObject *f) { return frame_block_count(f) != 0; }

// A with statement's block is the one SETUP_WITH sets up once __exit__ is on the stack and
// __enter__ has returned, with the stack's depth at that moment as its level: __exit__ is
// the item just below. 2.7 files it as a SETUP_WITH block, 3.8 on as a finally block; its
// handler starts by calling __exit__.
static bool is_with_block(PyFrameObject *f, const tFramePyc &pyc, int i) {
    long handler = frame_block_handler(f, i);
    int type = frame_block_type(f, i);
    if ((type != SETUP_FINALLY && type != SETUP_WITH) || handler < 0 || handler >= pyc.end - pyc.start)
        return false;
#if defined(WITH_EXCEPT_START)
    return pyc.start[handler] == WITH_EXCEPT_START;
#elif defined(WITH_CLEANUP_START)
    return pyc.start[handler] == WITH_CLEANUP_START;
#else
    return pyc.start[handler] == WITH_CLEANUP;
#endif
}

bool frame_in_with_on(PyFrameObject *f, PyObject *manager) {
    tFramePyc pyc;
    if (!get_frame_pyc(f, &pyc))
        return false;
    for (int i = frame_block_count(f) - 1; i >= 0; --i) {
        if (is_with_block(f, pyc, i) && exit_bound_to(with_exit_at_level(f, frame_block_level(f, i)), manager))
            return true;
    }
    return false;
}

bool frame_try_blocks_handle_exc(PyFrameObject *f, const tFramePyc &pyc, PyObject *exc_value,
                                 int required_match_level) {
    // The frame's thread is in its trace function: the block stack and the items below
    // each block's level stay as they are while the clauses are read.
    for (int i = frame_block_count(f) - 1; i >= 0; --i) {
        if (is_with_block(f, pyc, i)) {
            if (with_exit_catches(with_exit_at_level(f, frame_block_level(f, i)), exc_value))
                return true;
            continue;
        }
        if (frame_block_type(f, i) != kTryBlock)
            continue;
        if (__tryblock_handles_exc(f, pyc, frame_block_handler(f, i), exc_value, required_match_level))
            return true;
    }
    return false;
}

#endif
