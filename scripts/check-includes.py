#!/usr/bin/env python3
"""Checks the include rules of the tree (or of the tree given as the one argument):
  - a quoted include names its folder ("link/crc.h", never "crc.h"): a bare name would resolve
    to whichever folder of the include path holds a file of that name;
  - a public header (<folder>/*.h of an installed library) includes no internal/ header, because
    the package ships the public set only;
  - <folder>/internal/ headers are included only from <folder> itself or from code whose targets
    link <folder>'s library.
Who links what is read from the CMakeLists.txt files, so the rules follow the build as it changes.
Prints one line per violation and exits 1 if there is any."""

import os
import re
import sys

SOURCE_EXTS = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
COMMAND = re.compile(r"\b([A-Za-z_]\w*)\s*\(([^()]*)\)", re.S)
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED", "OBJECT", "DEPS", "SOURCES", "SEEDS",
            "SECONDS", "MAX_LEN", "INCLUDES", "TIMEOUT"}
# ulka_tests links every program it makes to the shared test support (cmake/ulka.cmake).
TESTS_SUPPORT = "ulka_test_support"


def walk(root):
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and not d.startswith("build"))
        for f in sorted(files):
            yield os.path.relpath(os.path.join(top, f), root).replace(os.sep, "/")


def cmake_commands(text):
    text = re.sub(r"#[^\n]*", "", text)
    for m in COMMAND.finditer(text):
        yield m.group(1).lower(), m.group(2).split()


def section(args, name):
    """The words after keyword `name` up to the next keyword."""
    out, on = [], False
    for a in args:
        if a in KEYWORDS:
            on = a == name
        elif on:
            out.append(a)
    return out


def target_name(word):
    # ulka::sdk is the alias of ulka_sdk.
    return "ulka_" + word[len("ulka::"):] if word.startswith("ulka::") else word


class Build:
    def __init__(self, root, files):
        self.lib_folder = {}  # library target -> its folder
        self.deps = {}  # target -> what it links
        self.folder_links = {}  # folder with a CMakeLists.txt -> what its targets link
        self.installed = []
        for path in files:
            name = os.path.basename(path)
            if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                continue
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            folder = os.path.dirname(path)
            if name == "CMakeLists.txt":
                self.folder_links.setdefault(folder, set())
            for cmd, args in cmake_commands(text):
                if cmd == "set" and args and args[0] == "ulka_installed_libraries":
                    self.installed = args[1:]
                if name != "CMakeLists.txt" or not args:
                    continue
                links = self.folder_links[folder]
                if cmd == "ulka_library":
                    self.lib_folder[args[0]] = folder
                    deps = [target_name(d) for d in section(args, "DEPS")]
                    self.deps.setdefault(args[0], set()).update(deps)
                    links.add(args[0])
                elif cmd == "ulka_tests":
                    deps = [target_name(d) for d in section(args, "DEPS")] + [TESTS_SUPPORT]
                    for t in (args[0], args[0] + "_fixtures"):
                        self.deps.setdefault(t, set()).update(deps)
                    links.update(deps)
                elif cmd == "ulka_fuzz_target":
                    deps = [target_name(d) for d in section(args, "DEPS")]
                    self.deps.setdefault(args[0], set()).update(deps)
                    links.update(deps)
                elif cmd == "target_link_libraries":
                    deps = [target_name(a) for a in args[1:] if a not in KEYWORDS]
                    if "$" not in args[0]:
                        self.deps.setdefault(target_name(args[0]), set()).update(deps)
                    links.update(deps)

    def closure(self, targets):
        seen, todo = set(), list(targets)
        while todo:
            t = todo.pop()
            if t not in seen:
                seen.add(t)
                todo.extend(self.deps.get(t, ()))
        return seen

    def owner(self, path):
        """The nearest folder above `path` with a CMakeLists.txt: the code there is its targets'."""
        folder = os.path.dirname(path)
        while True:
            if folder in self.folder_links:
                return folder
            if not folder:
                return None
            folder = os.path.dirname(folder)

    def linked_folders(self, folder):
        libs = self.closure(self.folder_links.get(folder, ()))
        return {self.lib_folder[t] for t in libs if t in self.lib_folder}


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    files = list(walk(root))
    build = Build(root, files)
    public_folders = {build.lib_folder[t] for t in build.installed if t in build.lib_folder}
    allowed_cache = {}
    problems = []
    checked = 0
    for path in files:
        if not path.endswith(SOURCE_EXTS):
            continue
        checked += 1
        folder = os.path.dirname(path)
        public = path.endswith(".h") and folder in public_folders
        owner = build.owner(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        for n, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted, name = m.group(1) == '"', m.group(2)
            where = "%s:%d: " % (path, n)
            if quoted and "/" not in name:
                problems.append(where + 'bare include "%s": name its folder' % name)
                continue
            if "internal/" not in name:
                continue
            lib = name.split("internal/")[0].rstrip("/")
            if not os.path.isdir(os.path.join(root, lib)):
                continue  # not a folder of this tree
            if public:
                problems.append(where + "public header includes internal header %s" % name)
                continue
            if owner not in allowed_cache:
                allowed_cache[owner] = build.linked_folders(owner) | ({owner} if owner is not None else set())
            if lib not in allowed_cache[owner]:
                problems.append(where + "internal header %s of %s/, which %s does not link" %
                                (name, lib, (owner or ".") + "/"))
    for p in problems:
        print(p)
    if problems:
        print("check-includes: %d include(s) break the rules" % len(problems), file=sys.stderr)
        return 1
    print("check-includes: %d files, includes follow the rules" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
