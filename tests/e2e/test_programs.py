"""Every program that the tests, the scripts and the examples start comes
from a Debian package that ./dev.sh test installs, from one that such a
package needs, or from one that every Debian system has (the Essential
packages and apt: all that a root made by `mmdebstrap --variant=apt`
holds); or it is named in LEFT_OUT with the reason.

The programs come from the sources: harness.PROGRAMS, to which every test
is held while it runs; each program the tests' Python starts by a name
written out; the commands of the shell scripts, of the README's shell
blocks that e2e.test_fresh_clone runs and of the example Makefiles (as
`make -n` prints them); and the compilers and emulators of the cross
builds' toolchain files. Each is looked up where Debian's packages put
programs, and dpkg names its package. A package installed by hand counts
only where one of the lists needs it, so it hides no missing one."""

import ast
import glob
import os
import re
import subprocess
import unittest

import harness
from harness import BOUND, ROOT
from test_fresh_clone import NOT_RUN, commands

# Where Debian's packages put programs: a program found first in
# /usr/local or in a folder of one's own is looked up here all the same.
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# Programs started whose package none of the lists gives, each with the
# reason it is left out (none today).
LEFT_OUT = {
}

# The shell scripts whose commands run on this machine. tests/freshroot/run.sh
# runs the rest of its commands inside the root it makes, from that root's
# packages.
SCRIPTS = ["dev.sh", ".ci/run", "tests/cross/run.sh", "tests/cross/wine-tool.sh", "examples/board/build.sh",
           "tests/freshroot/run.sh"]
# The Python whose started programs are read: the tests and the cross stages.
PYTHON = ["tests/e2e/*.py", "tests/cross/*.py"]
# Functions of the tests whose first argument is a program to start.
STARTERS = {"mtools", "judge", "edk2"}
# Each way dev.sh and the tests make the example Makefiles' targets.
MAKES = [["-C", "examples/boot"], ["-C", "examples/efi"], ["-C", "examples/efi", "ARCH=ia32"],
         ["-C", "examples/efi", "ARCH=aarch64", "EFIROOT=/gnu-efi-arm64"]]
TOOLCHAINS = "cmake/*.cmake"

SHELL_KEYWORDS = {"if", "then", "else", "elif", "fi", "while", "until", "do", "done", "esac", "{", "}", "!",
                  "time", "exec", "command"}
SHELL_BUILTINS = {"cd", "echo", "printf", "set", "export", "local", "return", "exit", "trap", "shift", "read",
                  "eval", "source", ".", ":", "true", "false", "test", "[", "wait", "unset", "declare", "readonly",
                  "type", "hash", "getopts", "let", "pwd", "umask", "ulimit", "compgen", "kill", "mapfile", "break",
                  "continue", "builtin", "alias"}
# the redirections, whose next word is a file
REDIRECTIONS = {">", ">>", "<", "<<<", ">&", "<&", "&>", "&>>", ">|", "<>"}


def matching(text, i, open_, close):
    """The index just past the `close` that ends what begins at text[i]
    (an `open_`), quotes and nesting respected."""
    depth, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if c == "'" and open_ != "'":
            i = text.index("'", i + 1) + 1
            continue
        if c == '"' and open_ == "(":
            i = quoted_end(text, i)
            continue
        if text.startswith(open_, i):
            depth += 1
            i += len(open_)
            continue
        if text.startswith(close, i):
            depth -= 1
            i += len(close)
            if depth == 0:
                return i
            continue
        i += 1
    raise ValueError(f"no {close} for the {open_} at {text[:i][-40:]!r}")


def quoted_end(text, i):
    """The index just past the double-quoted string that begins at text[i],
    substitutions inside it skipped whole."""
    i += 1
    while text[i] != '"':
        if text[i] == "\\":
            i += 2
        elif text.startswith("$(", i):
            i = matching(text, i + 1, "(", ")")
        elif text.startswith("${", i):
            i = matching(text, i + 1, "{", "}")
        else:
            i += 1
    return i + 1


