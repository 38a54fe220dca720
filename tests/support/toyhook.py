"""The debug server's hook for the toy language of fixtures.toylang: what a debug server
registers with register_sub_language_hook so that stepping, breakpoints and exceptions in toy
code are handled in the toy's own terms."""
from fixtures import toylang

# The code object of Runtime.run, the language's entry: a frame running it is the marker.
RUN_CODE = getattr(toylang.Runtime.run, "__func__", toylang.Runtime.run).__code__

# Step kinds the core hands to _StopHere.
NOT_STEPPING, STEP_INTO, STEP_OVER, STEP_OUT = -1, 0, 1, 2


def is_toy_frame(frame):
    return any(frame.f_code is code for code in toylang.function_codes())


class ToyHook(object):
    """Stops as Python's own stepping would, in toy lines: the core stops a step into at
    every toy line and a step over in the frame being stepped; the hook agrees to a
    breakpoint at a toy line anywhere but in frames called from the one being stepped over,
    stops a step out at the return of the frame stepped out of, and reports exceptions
    raised in toy code where `report_exceptions` says so. A step out of the toy function that started the
    run ends in the Python code that started it. The debug server tells the hook about the
    step over it starts (`step_over_frame`); `calls` records every call of its methods."""

    def __init__(self):
        self.calls = []
        self.break_on_call = set()
        self.report_exceptions = True
        self.step_over_frame = None
        self.step_out_from = None
        self.stop_at_step_out_return = True

    def _note(self, name, *args):
        self.calls.append((name,) + args)

    def asked(self, name):
        return [call for call in self.calls if call[0] == name]

    # The methods the core calls --------------------------------------------------------
    def _GetMarkerFrames(self):
        self._note("_GetMarkerFrames")
        return [RUN_CODE]

    def _GetModulePaths(self):
        self._note("_GetModulePaths")
        return [(toylang.IMPL_PREFIX, 1)]

    def _GetSubLanguageFrames(self):
        self._note("_GetSubLanguageFrames")
        return toylang.function_codes()

    def _StopHere(self, frame, event, kind):
        self._note("_StopHere", frame.f_code.co_name, event, kind)
        if event == 0:
            return frame.f_code.co_name in self.break_on_call
        if event == -1:
            return self.report_exceptions
        if kind == STEP_OVER:
            if self.step_over_frame is None:
                return event == 1  # the break test: breakpoints stop toy lines
            return frame is self.step_over_frame
        if kind == STEP_OUT:
            return event == 2 and frame is self.step_out_from and self.stop_at_step_out_return
        return False

    def _TranslateFrame(self, frame, flag):
        self._note("_TranslateFrame", frame.f_code.co_name, flag)
        path, line = frame.f_code.co_filename, frame.f_lineno
        if flag:
            return (path, (line, toylang.column_of(path, line)))
        return (path, line)

    def _Eval(self, text, frame):
        self._note("_Eval", text)
        return eval(toylang.python_condition(text), frame.f_globals, dict(frame.f_locals))

    def _GetStepOutFrame(self, frame):
        # The toy function that called this one, else the Python code that started the
        # toy run.
        self._note("_GetStepOutFrame", frame.f_code.co_name)
        self.step_out_from = frame
        caller = frame.f_back
        while caller is not None and not is_toy_frame(caller):
            if caller.f_code is RUN_CODE:
                return caller.f_back
            caller = caller.f_back
        return caller
