"""The command loop that runs at a stop: breakpoints, stepping, frames, expressions, threads,
exception stopping and new imports."""
from __future__ import print_function

import linecache
import os
import sys
import textwrap
import threading

from mvdb import START_CWD, broken_pipe, canonical, count, display_name
from mvdb.terminal import Cancelled

PROMPT = "(mvdb) "
HELP_WIDTH = 100
# The module keeps counts in a C int.
MAX_COUNT = 2 ** 31 - 1
MODE_NAMES = {0: "never", 1: "always", 2: "unhandled"}
MODES = dict((name, number) for number, name in MODE_NAMES.items())


class UserError(Exception):
    """A command the user got wrong: reported, and the session goes on."""


def error_text(exc, etype=None):
    name = getattr(etype or type(exc), "__name__", str(etype))
    try:
        text = str(exc)
    except Exception:
        text = ""
    return "%s: %s" % (name, text) if text else name


def program_error():
    """What the program's code raised, for code the user had run at a prompt: anything
    but KeyboardInterrupt (which interrupts the command), SystemExit and Python 2's
    old-style classes included, since the session goes on."""
    etype, value = sys.exc_info()[:2]
    if issubclass(etype, KeyboardInterrupt):
        raise
    return UserError(error_text(value, etype))


def parse_int(text, what):
    try:
        return int(text)
    except ValueError:
        raise UserError("%s must be a number, not %r" % (what, text))


def forget_keyboard_interrupt():
    """Python 3 notes a KeyboardInterrupt that leaves code run from a string (a command
    !exec("...")) as unhandled, and at exit ends the process by SIGINT even though the
    command loop handled it. Running code from a string again clears that note."""
    exec("pass", {})


class View(object):
    """The frames of one thread, innermost first, and the selected one."""

    def __init__(self, tid, frames):
        self.tid = tid
        self.frames = frames
        self.index = 0

    @property
    def frame(self):
        return self.frames[self.index]


