"""WaitForInput and CopyIntoBuffer as the debug server calls them.

On POSIX no count of a stream's buffered input can be had, so WaitForInput answers -1 (it
cannot wait) for every first argument, and never asks the socket list for descriptors.
"""
import array
import os
import sys
import tempfile
import unittest

from support import tracer

PY3 = sys.version_info[0] >= 3


def open_descriptors():
    return len(os.listdir('/proc/self/fd'))


class Socketish(object):
    """Stands in for a debugger socket and counts the requests for its descriptor."""

    def __init__(self, fd):
        self.fd = fd
        self.asked = 0

    def fileno(self):
        self.asked += 1
        return self.fd


class RaisingFileno(object):
    def fileno(self):
        raise KeyError('no descriptor here')


class ListSubclass(list):
    pass


@unittest.skipUnless(os.name == 'posix', 'the POSIX build cannot wait')
class WaitForInputTest(unittest.TestCase):

    def setUp(self):
        self.read_fd, self.write_fd = os.pipe()
        os.write(self.write_fd, b'typed')  # input is there: still no wait on POSIX
        self.addCleanup(os.close, self.write_fd)
        self.pipe_file = os.fdopen(self.read_fd, 'rb')
        self.addCleanup(self.pipe_file.close)

    def test_cannot_wait_whatever_the_stream(self):
        closed = tempfile.TemporaryFile()
        closed.close()
        streams = [
            ('file object', self.pipe_file),
            ('descriptor', self.read_fd),
            ('object with fileno', Socketish(self.read_fd)),
            ('standard input', sys.stdin),
            ('closed file', closed),
            ('fileno raises', RaisingFileno()),
            ('no fileno', object()),
            ('None', None),
            ('negative descriptor', -1),
        ]
        for name, stream in streams:
            sockets = [Socketish(self.write_fd), RaisingFileno(), object(), 42]
            for socket_list in (sockets, ListSubclass(sockets), []):
                self.assertEqual(-1, tracer.WaitForInput(stream, socket_list), name)
            self.assertEqual(0, sockets[0].asked, name)

    def test_socket_list_must_be_a_list(self):
        for bad in ((), None, {}, 'abc', set()):
            self.assertRaises(TypeError, tracer.WaitForInput, self.pipe_file, bad)
        self.assertRaises(TypeError, tracer.WaitForInput, self.pipe_file)
        self.assertRaises(TypeError, tracer.WaitForInput, self.pipe_file, [], [])

    def test_debuggee_stream_left_as_it_was(self):
        # The stream made on the debuggee's descriptor (Python 3 builds) is released after
        # each call without closing that descriptor, reading from it or moving its offset.
        with tempfile.TemporaryFile() as regular:
            regular.write(b'0123456789')
            regular.flush()
            os.lseek(regular.fileno(), 3, os.SEEK_SET)
            before = open_descriptors()
            for _ in range(200):
                for stream in (self.read_fd, self.pipe_file, regular, regular.fileno()):
                    self.assertEqual(-1, tracer.WaitForInput(stream, []))
            self.assertEqual(before, open_descriptors())
            self.assertEqual(3, os.lseek(regular.fileno(), 0, os.SEEK_CUR))
        os.fstat(self.read_fd)
        self.assertEqual(b'typed', os.read(self.read_fd, 100))

    def test_descriptor_that_cannot_be_read(self):
        before = open_descriptors()
        self.assertEqual(-1, tracer.WaitForInput(self.write_fd, []))
        self.assertEqual(before, open_descriptors())
        os.fstat(self.write_fd)


