#!/usr/bin/env python3
"""Checks the include structure of the plug-in and the tool.

  tests/check-includes.py [SOURCE_DIR]

Fails (exit 1, one line per finding) when
  - a file of a plug-in layer includes a file of a higher one; from the
    top: interface/, archive/, decode/, crypto/, ground/ (Plugin.cpp sits
    above them all, the public header include/veskrd/ below);
  - the files of Core/src or of host/vesk7z include each other in a
    circle, counting a header and its .cpp as one unit (FolderPipeline.h
    and FolderPipeline.cpp are "FolderPipeline"): A.cpp including B.h while
    B.cpp includes A.h is such a circle;
  - a file of tests/conformance includes one of the plug-in's own headers:
    those suites see only the public interface and the host.
Only #include "..." lines count; system headers are not looked at.

KNOWN_CIRCLES lists the circles still being taken apart, each with what
keeps it; the check prints them as notes, and notes an entry that no
longer matches anything so that it can go.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
PLUGIN = os.path.join(ROOT, 'Core', 'src', 'Readers', 'veskrd')
LAYERS = ['interface', 'archive', 'decode', 'crypto', 'ground']  # highest first
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = ('.h', '.hpp', '.c', '.cc', '.cpp')

# Units relative to the top directory, sorted, as the check reports them.
KNOWN_CIRCLES = {}


def files_under(top):
    for base, _, names in os.walk(top):
        for n in sorted(names):
            if n.endswith(SOURCES):
                yield os.path.join(base, n)


def includes(path, search):
    """The files path includes that exist, resolved as the compiler would:
    beside the file first, then along search."""
    with open(path, encoding='utf-8', errors='replace') as f:
        text = f.read()
    for name in INCLUDE.findall(text):
        for d in [os.path.dirname(path)] + search:
            p = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(p):
                yield name, p
                break


def layer_of(path):
    rel = os.path.relpath(path, PLUGIN)
    if rel.startswith('..'):
        return None
    top = rel.split(os.sep)[0]
    if top in LAYERS:
        return LAYERS.index(top)
    return -1  # Plugin.cpp: above every layer


def unit(path):
    return os.path.splitext(path)[0]


def circles(files, search):
    graph = {}
    for f in files:
        u = unit(f)
        graph.setdefault(u, set())
        for _, p in includes(f, search):
            if unit(p) != u and os.path.commonpath([p, os.path.dirname(f)]) and p in files:
                graph[u].add(unit(p))
    # Tarjan's strongly connected components.
    index, low, stack, on, found, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                found.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    problems = []
    seen_known = set()
    plugin_search = [PLUGIN, os.path.join(ROOT, 'include')]
    plugin_files = list(files_under(PLUGIN))
    for f in plugin_files:
        here = layer_of(f)
        for name, p in includes(f, plugin_search):
            there = layer_of(p)
            if there is not None and there != -1 and here != -1 and there < here:
                problems.append('%s includes %s: %s/ is above %s/' % (
                    os.path.relpath(f, ROOT), name, LAYERS[there], LAYERS[here]))
            if there == -1:
                problems.append('%s includes %s, above every layer' % (os.path.relpath(f, ROOT), name))

    for top, search in ((PLUGIN, plugin_search),
                        (os.path.join(ROOT, 'host', 'vesk7z'), [os.path.join(ROOT, 'host', 'lib'),
                                                                os.path.join(ROOT, 'include')])):
        files = set(files_under(top))
        for comp in circles(files, search):
            units = tuple(os.path.relpath(c, ROOT) for c in comp)
            if units in KNOWN_CIRCLES:
                print('note: known include circle %s (%s)' % (' -> '.join(units), KNOWN_CIRCLES[units]))
                seen_known.add(units)
            else:
                problems.append('include circle: ' + ' -> '.join(units))
    for units in sorted(set(KNOWN_CIRCLES) - seen_known):
        print('note: the known circle %s is gone: remove it from KNOWN_CIRCLES' % ' -> '.join(units))

    conformance = os.path.join(ROOT, 'tests', 'conformance')
    test_search = [os.path.join(ROOT, 'tests', 'support'), os.path.join(ROOT, 'tests'), PLUGIN,
                   os.path.join(ROOT, 'host', 'lib'), os.path.join(ROOT, 'include')]
    seen = set()
    todo = list(files_under(conformance))
    while todo:  # the conformance files and the support headers they pull in
        f = todo.pop()
        if f in seen:
            continue
        seen.add(f)
        for name, p in includes(f, test_search):
            if layer_of(p) is not None:
                problems.append('%s includes the plug-in\'s %s' % (os.path.relpath(f, ROOT), name))
            elif p.endswith('.h') and os.path.commonpath([p, os.path.join(ROOT, 'tests')]) == os.path.join(ROOT, 'tests'):
                todo.append(p)

    for p in problems:
        print(p)
    if problems:
        return 1
    print('includes: layers, circles and the conformance suites are in order')
    return 0


if __name__ == '__main__':
    sys.exit(main())