class CommandLoop(object):
    """Reads and runs commands at one stop until one of them lets the thread go on."""

    def __init__(self, debugger, stop):
        self.d = debugger
        self.m = debugger.m
        self.stop = stop
        self.view = View(stop.tid, debugger.user_stack(stop.frame))
        self.next_list_line = None

    def say(self, text=""):
        self.d.say(text)

    # Reading --------------------------------------------------------------------------
    def read(self):
        """The next command, or None when a command script has run out or the session's
        output has no reader any more."""
        d = self.d
        if d.output_lost:
            return None
        if d.script_commands is not None:
            if not d.script_commands:
                return None
            line = d.script_commands.pop(0)
            self.say(PROMPT + line)
            return line
        while True:
            try:
                line = d.terminal.read(PROMPT)
            except EOFError:
                self.say()
                return "quit"
            except Cancelled:
                continue
            except KeyboardInterrupt:
                self.say()
                continue
            except EnvironmentError as exc:  # the prompt, written where the output goes
                if not broken_pipe(exc):
                    raise
                d.output_lost = True
                return None
            if line.strip():
                d.last_command = line
                return line
            if d.last_command:
                return d.last_command

    def run(self):
        in_main = threading.current_thread() is self.d.main_thread
        while True:
            line = self.read()
            if line is None:
                self.say("[end of commands: the program runs on without stopping]")
                self.d.detach()
                return
            try:
                # Ctrl-C in the main thread interrupts the command (KeyboardInterrupt).
                self.d.main_command_running = in_main
                if in_main:
                    self.restart_calls(False)
                try:
                    if self.execute(line.strip()):
                        return
                finally:
                    self.d.main_command_running = False
                    if in_main:
                        self.restart_calls(True)
            except UserError as exc:
                self.say("*** %s" % exc)
            except KeyboardInterrupt:
                self.say("*** Interrupted")
                forget_keyboard_interrupt()
            except Exception as exc:  # a fault of the debugger or the module: said, not fatal
                self.say("*** The command failed: %s" % error_text(exc))

    def restart_calls(self, restart):
        if self.d.terminal is not None:
            self.d.terminal.restart_calls(restart)

    def execute(self, line):
        """Runs one command; true when the stopped thread goes on."""
        if line.startswith("!"):
            self.do_exec(line[1:].strip())
            return False
        parts = line.split(None, 1)
        name, arg = parts[0], (parts[1].strip() if len(parts) > 1 else "")
        handler = COMMANDS.get(name)
        if handler is None:
            raise UserError("Unknown command %r: type help for the list of commands" % name)
        return handler(self, arg)

    def no_argument(self, arg, name):
        if arg:
            raise UserError("%s takes no argument" % name)

    def require(self, function, what):
        if not self.d.has(function):
            raise UserError("%s not available: this build of the module has no %s()" % (what, function))

    # Breakpoints ---------------------------------------------------------------------
    def find_file(self, name):
        """The source file a breakpoint names: as given, then beside the script, then along
        the module search path; ".py" may be left out."""
        names = [name] if os.path.splitext(name)[1] else [name + ".py", name]
        if os.path.isabs(name):
            bases = [""]
        else:
            bases = [START_CWD, os.path.dirname(self.d.script)] + [p for p in sys.path if p]
        for base in bases:
            for candidate in names:
                path = os.path.join(base, candidate)
                if os.path.isfile(path):
                    return canonical(path)
        raise UserError("No source file %r" % name)

    def place(self, text):
        """(file, line) of "[FILE:]LINE"; the file defaults to the selected frame's."""
        filename, sep, line_text = text.strip().rpartition(":")
        if not line_text:
            raise UserError("Expected [FILE:]LINE, not %r" % text)
        line = parse_int(line_text.strip(), "The line")
        if sep:
            filename = self.find_file(filename.strip())
        else:
            filename = self.d.frame_file(self.view.frame)
            if filename.startswith("<"):
                raise UserError("The selected frame has no source file: give FILE:LINE")
        return filename, line

    def check_line(self, filename, line):
        lines = linecache.getlines(filename)
        if line < 1 or line > len(lines):
            raise UserError("%s has no line %d (it has %d)" % (display_name(filename), line, len(lines)))
        text = lines[line - 1].strip()
        if not text or text.startswith("#"):
            raise UserError("Line %d of %s is blank or a comment" % (line, display_name(filename)))

    def do_break(self, arg, temporary=0):
        self.require("set_break", "Breakpoints are")
        if not arg:
            return self.list_breaks()
        place_text, comma, cond = arg.partition(",")
        cond = cond.strip() if comma else None
        filename, line = self.place(place_text)
        self.check_line(filename, line)
        if cond is not None:
            if not cond:
                raise UserError("Expected a condition after the comma")
            try:
                compile(cond, "<condition>", "eval")
            except SyntaxError:
                raise UserError("Not a valid condition: %s" % cond)
        number = self.m.set_break(filename, line, 1, temporary, cond, 0)
        self.d.bp_files.add(filename)
        self.d.bp_places[number] = (filename, line)
        self.say("%s %d at %s:%d" % ("Temporary breakpoint" if temporary else "Breakpoint", number,
                                     display_name(filename), line))

    def do_tbreak(self, arg):
        if not arg:
            raise UserError("tbreak needs [FILE:]LINE")
        return self.do_break(arg, temporary=1)

    def list_breaks(self):
        breaks = self.d.all_breaks()
        if not breaks:
            self.say("No breakpoints.")
            return
        self.say("Num  Type       Disp  Enb  Where")
        for number, filename, line, enabled, temporary, cond, ignore, hits in breaks:
            self.say("%-4d %-10s %-5s %-4s %s:%d" % (number, "breakpoint", "del" if temporary else "keep",
                                                     "yes" if enabled else "no", display_name(filename), line))
            if cond is not None:
                self.say("     stop only if %s" % cond)
            if ignore > 0:
                self.say("     ignore the next %s" % count(ignore, "hit"))
            if hits:
                self.say("     hit %s" % count(hits, "time"))

    def places(self, arg):
        """The (file, line) places that breakpoint numbers or FILE:LINE arguments name,
        each with the ids of its breakpoints. The module edits breakpoints by place, so
        a number stands for every breakpoint at its line."""
        if not arg:
            raise UserError("Expected breakpoint numbers or FILE:LINE")
        breaks = self.d.all_breaks()
        found = []
        for token in arg.split():
            if ":" in token:
                filename, line = self.place(token)
            else:
                number = parse_int(token, "A breakpoint number")
                match = [b for b in breaks if b[0] == number]
                if not match:
                    raise UserError("No breakpoint number %d" % number)
                filename, line = match[0][1], match[0][2]
            ids = sorted(b[0] for b in breaks if b[1] == filename and b[2] == line)
            if not ids:
                raise UserError("No breakpoint at %s:%d" % (display_name(filename), line))
            if (filename, line, ids) not in found:
                found.append((filename, line, ids))
        return found

    def named(self, what, filename, line, ids):
        return "%s%s %s at %s:%d" % (what, "s" if len(ids) > 1 else "", ", ".join(str(i) for i in ids),
                                     display_name(filename), line)

    def do_clear(self, arg):
        self.require("set_break", "Breakpoints are")
        if not arg:
            self.m.clear_all_breaks()
            self.say("Deleted all breakpoints")
            return
        for filename, line, ids in self.places(arg):
            self.m.clear_breaks(filename, line)
            self.say("Deleted " + self.named("breakpoint", filename, line, ids))

    def do_enable(self, arg, enabled=1):
        self.require("set_break", "Breakpoints are")
        for filename, line, ids in self.places(arg):
            self.m.enable_breaks(filename, line, enabled)
            self.say(("Enabled " if enabled else "Disabled ") + self.named("breakpoint", filename, line, ids))

    def do_disable(self, arg):
        return self.do_enable(arg, enabled=0)

    def do_ignore(self, arg):
        self.require("set_break", "Breakpoints are")
        parts = arg.split()
        if len(parts) != 2:
            raise UserError("Expected a breakpoint number (or FILE:LINE) and a count")
        number = parse_int(parts[1], "The count")
        if number < 0:
            raise UserError("The count must not be negative")
        if number > MAX_COUNT:
            raise UserError("The count must be at most %d" % MAX_COUNT)
        for filename, line, ids in self.places(parts[0]):
            self.m.ignore_breaks(filename, line, number)
            named = self.named("breakpoint", filename, line, ids)
            if number:
                self.say("Will ignore the next %s of %s" % (count(number, "hit"), named))
            else:
                self.say("%s%s: stops at its next hit" % (named[0].upper(), named[1:]))

    def do_condition(self, arg):
        self.require("set_break", "Breakpoints are")
        parts = arg.split(None, 1)
        if not parts:
            raise UserError("Expected a breakpoint number (or FILE:LINE) and a condition")
        cond = parts[1].strip() if len(parts) > 1 else None
        if cond is not None:
            try:
                compile(cond, "<condition>", "eval")
            except SyntaxError:
                raise UserError("Not a valid condition: %s" % cond)
        for filename, line, ids in self.places(parts[0]):
            self.m.set_breaks_cond(filename, line, cond)
            named = self.named("breakpoint", filename, line, ids)
            if cond is None:
                self.say(named[0].upper() + named[1:] + ": no condition")
            else:
                self.say(named[0].upper() + named[1:] + ": stop only if " + cond)

    # Stepping ------------------------------------------------------------------------
    def resume(self, arg, name, function):
        self.no_argument(arg, name)
        self.d.resumed_by[self.stop.tid] = name
        function()
        return True

    def do_step(self, arg):
        return self.resume(arg, "step", self.m.step_into)

    def do_next(self, arg):
        return self.resume(arg, "next", self.m.step_over)

    def do_return(self, arg):
        return self.resume(arg, "return", self.m.step_out)

    def do_continue(self, arg):
        return self.resume(arg, "continue", self.m.continue_run)

    def do_quit(self, arg):
        self.no_argument(arg, "quit")
        self.d.quit()

    # Frames --------------------------------------------------------------------------
    def show_frame(self, frame, selected):
        self.say(("> " if selected else "  ") + self.d.location(frame))
        self.say("-> " + self.d.source_line(frame))

    def do_where(self, arg):
        self.no_argument(arg, "where")
        for index in reversed(range(len(self.view.frames))):
            self.show_frame(self.view.frames[index], index == self.view.index)

    def move(self, arg, step):
        count = parse_int(arg, "The count") if arg else 1
        if count < 1:
            raise UserError("The count must be at least 1")
        index = self.view.index + step * count
        if index < 0:
            raise UserError("Newest frame")
        if index >= len(self.view.frames):
            raise UserError("Oldest frame")
        self.view.index = index
        self.next_list_line = None
        self.show_frame(self.view.frame, True)

    def do_up(self, arg):
        self.move(arg, 1)

    def do_down(self, arg):
        self.move(arg, -1)

    def do_list(self, arg):
        frame = self.view.frame
        filename = self.d.frame_file(frame)
        if arg:
            first, comma, last = arg.partition(",")
            first = parse_int(first.strip(), "The first line")
            if first < 1:
                raise UserError("Line numbers start at 1")
            if comma:
                last = parse_int(last.strip(), "The last line")
                if last < first:
                    raise UserError("The last line (%d) comes before the first (%d)" % (last, first))
            else:
                first, last = max(1, first - 5), first + 5
        else:
            first = self.next_list_line or max(1, frame.f_lineno - 5)
            last = first + 10
        lines = linecache.getlines(filename, frame.f_globals)
        if first > len(lines):
            raise UserError("No more lines: %s has %d" % (display_name(filename), len(lines)))
        breaks = set()
        if self.d.has("get_file_breaks"):
            breaks = set(b[0] for b in self.m.get_file_breaks(filename))
        for number in range(first, min(last, len(lines)) + 1):
            self.say(("%4d %s%s %s" % (number, "B" if number in breaks else " ",
                                       "->" if number == frame.f_lineno else "  ", lines[number - 1])).rstrip())
        self.next_list_line = last + 1

    # Expressions ----------------------------------------------------------------------
    def do_print(self, arg):
        if not arg:
            raise UserError("print needs an expression")
        frame = self.view.frame
        try:
            code = compile(arg, "<mvdb>", "eval")
        except SyntaxError:
            raise UserError("Not a valid expression: %s" % arg)
        try:
            text = repr(eval(code, frame.f_globals, frame.f_locals))
        except:  # noqa: E722 (see program_error)
            raise program_error()
        self.say(text)

    def do_exec(self, statement):
        """Runs a statement in the selected frame; assignments to its locals reach the
        running function through locals_to_fast."""
        if not statement:
            raise UserError("! needs a statement")
        frame = self.view.frame
        try:
            code = compile(statement + "\n", "<mvdb>", "single")
        except SyntaxError:
            raise UserError("Not a valid statement: %s" % statement)
        local_vars = frame.f_locals  # taken once: each read copies the fast locals anew
        failure = None
        try:
            exec(code, frame.f_globals, local_vars)
        except:  # noqa: E722 (see program_error)
            failure = program_error()
        self.d.out.flush()
        self.m.locals_to_fast(frame)
        if failure is not None:
            raise failure

    # Threads -------------------------------------------------------------------------
    def do_threads(self, arg):
        self.no_argument(arg, "threads")
        d = self.d
        rows = []
        for tid in self.m.get_threads():
            number, thread = d.thread_entry(tid)
            if thread is not None and not thread.is_alive():
                continue  # its code has ended: only the threading machinery's remains
            frame = self.stop.frame if tid == self.stop.tid else d.thread_frame(tid)
            frames = d.user_stack(frame) if frame is not None else []
            where = d.location(frames[0]) if frames else "(not in the program's code)"
            main_function = self.m.get_thread_name(tid)
            if main_function is not None:
                where += "  [main function %s]" % main_function
            rows.append((number, "*" if tid == self.stop.tid else " ",
                         thread.name if thread is not None else "(unknown)", where))
        for number, mark, name, where in sorted(rows):
            self.say("%s %d %s: %s" % (mark, number, name, where))

    def do_thread(self, arg):
        d = self.d
        if not arg:
            self.say("Thread %s" % d.thread_label(self.view.tid))
            return
        number = parse_int(arg, "The thread number")
        tids = [t for t in self.m.get_threads() if d.thread_entry(t)[0] == number]
        if not tids:
            raise UserError("No thread %d: see threads" % number)
        tid = tids[0]
        frame = self.stop.frame if tid == self.stop.tid else d.thread_frame(tid)
        frames = d.user_stack(frame) if frame is not None else []
        if not frames:
            raise UserError("Thread %d is not in the program's code" % number)
        self.view = View(tid, frames)
        self.next_list_line = None
        self.say("Thread %s" % d.thread_label(tid))
        self.show_frame(self.view.frame, True)

    # Exceptions ----------------------------------------------------------------------
    def do_exceptions(self, arg):
        self.require("set_exception_mode", "Exception stopping is")
        if arg:
            if arg not in MODES:
                raise UserError("Expected never, always or unhandled, not %r" % arg)
            self.m.set_exception_mode(MODES[arg])
        mode = self.m.get_exception_mode()
        self.say("Stop on exceptions: %s" % MODE_NAMES.get(mode, str(mode)))
        if not arg:
            self.show_types("Always stop on", "get_always_stop_excepts")
            self.show_types("Never stop on", "get_never_stop_excepts")
            self.show_silenced()

    def show_types(self, title, getter):
        if self.d.has(getter):
            names = [getattr(t, "__name__", repr(t)) for t in getattr(self.m, getter)()]
            self.say("%s: %s" % (title, ", ".join(names) if names else "(none)"))

    LISTS = {
        "always": ("Always stop on", "set_always_stop_excepts", "get_always_stop_excepts"),
        "never": ("Never stop on", "set_never_stop_excepts", "get_never_stop_excepts"),
    }

    def set_types(self, arg, into, out_of):
        """Adds the types named to one list and takes them out of the other; "-" empties
        the list; then shows what changed."""
        title, setter, getter = self.LISTS[into]
        self.require(setter, "Exception type lists are")
        if arg == "-":
            getattr(self.m, setter)(())
        elif arg:
            frame = self.view.frame
            types = []
            for name in arg.split():
                try:
                    value = eval(name, frame.f_globals, frame.f_locals)
                except:  # noqa: E722 (see program_error)
                    raise program_error()
                if not (isinstance(value, type) and issubclass(value, BaseException)):
                    raise UserError("%s is not an exception class" % name)
                if value not in types:
                    types.append(value)
            current = getattr(self.m, getter)()
            getattr(self.m, setter)(tuple(current) + tuple(t for t in types if t not in current))
            other_title, other_setter, other_getter = self.LISTS[out_of]
            other = getattr(self.m, other_getter)()
            if any(t in other for t in types):
                getattr(self.m, other_setter)(tuple(t for t in other if t not in types))
                self.show_types(title, getter)
                self.show_types(other_title, other_getter)
                return
        self.show_types(title, getter)

    def do_stopon(self, arg):
        self.set_types(arg, "always", "never")

    def do_nostopon(self, arg):
        self.set_types(arg, "never", "always")

    # Silenced places ------------------------------------------------------------------
    def show_silenced(self):
        if self.d.has("ignore_exception_loc"):
            places = ["%s:%d" % (display_name(filename), line) for filename, line in self.d.silenced]
            self.say("Silenced places: %s" % (", ".join(places) if places else "(none)"))

    def file_place(self, text):
        """(file, line) of "FILE:LINE", the file found as break finds it."""
        filename, sep, line_text = text.strip().rpartition(":")
        if not sep or not filename.strip() or not line_text.strip():
            raise UserError("Expected FILE:LINE, not %r" % text)
        return self.place(text)

    def exception_place(self):
        """(file, line) where the exception of this stop was raised, as the module's filter
        sees it: the innermost frame of its traceback (without one, the stop's frame) at
        the line that frame is at. That is not the stop's frame where the exception is
        reported on its way out through a caller."""
        if self.stop.kind != "exception":
            raise UserError("Not stopped at an exception: give FILE:LINE")
        frame, tb = self.stop.frame, self.stop.arg[2]
        while tb is not None:
            frame, tb = tb.tb_frame, tb.tb_next
        filename = self.d.frame_file(frame)
        if filename.startswith("<"):
            raise UserError("The exception was raised in %s, which is no source file" % filename)
        return filename, frame.f_lineno

    def do_skipexc(self, arg):
        self.require("ignore_exception_loc", "Silencing exceptions is")
        if arg:
            filename, line = self.file_place(arg)
            self.check_line(filename, line)
        else:
            filename, line = self.exception_place()
        place = self.d.silenced_place(filename, line)
        if place is None:
            self.m.ignore_exception_loc(filename, line, 1)
            place = (filename, line)
            self.d.silenced.append(place)
        self.say("Silenced exceptions raised at %s:%d" % (display_name(place[0]), place[1]))

    def do_noskipexc(self, arg):
        self.require("ignore_exception_loc", "Silencing exceptions is")
        if not arg:
            raise UserError("noskipexc needs FILE:LINE or -")
        if arg == "-":
            self.m.clear_exception_ignores()
            del self.d.silenced[:]
            self.show_silenced()
            return
        filename, line = self.file_place(arg)
        place = self.d.silenced_place(filename, line)
        if place is None:
            raise UserError("No silenced place at %s:%d" % (display_name(filename), line))
        # Under the name it was silenced with: the module removes under no other.
        self.m.ignore_exception_loc(place[0], place[1], 0)
        self.d.silenced.remove(place)
        self.say("Exceptions raised at %s:%d may stop again" % (display_name(place[0]), place[1]))

    # Imports -------------------------------------------------------------------------
    def do_imports(self, arg):
        self.no_argument(arg, "imports")
        self.require("get_new_imports", "The list of new imports is")
        files = self.m.get_new_imports()
        if not files:
            self.say("No modules loaded since the last look.")
        for filename in files:
            self.say(display_name(filename))

    # Help ----------------------------------------------------------------------------
    def do_help(self, arg):
        entries = HELP
        if arg:
            entries = [h for h in HELP if arg in h[0].split("|")]
            if not entries:
                raise UserError("No command %r" % arg)
        width = max(len(usage) for _, usage, _ in entries)
        for names, usage, text in entries:
            aliases = names.split("|")[1:]
            text += " (also %s)" % ", ".join(aliases) if aliases else ""
            lines = textwrap.wrap(text, max(40, HELP_WIDTH - width - 2))
            self.say("%-*s  %s" % (width, usage, lines[0]))
            for line in lines[1:]:
                self.say("%s  %s" % (" " * width, line))


