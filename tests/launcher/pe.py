"""Just enough of the PE format to check the launcher's executables and the
Windows module: machine, subsystem, imports, exports and the resource tree."""

import struct

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24


class PE(object):
    def __init__(self, path):
        with open(path, 'rb') as f:
            self.data = f.read()
        d = self.data
        pe = struct.unpack_from('<I', d, 0x3C)[0]
        if d[pe:pe + 4] != b'PE\0\0':
            raise ValueError('%s is not a PE file' % path)
        self.machine, sections, _, _, _, optional_size, self.characteristics = \
            struct.unpack_from('<HHIIIHH', d, pe + 4)
        optional = pe + 24
        magic = self.magic = struct.unpack_from('<H', d, optional)[0]
        self.subsystem = struct.unpack_from('<H', d, optional + 68)[0]
        directories = optional + (96 if magic == 0x10B else 112)
        self.directories = [struct.unpack_from('<II', d, directories + 8 * i) for i in range(16)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            _, vsize, vaddr, rsize, raddr = struct.unpack_from('<8sIIII', d, table + 40 * i)
            self.sections.append((vaddr, max(vsize, rsize), raddr))

    def offset(self, rva):
        for vaddr, size, raddr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + raddr
        raise ValueError('RVA %#x is in no section' % rva)

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b'\0', start)].decode('ascii')

    @property
    def is_64(self):
        return self.magic == 0x20B

    @property
    def is_dll(self):
        return bool(self.characteristics & 0x2000)  # IMAGE_FILE_DLL

    def imported_dlls(self):
        return [dll for dll, names in self.imports()]

    def imports(self):
        """[(dll, [imported names])] in table order (by-ordinal imports as '#n')."""
        rva, size = self.directories[1]
        out = []
        at = self.offset(rva)
        while True:
            entry = struct.unpack_from('<IIIII', self.data, at)
            if not any(entry):
                return out
            lookup = entry[0] or entry[4]
            names = []
            width, flag = (8, 1 << 63) if self.is_64 else (4, 1 << 31)
            thunk = self.offset(lookup)
            while True:
                value = struct.unpack_from('<Q' if self.is_64 else '<I', self.data, thunk)[0]
                if not value:
                    break
                if value & flag:
                    names.append('#%d' % (value & 0xFFFF))
                else:
                    names.append(self.c_string((value & 0x7FFFFFFF) + 2))
                thunk += width
            out.append((self.c_string(entry[3]), names))
            at += 20

    def exports(self):
        """The names the image exports."""
        rva, size = self.directories[0]
        if not rva:
            return []
        at = self.offset(rva)
        count = struct.unpack_from('<I', self.data, at + 24)[0]
        names_rva = struct.unpack_from('<I', self.data, at + 32)[0]
        return [self.c_string(struct.unpack_from('<I', self.data, self.offset(names_rva) + 4 * i)[0])
                for i in range(count)]

    def resources(self):
        """{(type, name): {language: bytes}}; names are ints or strings."""
        rva, size = self.directories[2]
        if not rva:
            return {}
        base = self.offset(rva)
        out = {}

        def entries(offset):
            named, ids = struct.unpack_from('<HH', self.data, base + offset + 12)
            for i in range(named + ids):
                key, target = struct.unpack_from('<II', self.data, base + offset + 16 + 8 * i)
                if key & 0x80000000:
                    at = base + (key & 0x7FFFFFFF)
                    length = struct.unpack_from('<H', self.data, at)[0]
                    key = self.data[at + 2:at + 2 + 2 * length].decode('utf-16-le')
                yield key, target

        for rtype, t in entries(0):
            for name, n in entries(t & 0x7FFFFFFF):
                for language, leaf in entries(n & 0x7FFFFFFF):
                    data_rva, data_size = struct.unpack_from('<II', self.data, base + leaf)
                    start = self.offset(data_rva)
                    out.setdefault((rtype, name), {})[language] = self.data[start:start + data_size]
        return out
