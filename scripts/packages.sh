# The Debian packages that the build and the tests need, and the one step that installs
# those missing. Sourced by scripts/run-example, scripts/run-tests (and so by .ci/run, which
# calls run-tests): the list lives here only.

# scripts/run-example: the compiler, CMake and Ninja, make (GCC's link-time optimization
# runs its parallel jobs through make: without it every module's link warns that it
# compiles serially), and Debian's python3 with its headers (the module is built for it,
# and for every pyenv interpreter found: those are optional).
BUILD_PACKAGES=(g++ cmake ninja-build make python3 python3-dev)

# scripts/run-tests, beyond those: GoogleTest for the native tests (and its sources, built
# for Windows too), the debug interpreter, the mingw-w64 cross compilers of the launcher and
# of the Windows module (both thread models), Wine to run them in both widths and Xvfb to
# show the launcher's message boxes. A package of another architecture is written NAME:ARCH
# (wine32:i386): its architecture is added to dpkg before the install.
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev googletest python3.11-dev python3.11-dbg
               mingw-w64 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
               g++-mingw-w64-x86-64-win32 g++-mingw-w64-i686-win32 wine64 wine wine32:i386 xvfb)

# ensure_packages WHO PACKAGE...: installs the packages that are not installed, as root;
# anyone else is shown the command that installs them, to be run as root (a minimal system
# has no sudo), and the script stops (status 2). Off Debian (no dpkg) nothing is checked.
ensure_packages() {
    local who=$1 p arch
    shift
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "$who: not a Debian system: the packages it needs are not checked" >&2
        return 0
    fi
    local missing=() archs=()
    for p in "$@"; do
        # Only a package that is installed counts, not one removed with its configuration kept.
        if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null)" != "ii " ]; then
            missing+=("$p")
            case $p in
            *:*)
                arch=${p##*:}
                if [ "$arch" != "$(dpkg --print-architecture)" ] &&
                   ! dpkg --print-foreign-architectures | grep -qx "$arch" &&
                   [[ " ${archs[*]} " != *" $arch "* ]]; then
                    archs+=("$arch")
                fi
                ;;
            esac
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    if [ "$(id -u)" != 0 ]; then
        local command="" a
        for a in "${archs[@]}"; do
            command+="dpkg --add-architecture $a && "
        done
        command+="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
        echo "$who: these Debian packages are missing: ${missing[*]}" >&2
        echo "As root, run:" >&2
        echo "    $command" >&2
        exit 2
    fi
    echo "$who: installing the missing Debian packages: ${missing[*]}" >&2
    for a in "${archs[@]}"; do
        dpkg --add-architecture "$a"
    done
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >&2
    apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}