class CopyIntoBufferTest(unittest.TestCase):

    @staticmethod
    def buffers(size):
        made = [array.array('B', [0xEE] * size)]
        if PY3:
            made.append(bytearray(b'\xee' * size))
        return made

    @staticmethod
    def content(buf):
        return bytes(bytearray(buf))

    def test_copies_what_fits_at_the_offset(self):
        cases = [
            # buffer size, offset, data, count copied
            (16, 0, b'abc', 3),
            (16, 8, b'0123456789', 8),
            (16, 6, b'0123456789', 10),
            (16, 16, b'0123456789', 0),
            (16, 3, b'', 0),
            (4, 0, b'abcdef', 4),
            (0, 0, b'abc', 0),
            (8, 2, 'text', 4),
        ]
        for size, offset, data, count in cases:
            raw = data.encode('ascii') if not isinstance(data, bytes) else data
            expected = b'\xee' * offset + raw[:count] + b'\xee' * (size - offset - count)
            for buf in self.buffers(size):
                label = (type(buf).__name__, size, offset, data)
                self.assertEqual(count, tracer.CopyIntoBuffer(buf, offset, data), label)
                self.assertEqual(expected, self.content(buf), label)

    def test_offset_outside_the_buffer_is_refused(self):
        for offset in (-1, 17, -2 ** 31, 2 ** 31 - 1):
            for buf in self.buffers(16):
                self.assertRaises(ValueError, tracer.CopyIntoBuffer, buf, offset, b'abc')
                self.assertEqual(b'\xee' * 16, self.content(buf))

    def test_argument_errors(self):
        for args in ((b'read-only', 0, b'x'), (array.array('B', [0] * 4), 'one', b'x'),
                     (array.array('B', [0] * 4), 0, None), (array.array('B', [0] * 4), 0)):
            self.assertRaises(TypeError, tracer.CopyIntoBuffer, *args)

    @unittest.skipUnless(PY3, 'Python 3 encodes text as UTF-8')
    def test_text_is_copied_as_utf8(self):
        buf = bytearray(4)
        self.assertEqual(2, tracer.CopyIntoBuffer(buf, 1, u'\xe9'))
        self.assertEqual(b'\x00\xc3\xa9\x00', bytes(buf))

    @unittest.skipUnless(PY3, 'only Python 3 buffers are exported')
    def test_buffer_released_after_every_call(self):
        # A bytearray cannot be resized while a view of it is held.
        buf = bytearray(8)
        tracer.CopyIntoBuffer(buf, 0, b'abc')
        self.assertRaises(ValueError, tracer.CopyIntoBuffer, buf, 9, b'abc')
        self.assertRaises(TypeError, tracer.CopyIntoBuffer, buf, 'one', b'abc')
        buf.extend(b'more')
        self.assertEqual(b'abc\x00\x00\x00\x00\x00more', bytes(buf))

    @unittest.skipIf(PY3, 'Python 3 takes no mutable buffer as data')
    def test_buffer_copied_onto_itself(self):
        buf = array.array('B', range(8))
        self.assertEqual(6, tracer.CopyIntoBuffer(buf, 2, buf))
        self.assertEqual([0, 1, 0, 1, 2, 3, 4, 5], buf.tolist())


@unittest.skipUnless(hasattr(sys, 'gettotalrefcount'), 'needs a debug interpreter')
class ReferenceLeakTest(unittest.TestCase):

    def test_no_reference_leaks(self):
        read_fd, write_fd = os.pipe()
        self.addCleanup(os.close, read_fd)
        self.addCleanup(os.close, write_fd)
        sockets = [Socketish(write_fd), object()]

        def scenario():
            tracer.WaitForInput(read_fd, sockets)
            tracer.WaitForInput(RaisingFileno(), sockets)
            tracer.WaitForInput(object(), ListSubclass(sockets))
            buf = array.array('B', [0] * 8)
            tracer.CopyIntoBuffer(buf, 2, b'abcdef')
            for args in ((buf, 9, b'x'), (buf, 'one', b'x'), (b'ro', 0, b'x')):
                try:
                    tracer.CopyIntoBuffer(*args)
                except (TypeError, ValueError):
                    pass

        for _ in range(50):
            scenario()
        before = sys.gettotalrefcount()
        for _ in range(500):
            scenario()
        self.assertLess(sys.gettotalrefcount() - before, 50)


if __name__ == '__main__':
    unittest.main()
