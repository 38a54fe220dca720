"""A log file object that keeps what the module writes to it."""


class LogFile(object):
    def __init__(self, fail_write=False):
        self.parts = []
        self.flushes = 0
        self.fail_write = fail_write

    def write(self, text):
        if self.fail_write:
            raise IOError("log write fails")
        self.parts.append(text)

    def flush(self):
        self.flushes += 1

    @property
    def text(self):
        return "".join(self.parts)

    def lines(self):
        return self.text.splitlines(True)
