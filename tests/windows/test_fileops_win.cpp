// Tests of the Windows file names under Wine: absolute names in their long form, the
// same-file test by case and by 8.3 names, the caches and the not-found window (on a clock
// the test sets), on real files in a temporary directory. Wine makes 8.3 names of its own
// for long names, so the expected short forms are asked of the platform.

#include "fileops.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <string>

namespace {

int32_t gNow = 1000;
int32_t TestClock() {
    return gNow;
}

std::string ShortName(const std::string &path) {
    char buffer[MAX_PATH * 4];
    DWORD n = GetShortPathNameA(path.c_str(), buffer, sizeof(buffer));
    return n > 0 && n < sizeof(buffer) ? std::string(buffer) : std::string();
}

std::string FullPath(const std::string &path) {
    char *full = _fullpath(nullptr, path.c_str(), 0);
    std::string answer = full != nullptr ? full : "";
    free(full);
    return answer;
}

void Touch(const std::string &path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    CloseHandle(h);
}

std::string Lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

class WinFileOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[MAX_PATH];
        ASSERT_NE(GetCurrentDirectoryA(sizeof(cwd), cwd), 0u);
        savedCwd_ = cwd;
        char temp[MAX_PATH];
        ASSERT_NE(GetTempPathA(sizeof(temp), temp), 0u);
        // A directory whose long name has an 8.3 form of its own.
        dir_ = std::string(temp) + "Fileops Test " + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(counter_++);
        ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr)) << dir_;
        data_ = create_file_ops_data();
        ASSERT_NE(data_, nullptr);
        gNow = 1000;
        set_seconds_source(TestClock);
        kNTOrGreater = 1;
    }
    void TearDown() override {
        set_seconds_source(nullptr);
        destroy_file_ops_data(data_);
        SetCurrentDirectoryA(savedCwd_.c_str());
        RemoveTree(dir_);
        kNTOrGreater = 1;
    }

    static void RemoveTree(const std::string &dir) {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                std::string name = found.cFileName;
                if (name == "." || name == "..")
                    continue;
                std::string path = dir + "\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveTree(path);
                else
                    DeleteFileA(path.c_str());
            } while (FindNextFileA(search, &found));
            FindClose(search);
        }
        RemoveDirectoryA(dir.c_str());
    }

    std::string Path(const std::string &name) const { return dir_ + "\\" + name; }
    std::string MakeDir(const std::string &name) {
        std::string path = Path(name);
        EXPECT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << path;
        return path;
    }
    std::string MakeFile(const std::string &name) {
        std::string path = Path(name);
        Touch(path);
        return path;
    }

    std::string dir_;
    tFileOpsData *data_ = nullptr;

private:
    std::string savedCwd_;
    static int counter_;
};

int WinFileOpsTest::counter_ = 0;

// ---------------------------------------------------------------------------------------
// The conversions.

TEST(WinConversions, LimitsAndFailures) {
    EXPECT_EQ(to_wchar(""), nullptr);
    EXPECT_EQ(to_char(L""), nullptr);
    ASSERT_NE(to_wchar("caf\xe9"), nullptr);  // the ANSI code page is 1252 here
    EXPECT_STREQ(to_wchar("caf\xe9"), L"caf\u00e9");
    ASSERT_NE(to_char(L"caf\u00e9"), nullptr);
    EXPECT_STREQ(to_char(L"caf\u00e9"), "caf\xe9");
    // A name the code page cannot carry is no name at all, not one with "?" in it.
    EXPECT_EQ(to_char(L"\u03b1\u03b2.py"), nullptr);

    // 32000 characters fit the buffers, one more does not.
    std::string longest(kMaxNameChars, 'a');
    ASSERT_NE(to_wchar(longest.c_str()), nullptr);
    EXPECT_EQ(wcslen(to_wchar(longest.c_str())), static_cast<size_t>(kMaxNameChars));
    std::wstring wide(kMaxNameChars, L'a');
    ASSERT_NE(to_char(wide.c_str()), nullptr);
    EXPECT_EQ(strlen(to_char(wide.c_str())), static_cast<size_t>(kMaxNameChars));
    EXPECT_EQ(to_wchar((longest + "a").c_str()), nullptr);
    EXPECT_EQ(to_char((wide + L"a").c_str()), nullptr);
}

TEST(WinConversions, NTFamilyFound) {
    tFileOpsData *data = create_file_ops_data();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(kNTOrGreater, 1);
    destroy_file_ops_data(data);
}

// ---------------------------------------------------------------------------------------
// Absolute names.

