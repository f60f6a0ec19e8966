#!/usr/bin/env python3
"""Checks that no source outside the timer service's OS files (platform/os/) includes a header
or calls a function that only Linux (or POSIX) has, so that a port is those files alone.

    check_portability.py ROOT                    scans the library, the program and the examples
    check_portability.py ROOT --expect FILE      the check's own test: passes when what it finds
                                                 in FILE is exactly the lines marked "planted"

Tests and the benchmark are left out: they measure and inspect Linux on purpose. Comments and
string literals are skipped; a call qualified by a class or an object (QThread::usleep,
loop.exec()) is not the system's, nor one of a name that our code declares itself. Exit status
1 names each finding as FILE:LINE. The compiler's check is stronger where it can be had: the
windows build compiles the service's portable part against Windows' headers.
"""
import pathlib
import re
import sys

SCANNED = ["include", "platform", "mmtimer", "qml", "controls", "app", "examples"]
LEFT_OUT = {"platform/os", "platform/testing", "tests", "bench"}  # "tests" at any depth
SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}

# Headers of the system beneath: POSIX, Linux and glibc's own. The standard's C headers
# (<time.h>, <signal.h>, ...) are portable and not listed.
HEADER = re.compile(
    r"#\s*include\s*<("
    r"unistd|pthread|sched|semaphore|dlfcn|fcntl|poll|termios|pwd|grp|dirent|spawn|syslog"
    r"|mqueue|execinfo|malloc|features|elf|link|ifaddrs|netdb"
    r"|sys/[\w/]+|linux/[\w/]+|asm/[\w/]+|netinet/[\w/]+|arpa/[\w/]+|bits/[\w/]+"
    r")\.h>")

# Functions only those systems have. A family by its prefix, the rest by name.
FUNCTION = re.compile(
    r"(?:pthread|sched|futex|epoll|timerfd|eventfd|signalfd|inotify|posix|clock|timer)_\w+"
    r"|syscall|prctl|nanosleep|usleep|sysconf|getpid|gettid|getppid|fork|vfork|execv|execvp"
    r"|execl|kill|sigaction|mlock|mlockall|mmap|munmap|setpriority|getpriority|setrlimit"
    r"|getrlimit|getrusage|ioctl|sched_yield|dlopen|dlsym|pipe|pipe2|sleep")
# What has a name of that form but is portable C or C++.
PORTABLE = {"clock_t"}

CALL = re.compile(r"\b(" + FUNCTION.pattern + r")\s*\(")
NOT_CODE = re.compile(
    r"//[^\n]*|/\*.*?\*/|R\"(?P<d>[^(\s]*)\(.*?\)(?P=d)\"|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'",
    re.S)


def blank(match):
    """The match with everything but its line breaks blanked, so line numbers stay."""
    return re.sub(r"[^\n]", " ", match.group(0))


def code_of(text):
    """The source with comments and literals blanked; #include lines keep their <...>."""
    return NOT_CODE.sub(blank, text)


DECLARATION = re.compile(r"\w[\w:<>*&]*\s+[*&]?(" + FUNCTION.pattern + r")\s*\(")


def own_names(texts):
    """Names of that form that our code declares itself (Result kill(UINT)): a call of one from
    inside its class (return kill(period)) cannot be told from the system's without a compiler,
    so such a name is not reported."""
    names = set()
    for text in texts:
        for match in DECLARATION.finditer(code_of(text)):
            if match.group(0).split()[0] not in ("return", "else", "case", "throw"):
                names.add(match.group(1))
    return names


def findings(path, text, own=frozenset()):
    code = code_of(text)
    for number, line in enumerate(code.splitlines(), 1):
        header = HEADER.search(line)
        if header:
            yield f"{path}:{number}: includes <{header.group(1)}.h>"
            continue
        for call in CALL.finditer(line):
            name = call.group(1)
            before = line[: call.start()]
            # A member or a class's own (x.exec(), p->kill(), QThread::usleep()); a global
            # qualification (::usleep) is the system's.
            if before.rstrip().endswith((".", "->")) or re.search(r"\w\s*::\s*$", before):
                continue
            # A declaration or definition of our own of that name (Result kill(UINT)).
            if re.search(r"\w[\w:<>*&\s]*\s[*&]?$", before) and not re.search(
                    r"\b(return|else|case|throw|co_return|co_await)\s*$", before):
                continue
            if name in PORTABLE or name in own:
                continue
            yield f"{path}:{number}: calls {name}()"


def sources(root):
    for top in SCANNED:
        for path in sorted((root / top).rglob("*")):
            rel = path.relative_to(root)
            parts = rel.parts
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            if "tests" in parts or any(rel.as_posix().startswith(p + "/") for p in LEFT_OUT):
                continue
            yield path


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--expect"):
        print(__doc__, file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1]).resolve()
    if len(argv) == 4:
        fixture = pathlib.Path(argv[3]).resolve()
        text = fixture.read_text(encoding="utf-8")
        marked = {n for n, line in enumerate(text.splitlines(), 1)
                  if line.rstrip().endswith("// planted")}
        found = list(findings(fixture.name, text, own_names([text])))
        reported = {int(f.split(":")[1]) for f in found}
        for line in found:
            print(line)
        for number in sorted(marked - reported):
            print(f"{fixture.name}:{number}: planted, not found")
        for number in sorted(reported - marked):
            print(f"{fixture.name}:{number}: found, but portable")
        return 0 if marked and reported == marked else 1
    files = list(sources(root))
    texts = {path: path.read_text(encoding="utf-8") for path in files}
    own = own_names(texts.values())
    found = []
    for path in files:
        found.extend(findings(path.relative_to(root), texts[path], own))
    for line in found:
        print(line)
    print(f"{len(files)} files scanned, {len(found)} Linux-only calls or headers "
          "outside platform/os/")
    return 1 if found or not files else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