def lex(text):
    """A shell script's words and operators: ("word", text, literal) and
    ("op", text); the scripts inside $(...) and `...` are returned apart."""
    tokens, inner, i, n = [], [], 0, len(text)
    heredocs = []
    while i < n:
        c = text[i]
        if c in " \t":
            i += 1
        elif text.startswith("\\\n", i):
            i += 2
        elif c == "\n":
            tokens.append(("op", "\n"))
            i += 1
            for delimiter, strip in heredocs:  # a here-document's lines are no commands
                while i < n:
                    end = text.find("\n", i)
                    end = n if end < 0 else end
                    line = text[i:end]
                    i = end + 1
                    if (line.lstrip("\t") if strip else line) == delimiter:
                        break
            heredocs = []
        elif c == "#":
            i = text.find("\n", i) if "\n" in text[i:] else n
        elif text.startswith("((", i) and (not tokens or tokens[-1][0] == "op"):
            i = matching(text, i, "((", "))")  # arithmetic
            tokens.append(("word", "((", False))
        else:
            op = next((o for o in ("<<-", "<<<", "&>>", "<<", ">>", "&&", "||", ";;", "|&", ">&", "<&", "&>",
                                   ">|", "<>", ";", "&", "|", "(", ")", "<", ">") if text.startswith(o, i)), None)
            if op:
                i += len(op)
                if op in ("<<", "<<-"):
                    m = re.match(r"\s*(['\"]?)([\w.-]+)\1", text[i:])
                    heredocs.append((m.group(2), op == "<<-"))
                    i += m.end()
                    continue
                tokens.append(("op", op))
                continue
            # a word: up to a blank or an operator, quotes and substitutions whole
            start, literal, value = i, True, []
            while i < n and text[i] not in " \t\n;&|()<>":
                c = text[i]
                if c == "\\":
                    value.append(text[i + 1:i + 2])
                    i += 2
                elif c == "'":
                    end = text.index("'", i + 1)
                    value.append(text[i + 1:end])
                    i = end + 1
                elif c == '"':
                    end = quoted_end(text, i)
                    body = text[i + 1:end - 1]
                    for m in re.finditer(r"\$\(", body):
                        if not body.startswith("$((", m.start()):
                            inner.append(body[m.end():matching(body, m.start() + 1, "(", ")") - 1])
                    if "$" in body or "`" in body:
                        literal = False
                    value.append(body)
                    i = end
                elif text.startswith("$((", i):
                    i = matching(text, i + 1, "((", "))")
                    literal = False
                elif text.startswith("$(", i):
                    end = matching(text, i + 1, "(", ")")
                    inner.append(text[i + 2:end - 1])
                    literal = False
                    i = end
                elif text.startswith("${", i):
                    end = matching(text, i + 1, "{", "}")
                    value.append(text[i:end])
                    literal = False
                    i = end
                elif c == "`":
                    end = text.index("`", i + 1)
                    inner.append(text[i + 1:end])
                    literal = False
                    i = end + 1
                elif c == "$":
                    literal = False
                    value.append(c)
                    i += 1
                else:
                    value.append(c)
                    i += 1
            word = "".join(value)
            if text.startswith("(", i) and re.fullmatch(r"\w+\+?=", word):
                i = matching(text, i, "(", ")")  # an array's words are no commands
                tokens.append(("word", word + "(...)", False))
                continue
            if i < n and text[i] in "<>" and re.fullmatch(r"\d+", text[start:i]):
                continue  # a descriptor's number before a redirection
            tokens.append(("word", word, literal))
    return tokens, inner


def resolved(word, values):
    """The program a word that is a variable names, where the script gives
    that variable one value written out: ${NAME:-WORD} gives WORD, $NAME the
    first word of NAME's value; None where it cannot be told."""
    m = re.fullmatch(r"\$\{\w+:-([^$}]+)\}", word)
    if m:
        return m.group(1)
    m = re.fullmatch(r"\$\{?(\w+)\}?", word)
    if m and len(values.get(m.group(1), ())) == 1:
        value = next(iter(values[m.group(1)]))
        if value.startswith("$"):
            return resolved(value, {})
        return value.split()[0] if value.split() and "$" not in value.split()[0] else None
    return None


def shell_commands(text, functions=(), values=None):
    """The programs a shell script starts: the first word of each simple
    command that is written out, or a variable whose one value in the
    script is written out (${NAME:-WORD} gives WORD), less the shell's own
    words and the script's functions. A script inside $(...) knows the
    functions and values of the one around it."""
    tokens, inner = lex(text)
    values = {name: set(v) for name, v in (values or {}).items()}
    for kind, *rest in tokens:
        if kind == "word":
            m = re.fullmatch(r"(\w+)=(.*)", rest[0], re.S)
            if m:
                values.setdefault(m.group(1), set()).add(m.group(2))
    functions = set(functions) | {tokens[k][1] for k in range(len(tokens) - 2)
                                  if tokens[k][0] == "word" and tokens[k + 1] == ("op", "(")
                                  and tokens[k + 2] == ("op", ")")}
    found = set()
    words, skip, case_patterns, in_case = [], False, False, 0

    def command(words):
        while words and words[0][0] in SHELL_KEYWORDS:
            if words[0][0] == "command" and len(words) > 1 and words[1][0] in ("-v", "-V"):
                return  # a look-up, not a start
            words = words[1:]
        while words and re.fullmatch(r"\w+=.*", words[0][0], re.S):
            words = words[1:]
        if not words or words[0][0] in ("for", "select", "case", "[[", "(("):
            return
        if words[0][0] == "timeout":
            found.add("timeout")
            words = [w for w in words[1:] if not w[0].startswith("-")][1:]
            if not words:
                return
        word, literal = words[0]
        if not literal:
            word = resolved(word, values)
        if not word or word in SHELL_BUILTINS or word in functions:
            return
        if "/" in word and not word.startswith("/"):
            return  # the project's own
        found.add(word)

    for k, token in enumerate(tokens):
        if case_patterns:
            if token == ("op", ")"):
                case_patterns = False
            elif token[0] == "word" and token[1] == "esac":
                case_patterns, in_case = False, in_case - 1
            continue
        if token[0] == "op" and token[1] in REDIRECTIONS:
            skip = True
            continue
        if token[0] == "word":
            if skip:
                skip = False
                continue
            if token[1] == "in" and words and words[0][0] == "case":
                words, case_patterns, in_case = [], True, in_case + 1
                continue
            words.append((token[1], token[2]))
            continue
        if words and token == ("op", "(") and k + 1 < len(tokens) and tokens[k + 1] == ("op", ")"):
            words = []  # a function's definition
            continue
        command(words)
        words = []
        if token[1] == ";;" and in_case:
            case_patterns = True
    command(words)
    for script in inner:
        found |= shell_commands(script, functions, values)
    return found