TEST_F(WinFileOpsTest, RelativeNameInItsLongFormAsListed) {
    MakeDir("Mixed Dir");
    MakeFile("Mixed Dir\\Module File.PY");
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
    std::string cwd = FullPath(".");
    // Every existing component as its directory lists it; "." and ".." resolved.
    const char *name = "mixed dir\\.\\..\\MIXED DIR/module file.py";
    const char *answer = get_absname(data_, name);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(answer), FullPath(dir_ + "\\Mixed Dir\\Module File.PY"));
    EXPECT_EQ(Lower(answer), Lower(cwd + "\\mixed dir\\module file.py"));
    // The 8.3 form of a component becomes its long name too.
    std::string short_form = ShortName(Path("Mixed Dir\\Module File.PY"));
    ASSERT_NE(short_form, "");
    ASSERT_NE(Lower(short_form), Lower(Path("Mixed Dir\\Module File.PY")));
    const char *from_short = get_absname(data_, short_form.c_str());
    ASSERT_NE(from_short, nullptr);
    EXPECT_EQ(std::string(from_short), std::string(answer));
}

TEST_F(WinFileOpsTest, FirstAnswerStaysForTheText) {
    MakeDir("one");
    MakeDir("two");
    MakeFile("one\\m.py");
    ASSERT_TRUE(SetCurrentDirectoryA(Path("one").c_str()));
    const char *first = get_absname(data_, "m.py");
    ASSERT_NE(first, nullptr);
    std::string expected = FullPath(Path("one\\m.py"));
    EXPECT_EQ(std::string(first), expected);
    // Another current directory, and the file gone: the filed answer, the same text.
    ASSERT_TRUE(SetCurrentDirectoryA(Path("two").c_str()));
    DeleteFileA(Path("one\\m.py").c_str());
    EXPECT_EQ(get_absname(data_, "m.py"), first);
}

TEST_F(WinFileOpsTest, NamesThatAreNotWalked) {
    struct Case {
        std::string name;
        std::string expected;
    };
    std::string drive = dir_.substr(0, 2);
    const Case cases[] = {
        // A missing file: the full name as _fullpath wrote it, case and all.
        {Path("No Such Dir\\Gone.PY"), FullPath(Path("No Such Dir\\Gone.PY"))},
        // A bare drive: the drive as written and "\".
        {"c:\\", "c:\\"},
        {"C:/", "C:\\"},
        // A network name is answered in its full form.
        {"\\\\server\\share\\Dir\\x.py", "\\\\server\\share\\Dir\\x.py"},
        // A pattern names no one file, even where files match it.
        {Path("*.txt"), FullPath(Path("*.txt"))},
    };
    MakeFile("match.txt");
    for (const Case &c : cases) {
        const char *answer = get_absname(data_, c.name.c_str());
        ASSERT_NE(answer, nullptr) << c.name;
        EXPECT_EQ(std::string(answer), c.expected) << c.name;
    }
    EXPECT_EQ(get_absname(nullptr, "x.py"), nullptr);
}

TEST_F(WinFileOpsTest, BothLookupFamiliesAgree) {
    MakeDir("Long Directory Name");
    std::string file = MakeFile("Long Directory Name\\a.py");
    std::string long_file = MakeFile("Long Directory Name\\Long File Name.py");
    for (int nt : {1, 0}) {
        kNTOrGreater = nt;
        for (int short_form : {0, 1}) {
            char result[kMaxNameChars + 1];
            ASSERT_EQ(Win32ConvertToAltFile(file.c_str(), result, short_form), 0) << nt << short_form;
            if (short_form) {
                // Each component by its 8.3 name where it has one; "a.py" has none and
                // stays as listed.
                EXPECT_EQ(Lower(result), Lower(ShortName(file))) << nt;
                EXPECT_EQ(std::string(result).substr(strlen(result) - 5), "\\a.py");
                ASSERT_EQ(Win32ConvertToAltFile(long_file.c_str(), result, 1), 0);
                EXPECT_EQ(Lower(result), Lower(ShortName(long_file))) << nt;
            } else {
                EXPECT_EQ(std::string(result), FullPath(file)) << nt;
            }
        }
        char result[kMaxNameChars + 1];
        EXPECT_EQ(Win32ConvertToAltFile(Path("Long Directory Name\\missing.py").c_str(), result, 0), -1);
    }
}

TEST_F(WinFileOpsTest, OverlongNamesFailWithoutHarm) {
    std::string overlong = dir_ + "\\" + std::string(kMaxNameChars, 'x');
    char result[kMaxNameChars + 1];
    EXPECT_EQ(Win32ConvertToAltFile(overlong.c_str(), result, 0), -1);
    EXPECT_EQ(Win32GetShortPathName(overlong.c_str(), result), 0);
    EXPECT_EQ(samefile(data_, overlong.c_str(), Path("x.py").c_str()), 0);
    // A long name of a missing file: no long form, the full name or none.
    const char *answer = get_absname(data_, overlong.c_str());
    if (answer != nullptr) {
        EXPECT_EQ(std::string(answer), FullPath(overlong));
    }
}

// ---------------------------------------------------------------------------------------
// The same-file test.

