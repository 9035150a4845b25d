#!/usr/bin/python3
"""Fails on an #include that crosses a layer edge the build does not declare.

Each library is declared in its folder's CMakeLists.txt with
vrx_add_layer_library(<target> USES <libraries...>) (cmake/Layers.cmake); a
source file belongs to the library of the deepest such folder above it. A
file may include headers of its own library and of the libraries its library
declares, nothing else of the tree. Some headers are internal to the layers
that own them although the graph would allow them: the messaging hub's
MessagingProtocolManagement.h is for messaging/hub/ and app/, and the layers
above reach the hub through its small role interfaces. Every offending
include is reported as file:line; the exit status is 1 when there is one, 2 when the declarations
themselves are wrong.

Usage: check_layers.py [--root TREE]   (default: the tree this script is in)
"""

import argparse
import os
import re
import sys

SKIPPED_DIRS = {".git", "build"}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
DECLARATION = re.compile(r"\bvrx_add_layer_library\s*\(([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# (internal header, the folders whose files may not include it).
INTERNAL_HEADERS = [
    ("messaging/hub/MessagingProtocolManagement.h",
     ("web", "recording", "distribution", "media", "admin", "security", "links", "control", "sensors", "tools")),
]


def internal_header_finding(rel, number, name, included):
    """The finding of an include of an internal header from a folder it is
    closed to, or None."""
    for header, closed in INTERNAL_HEADERS:
        if included != header:
            continue
        if any(rel.startswith(folder + "/") for folder in closed):
            return (f'{rel}:{number}: includes "{name}", which is internal to its layer and app/; '
                    f"{rel.split('/', 1)[0]}/ reaches the hub through the role interfaces in messaging/hub/")
    return None


def skipped(name):
    return name in SKIPPED_DIRS or name.startswith("build-") or name.startswith("build/")


def read_declarations(root):
    """{folder relative to root ('' for the top): (target, [used...], cmake file)}"""
    folders = {}
    errors = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not skipped(d))
        if "CMakeLists.txt" not in filenames:
            continue
        path = os.path.join(dirpath, "CMakeLists.txt")
        with open(path, encoding="utf-8", errors="replace") as f:
            text = "\n".join(line.split("#", 1)[0] for line in f)
        rel_file = os.path.relpath(path, root)
        for match in DECLARATION.finditer(text):
            words = match.group(1).split()
            if not words:
                errors.append(f"{rel_file}: vrx_add_layer_library without a target")
                continue
            target, uses, section = words[0], [], None
            for word in words[1:]:
                if word in ("USES", "LINKS"):
                    section = word
                elif section == "USES":
                    uses.append(word)
            folder = os.path.relpath(dirpath, root)
            folder = "" if folder == "." else folder
            if folder in folders:
                errors.append(f"{rel_file}: a second library in one folder ({target})")
                continue
            folders[folder] = (target, uses, rel_file)
    return folders, errors


def check_graph(folders):
    """Errors of the declared graph: unknown libraries, duplicates, cycles."""
    errors = []
    uses = {}
    for target, used, cmake_file in folders.values():
        if target in uses:
            errors.append(f"{cmake_file}: {target} is declared twice")
        uses[target] = used
    for target, used in uses.items():
        for u in used:
            if u not in uses:
                errors.append(f"{target} uses {u}, which no vrx_add_layer_library declares")
    state = {}  # 1: on the path, 2: done

    def visit(node, path):
        state[node] = 1
        for u in uses.get(node, []):
            if state.get(u) == 1:
                cycle = path[path.index(u):] + [u]
                errors.append("the libraries form a cycle: " + " -> ".join(cycle))
            elif u in uses and u not in state:
                visit(u, path + [u])
        state[node] = 2

    for target in sorted(uses):
        if target not in state:
            visit(target, [target])
    return errors


def owner(rel_path, folders_by_depth):
    """The folder of the deepest library above rel_path, or None."""
    for folder in folders_by_depth:
        if folder == "" or rel_path == folder or rel_path.startswith(folder + "/"):
            return folder
    return None


def resolve(root, including_dir, bracket, name):
    """The included file relative to root, or None when it is not in the tree."""
    candidates = []
    if bracket == '"':
        candidates.append(os.path.join(including_dir, name))
    candidates.append(os.path.join(root, name))
    for candidate in candidates:
        if os.path.isfile(candidate):
            rel = os.path.relpath(os.path.realpath(candidate), os.path.realpath(root))
            if rel.startswith(".." + os.sep) or rel == "..":
                return None
            return rel.replace(os.sep, "/")
    return None


def check_includes(root, folders):
    folders_by_depth = sorted(folders, key=lambda f: (f.count("/") if f else -1, len(f)), reverse=True)
    target_of = {folder: decl[0] for folder, decl in folders.items()}
    uses_of = {decl[0]: decl[1] for decl in folders.values()}
    findings = []
    files = 0
    for folder in sorted(folders):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = sorted(d for d in dirnames if not skipped(d))
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, filename)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if owner(rel, folders_by_depth) != folder:
                    continue  # a deeper library's file, checked with that library
                files += 1
                own = target_of[folder]
                allowed = {own, *uses_of[own]}
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        included = resolve(root, dirpath, m.group(1), m.group(2))
                        if included is None:
                            continue  # a system or generated header
                        internal = internal_header_finding(rel, number, m.group(2), included)
                        if internal:
                            findings.append(internal)
                            continue
                        included_folder = owner(included, folders_by_depth)
                        if included_folder is None:
                            findings.append(f'{rel}:{number}: includes "{m.group(2)}", '
                                            f"which belongs to no library ({own} may not use it)")
                            continue
                        library = target_of[included_folder]
                        if library not in allowed:
                            declared = ", ".join(uses_of[own]) or "none"
                            findings.append(f'{rel}:{number}: includes "{m.group(2)}" of {library}, '
                                            f"which {own} does not declare (it uses: {declared})")
    return findings, files


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the top of the tree to check")
    args = parser.parse_args()
    root = os.path.abspath(args.root)

    folders, errors = read_declarations(root)
    if not folders:
        errors.append("no vrx_add_layer_library declarations found")
    errors += check_graph(folders)
    if errors:
        for e in errors:
            print(e)
        print("layer check: the declared library graph is wrong")
        return 2

    findings, files = check_includes(root, folders)
    for finding in findings:
        print(finding)
    if findings:
        print(f"layer check: {len(findings)} include(s) cross an edge that is not declared")
        return 1
    print(f"layer check: ok ({len(folders)} libraries, {files} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