def script_programs(path):
    """The programs a shell script starts, its interpreter among them."""
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = f.read()
    shebang = re.match(r"#!(.*)", text)
    return shell_commands(text) | set(shebang.group(1).split() if shebang else ())


def python_programs():
    """Each program the tests' Python starts by a name written out: the
    first of the arguments of subprocess's calls and of the tests' own
    starters."""
    found = set()
    for pattern in PYTHON:
        for path in glob.glob(os.path.join(ROOT, pattern)):
            with open(path, encoding="utf-8") as f:
                tree = ast.parse(f.read())
            for node in ast.walk(tree):
                if not isinstance(node, ast.Call) or not node.args:
                    continue
                name = ast.unparse(node.func)
                first = node.args[0]
                if name.startswith("subprocess.") and isinstance(first, (ast.List, ast.Tuple)) and first.elts:
                    first = first.elts[0]
                elif name.split(".")[-1] not in STARTERS:
                    continue
                if isinstance(first, ast.Constant) and isinstance(first.value, str):
                    program = harness.started_program(first.value, ROOT)
                    if program:
                        found.add(program)
    return found


def readme_programs():
    """The programs of the README's shell blocks that e2e.test_fresh_clone
    runs; the tool the quick start installs is the project's own."""
    found = set()
    for tag, block in harness.readme_blocks():
        if tag == "sh" and commands(block)[0] not in NOT_RUN:
            found |= shell_commands(block)
    return found - {"mkfatimg"}


def make_programs():
    """The programs the example Makefiles run, from the commands make -n
    prints for each way they are made, every target taken as out of date."""
    found = set()
    for args in MAKES:
        proc = subprocess.run(["make", "-n", "-B", "--no-print-directory", *args, "OUT=/out.efi", "OBJDIR=/obj"],
                              cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=BOUND)
        out = proc.stdout.decode()
        assert proc.returncode == 0, out
        found |= shell_commands(out)
    return found


def toolchain_programs():
    """The compilers and emulators the cross builds' toolchain files name."""
    found = set()
    for path in glob.glob(os.path.join(ROOT, TOOLCHAINS)):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        found |= set(re.findall(r"set\(CMAKE_(?:C|CXX|RC)_COMPILER\s+([\w.+-]+)\)", text))
        found |= set(re.findall(r"set\(CMAKE_CROSSCOMPILING_EMULATOR\s+([\w.+-]+)\)", text))
    return found


def listed_packages():
    """The packages ./dev.sh test installs, by its own list."""
    proc = subprocess.run([os.path.join(ROOT, "dev.sh"), "packages"], stdout=subprocess.PIPE, check=True,
                          timeout=BOUND)
    return set(proc.stdout.decode().split())


def installed_packages():
    """Each installed package's (Essential, its dependencies as lists of
    alternatives), and each virtual package's providers."""
    proc = subprocess.run(["dpkg-query", "-W", "-f",
                           "${Package}\t${db:Status-Abbrev}\t${Essential}\t${Pre-Depends}\t${Depends}\t"
                           "${Provides}\n"], stdout=subprocess.PIPE, check=True, timeout=BOUND)
    packages, providers = {}, {}

    def names(field):
        return [[re.sub(r"[\s(:].*", "", alt.strip()) for alt in group.split("|")]
                for group in field.split(",") if group.strip()]

    for line in proc.stdout.decode().splitlines():
        name, status, essential, predepends, depends, provides = line.split("\t")
        if not status.startswith("ii"):
            continue
        packages[name] = (essential == "yes", names(predepends) + names(depends))
        for provided, in names(provides):
            providers.setdefault(provided, set()).add(name)
    return packages, providers