TEST_F(WinFileOpsTest, CaseOnlyDifferencesNeedNoLookup) {
    EXPECT_EQ(samefile(data_, "C:\\No\\Such\\File.py", "c:\\no\\such\\FILE.PY"), 1);
    // Nothing was asked of the file system: nothing cached, nothing marked.
    EXPECT_EQ(data_->stat_cache.numEntries, 0);
    EXPECT_EQ(data_->not_found_table.numEntries, 0);
    EXPECT_EQ(samefile(nullptr, "a.py", "A.PY"), 1);
    EXPECT_EQ(samefile(nullptr, "a.py", "b.py"), 0);
}

TEST_F(WinFileOpsTest, LongNameAgainstItsShortForm) {
    MakeDir("Long Directory Name");
    std::string file = MakeFile("Long Directory Name\\Long File Name.py");
    std::string short_form = ShortName(file);
    ASSERT_NE(Lower(short_form), Lower(file));
    EXPECT_EQ(samefile(data_, file.c_str(), short_form.c_str()), 1);
    EXPECT_EQ(samefile(data_, short_form.c_str(), Lower(file).c_str()), 1);
    // A relative name of the same file.
    ASSERT_TRUE(SetCurrentDirectoryA(Path("Long Directory Name").c_str()));
    EXPECT_EQ(samefile(data_, "long file name.py", file.c_str()), 1);
    // Another file in the same directory is not the same.
    std::string other = MakeFile("Long Directory Name\\Other File Name.py");
    EXPECT_EQ(samefile(data_, other.c_str(), file.c_str()), 0);
}

TEST_F(WinFileOpsTest, CompiledNameAgainstItsSource) {
    struct Case {
        const char *user;
        const char *mod;
    };
    MakeFile("mod.py");
    MakeFile("mod.pyc");
    MakeFile("mod.pyo");
    MakeFile("Long Module Name.py");
    MakeFile("Long Module Name.PYC");
    // 8.3 names whose short forms are the names themselves: ".pyc" is compared as ".py",
    // ".pyo" is not reduced.
    EXPECT_EQ(samefile(data_, Path("mod.pyc").c_str(), Path("mod.py").c_str()), 1);
    EXPECT_EQ(samefile(data_, Path("mod.py").c_str(), Path("mod.pyc").c_str()), 1);
    EXPECT_EQ(samefile(data_, Path("mod.pyo").c_str(), Path("mod.py").c_str()), 0);
    // Long names: the same file when their short forms differ only in that final "c".
    std::string source = ShortName(Path("Long Module Name.py"));
    std::string compiled = ShortName(Path("Long Module Name.PYC"));
    int expected = Lower(compiled) == Lower(source) + "c" ? 1 : 0;
    EXPECT_EQ(samefile(data_, Path("Long Module Name.PYC").c_str(), Path("Long Module Name.py").c_str()),
              expected)
        << source << " " << compiled;
}

TEST_F(WinFileOpsTest, MissingFileAndTheNotFoundWindow) {
    std::string missing = Path("later.py");
    std::string other = MakeFile("other.py");
    EXPECT_EQ(samefile(data_, missing.c_str(), other.c_str()), 0);
    EXPECT_EQ(is_not_found(data_, missing.c_str()), 1);
    // The file appears, but inside the window nothing is asked again.
    Touch(missing);
    gNow = 1002;
    EXPECT_EQ(samefile(data_, missing.c_str(), Lower(missing).c_str()), 1);  // equal names
    EXPECT_EQ(samefile(data_, missing.c_str(), ShortName(missing).c_str()), 0);
    // Once the window has passed the file system is asked again.
    gNow = 1003;
    EXPECT_EQ(samefile(data_, missing.c_str(), ShortName(missing).c_str()), 1);
    // The module's file missing marks it too, by its name and its full name.
    gNow = 2000;
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
    EXPECT_EQ(samefile(data_, other.c_str(), "gone.py"), 0);
    EXPECT_EQ(is_not_found(data_, "gone.py"), 1);
    EXPECT_EQ(is_not_found(data_, FullPath("gone.py").c_str()), 1);
}

TEST_F(WinFileOpsTest, FirstShortFormStays) {
    std::string file = MakeFile("Stays Cached.py");
    std::string short_form = ShortName(file);
    EXPECT_EQ(samefile(data_, file.c_str(), short_form.c_str()), 1);
    // Gone from the disk, both names still answer from the cache.
    ASSERT_TRUE(DeleteFileA(file.c_str()));
    EXPECT_EQ(samefile(data_, file.c_str(), short_form.c_str()), 1);
    char buffer[kMaxNameChars + 1];
    const char *canonical = nullptr;
    ASSERT_EQ(_win32_canonical_path(data_, file.c_str(), buffer, &canonical), 1);
    EXPECT_NE(canonical, buffer);  // the cached text
    EXPECT_EQ(Lower(canonical), Lower(short_form));
}

}  // namespace
