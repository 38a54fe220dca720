// Whether a running frame will catch an exception. The interpreter has no such query, so it
// is read from the frame and its byte code: which handlers are active at the frame's
// current instruction, and which classes the except clauses at the start of each handler
// name, found by interpreting the few instructions that load them.
//
// The byte code differs between interpreters. Each byte-code family has one source file
// that implements the operations marked "family" below and compiles to nothing under the
// other interpreters: exceptops_blockstack.cpp (2.7 and 3.8 to 3.10, handlers on the
// frame's block stack) and exceptops_table.cpp (3.11 on, handlers in the code's exception
// table). The rest, common to all, is in exceptops_handlers.cpp.
#ifndef MORVANTILE_EXCEPTOPS_HANDLERS_H
#define MORVANTILE_EXCEPTOPS_HANDLERS_H

#include "pycompat.h"

#include "pyref.h"

// What the analysis needs to know of one instruction, whatever the family.
enum tPycKind {
    kPycOther,
    kPycPopTop,        // a bare except clause starts with it
    kPycDupTop,        // a clause naming classes starts with it (block-stack families)
    kPycEnterHandler,  // the first instruction of a handler whose clauses start with their
                       // first load (exception-table family)
    kPycLoadConst,     // arg: index in co_consts
    kPycLoadName,      // arg: index in co_names
    kPycLoadGlobal,    // arg: index in co_names
    kPycLoadFast,      // arg: index of the fast local
    kPycLoadFastPair,  // arg, arg2: two fast locals, loaded in that order
    kPycLoadAttr,      // arg: index in co_names
    kPycBuildTuple,
    kPycExcMatch,      // the clause's test; a kPycJumpIfFalse to the next clause follows
    kPycExcMatchJump,  // the test and the jump to the next clause in one; target set
    kPycJumpIfFalse,   // target set
    kPycForIter,
    kPycLoadMethod,    // a method's lookup by name (3.8 to 3.11; 2.7 and 3.12 on read it
                       // with kPycLoadAttr)
    kPycSubscript,     // an item or a slice read by subscript
    kPycDelegate,      // yield from and await handing on to the sub-iterator
    kPycEndDelegate,   // after a delegation to a generator that returned (3.12 on)
    kPycEndAsyncFor,   // an async for loop's handler, the loop's end
};

struct tPycOp {
    tPycKind kind;
    long arg;
    long arg2;
    long target;  // jumps: offset in bytes of the target from the start of the code
};

// A frame's byte code, held for as long as the analysis reads it.
struct tFramePyc {
    PyRef code;  // the byte string read
    const unsigned char *start;
    const unsigned char *end;  // one past the last byte
};

// family: the frame's byte code; false when it cannot be had.
bool get_frame_pyc(PyFrameObject *f, tFramePyc *pyc);

// family: decodes the instruction at *cursor (which lies before pyc.end) and moves the
// cursor past it; an argument prefix is folded into the instruction it extends.
tPycOp __get_next_pyc_op(const tFramePyc &pyc, const unsigned char **cursor);

// family: the same without the log line, for looking ahead.
tPycOp decode_pyc_op(const tFramePyc &pyc, const unsigned char **cursor);

// family: the kind of the instruction at the cursor, without moving it.
tPycKind __peek_pyc_op(const tFramePyc &pyc, const unsigned char *cursor);

// family: whether a try, finally, with or (2.7) loop block is active at the frame's current
// instruction.
bool frame_has_active_blocks(PyFrameObject *f);

// family: whether one of the frame's active handlers catches the exception, innermost
// first: a try statement's except clauses, a with statement on a manager that
// with_exit_catches reads.
bool frame_try_blocks_handle_exc(PyFrameObject *f, const tFramePyc &pyc, PyObject *exc_value,
                                 int required_match_level);

// A with statement keeps its manager's __exit__ (a method bound to the manager) on the
// frame's value stack from the moment __enter__ has returned until __exit__ is called.