def closure(roots, packages, providers):
    """The installed packages that `roots` need, `roots` among them: of a
    dependency's alternatives, the first that an installed package gives,
    as apt would pick it on a machine that has none of them."""
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen or name not in packages:
            continue
        seen.add(name)
        for alternatives in packages[name][1]:
            for alt in alternatives:
                given = [alt] if alt in packages else sorted(providers.get(alt, ()))
                if given:
                    todo.extend(given)
                    break
    return seen


def owner(path):
    """The package dpkg says installed the file at `path` (found as the
    path, its other side of the /usr merge, or where its links lead)."""
    candidates = []
    for p in (path, os.path.realpath(path)):
        candidates.append(p)
        if re.match(r"^(/usr)?/s?bin/", p):
            candidates.append(p[4:] if p.startswith("/usr/") else "/usr" + p)
    for candidate in candidates:
        proc = subprocess.run(["dpkg-query", "-S", candidate], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=BOUND)
        for line in proc.stdout.decode().splitlines():
            # "PACKAGE[:ARCH][, PACKAGE...]: PATH"
            names, _, found = line.partition(": ")
            if found == candidate and not line.startswith("diversion"):
                return names.split(",")[0].split(":")[0].strip()
    return None


class Programs(unittest.TestCase):
    def test_the_scanners_read_the_shell_as_the_shell_does(self):
        script = '''#!/usr/bin/env bash
set -eu
f() { grep -q x "$1"; }
case "$1" in
a|b) sed -n 1p <<<"$x" > out 2>&1 ;;
*) tool=${TOOL:-/usr/bin/awk}; "$tool" 1 ;;
esac
for x in $(ls | sort -u); do echo "$(date +%s)" >>"$x"; done
if ! cmp a b; then timeout 5 tar cf t.tar . || { rm -f t.tar; exit 1; }; fi
cat <<EOF
notacommand here
EOF
emu="qemu-s390x -L /"
$emu ./a.out && ./dev.sh example && X=1 env true
(cd sub && make -s) | tee log
'''
        self.assertEqual(shell_commands(script),
                         {"grep", "sed", "/usr/bin/awk", "ls", "sort", "date", "cmp", "timeout", "tar", "rm", "cat",
                          "qemu-s390x", "env", "make", "tee"})

    def test_every_program_started_comes_from_a_listed_package(self):
        sources = {
            "harness.PROGRAMS": set(harness.PROGRAMS),
            "the tests' Python": python_programs(),
            "the shell scripts": set().union(*map(script_programs, SCRIPTS)),
            "the README": readme_programs(),
            "the example Makefiles": make_programs(),
            "the toolchain files": toolchain_programs(),
        }
        # what the tests start by a name written out, the harness must list,
        # and each program it lists, a test must name
        named = set()
        for pattern in PYTHON:
            for path in glob.glob(os.path.join(ROOT, pattern)):
                with open(path, encoding="utf-8") as f:
                    named |= {node.value for node in ast.walk(ast.parse(f.read()))
                              if isinstance(node, ast.Constant) and isinstance(node.value, str)}
        self.assertEqual(sorted(harness.PROGRAMS - named), [], "in harness.PROGRAMS but named by no test")
        self.assertEqual(sorted(sources["the tests' Python"] - sources["harness.PROGRAMS"]), [],
                         "started by the tests but missing from harness.PROGRAMS")
        packages, providers = installed_packages()
        listed = listed_packages()
        self.assertEqual(sorted(listed - set(packages)), [], "listed by ./dev.sh but not installed")
        essential = {name for name, (yes, _) in packages.items() if yes}
        given = closure(listed | essential | {"apt"}, packages, providers)

        problems = []
        for program in sorted(set().union(*sources.values()) - set(LEFT_OUT)):
            where = sorted(name for name, found in sources.items() if program in found)
            path = program if program.startswith("/") else subprocess.run(
                ["sh", "-c", 'command -v "$1"', "sh", program], env=dict(os.environ, PATH=SYSTEM_PATH),
                stdout=subprocess.PIPE, timeout=BOUND).stdout.decode().strip()
            if not path or not os.path.exists(path):
                problems.append(f"{program} (from {', '.join(where)}): not installed")
                continue
            package = owner(path)
            if package is None:
                problems.append(f"{program} ({path}, from {', '.join(where)}): no package installed it")
            elif package not in given:
                problems.append(f"{program} ({path}, from {', '.join(where)}): its package {package} is neither "
                                "in dev.sh's lists nor needed by them, nor Essential")
        self.assertEqual(problems, [], "\n" + "\n".join(problems))
        # a reason left that no source needs any more
        self.assertEqual(sorted(set(LEFT_OUT) - set().union(*sources.values())), [], "left out but never started")


if __name__ == "__main__":
    unittest.main()