HELP = [
    ("break|b", "break [[FILE:]LINE [, COND]]", "set a breakpoint (stops only if COND); alone: list them"),
    ("tbreak", "tbreak [FILE:]LINE [, COND]", "set a temporary breakpoint, deleted at its first stop"),
    ("clear|cl", "clear [N|FILE:LINE ...]", "delete the breakpoints at those lines; alone: all"),
    ("enable", "enable N|FILE:LINE ...", "enable the breakpoints at those lines"),
    ("disable", "disable N|FILE:LINE ...", "disable the breakpoints at those lines"),
    ("ignore", "ignore N|FILE:LINE COUNT", "let the next COUNT hits pass"),
    ("condition", "condition N|FILE:LINE [COND]", "stop only if COND; without COND: always"),
    ("step|s", "step", "run to the next line, into calls"),
    ("next|n", "next", "run to the next line of this function"),
    ("return|r", "return", "run until this function returns"),
    ("continue|c|cont", "continue", "run until a breakpoint or an exception stops"),
    ("where|w|bt", "where", "the stack of the selected thread, newest last"),
    ("up|u", "up [COUNT]", "select an older frame"),
    ("down|d", "down [COUNT]", "select a newer frame"),
    ("list|l", "list [FIRST[, LAST]]", "source around the selected frame's line, or more"),
    ("print|p", "print EXPR", "the value of EXPR in the selected frame"),
    ("!", "!STATEMENT", "run STATEMENT in the selected frame (assignments change its locals)"),
    ("threads", "threads", "every thread and where it is; * marks the stopped one"),
    ("thread", "thread [N]", "select thread N for where, up, down, list, print and !"),
    ("exceptions", "exceptions [never|always|unhandled]",
     "which exceptions stop: never (only the types of stopon), always (every one, caught "
     "or not), unhandled (those no handler catches); alone: the setting, both lists and "
     "the silenced places"),
    ("stopon", "stopon [TYPE ...|-]",
     "stop on these types (and subclasses) even when caught, except where the function "
     "they pass through names them in an except clause; - empties the list"),
    ("nostopon", "nostopon [TYPE ...|-]",
     "never stop on these types (and subclasses), except under exceptions always; "
     "- empties the list"),
    ("skipexc", "skipexc [FILE:LINE]",
     "no exception raised at FILE:LINE stops any more, whatever its type and the setting; "
     "alone, at a stop at an exception: none raised where that one was"),
    ("noskipexc", "noskipexc FILE:LINE|-",
     "let exceptions raised at FILE:LINE stop again; - for every place"),
    ("imports", "imports", "module files loaded since the last look"),
    ("help|h", "help [COMMAND]", "this list"),
    ("quit|q", "quit", "end the program and the debugger"),
]

COMMANDS = {}
for _names, _usage, _text in HELP:
    if _names == "!":
        continue
    _primary = _names.split("|")[0]
    for _alias in _names.split("|"):
        COMMANDS[_alias] = getattr(CommandLoop, "do_" + _primary)