// family: whether a with statement on `manager` is under way in the frame, as the block
// stack or the exception table tells at the frame's current instruction. That is sure for
// an instruction that can raise, which a frame waiting for its callee is at. From 3.11 an
// instruction that cannot raise (the NOP of a `pass`) may lie outside the statement's range,
// and from 3.10 the statement's last line event comes at the call of __exit__, outside its
// block and its range: see live_stack_holds_exit_of. Runs no Python code; from 3.11 it
// allocates (the code's bytes).
bool frame_in_with_on(PyFrameObject *f, PyObject *manager);

// Whether the frame's value stack, where the interpreter has written down its depth (from
// 3.10, for a line event of the frame), holds the manager's __exit__.
bool live_stack_holds_exit_of(PyFrameObject *f, PyObject *manager);

// The item a with statement keeps below the stack level `level` of its block (its
// __exit__), borrowed; null for a level outside the frame's stack.
PyObject *with_exit_at_level(PyFrameObject *f, long level);

// Whether `exit` is an __exit__ method bound to `manager`.
bool exit_bound_to(PyObject *exit, PyObject *manager);

// Whether the with statement whose __exit__ (the item its frame keeps on its value stack)
// is `exit` catches the exception: true only for the managers of the standard library that
// swallow the classes they name, when one of them matches the exception's type as an except
// clause naming them would. Reads them without running Python code of the program.
bool with_exit_catches(PyObject *exit, PyObject *exc_value);

#if MV_UNWIND_RETURN_MAY_PASS_NONE
// family (exception table): whether the frame's current instruction returns or yields.
bool frame_at_return_or_yield(PyFrameObject *f);
#endif

// Whether the handler starting at byte offset `handler` catches the exception.
bool __tryblock_handles_exc(PyFrameObject *f, const tFramePyc &pyc, long handler, PyObject *exc_value,
                            int required_match_level);

// Interprets one except clause's class expression from the cursor (at the clause's first
// load) and matches what it loads: true when the clause catches. On false the cursor is at
// the next clause, or at the end when the clause could not be read.
bool __process_single_except_clause(PyFrameObject *f, PyObject *exc_value, const tFramePyc &pyc,
                                    const unsigned char **cursor);

// Whether the frame waits for a for loop's next item and the exception is StopIteration
// or IndexError, which the loop takes as its end.
bool exc_stop_iter_handled(PyFrameObject *f, PyObject *exc_value, const tFramePyc &pyc);

// The protocols in which the interpreter's C code takes an exception that a method of
// Python code raises as an answer, and catches it: the end of an iteration (a builtin's, an
// unpacking's, next() with a default, a delegation), the end of an iteration by index, an
// optional attribute lookup (hasattr, getattr with a default, the interpreter's own), a
// generator's close.
enum tExcProtocol {
    kExcProtocolNone,
    kExcProtocolStopIteration,
    kExcProtocolStopAsyncIteration,
    kExcProtocolIndexError,
    kExcProtocolAttributeError,
    kExcProtocolGeneratorExit,
};

// The protocol whose answer an exception of this type is, if any.
tExcProtocol exc_protocol(PyObject *exc_value);

// Whether, for an exception of the protocol leaving the frame, the interpreter's C code
// may stand between the frame and its caller and catch it: the frame's code is the
// protocol's method (an iterator's __next__, a sequence's __getitem__, __getattr__, a
// generator), C code may have called it, and what its caller is doing may go through C code
// that catches (an attribute read lets __getattr__'s error through, a subscript
// __getitem__'s). What C code called from a frame whose handlers are ignored catches is
// ignored with them. Runs no Python code.
bool protocol_may_catch_leaving(PyFrameObject *f, tExcProtocol protocol, PyObject *ignores);

// Whether the frame hands on to a sub-iterator (yield from, await) and the exception is the
// StopIteration that ends the sub-iterator, which the delegation takes as its result.
bool exc_delegation_end_handled(PyFrameObject *f, tExcProtocol protocol, const tFramePyc &pyc);

// Whether the frame, or its code object, is a key of the ignored-handlers dictionary.
bool frame_handlers_ignored(PyObject *f, PyObject *ignores);

#endif
