#!/usr/bin/env python3
"""Writes Android.bp's file lists and TEST_MAPPING from cmake/Sources.cmake, the one list.

  update_android_bp.py BUILD_LISTS ANDROID_BP TEST_MAPPING

BUILD_LISTS is what a configured build writes (cmake/BuildLists.cmake); `cmake --build BUILD
--target update_android_bp` runs this with the right paths. It rewrites, in place:
  the srcs of cc_library libQen_utils (QEN_SOURCES), of cc_binary qen (QEN_TOOL_SOURCES) and of
  cc_library_static libQen_utils_test_support (QEN_TEST_SUPPORT_SOURCES), sorted, one a line;
  the cc_test modules: one for each group of QEN_TEST_GROUPS that QEN_HOST_ONLY_TEST_GROUPS does
  not name, in group order (a module that exists is kept as it is, its extra sources and
  comments included; a new one gets its group's file; one of no such group goes);
  TEST_MAPPING's presubmit: every cc_test.
Everything else of Android.bp (flags, comments, other modules) stays as written. The build-list
check (check_build_lists.py) then passes, or names what is left to do by hand.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_build_lists as lists  # noqa: E402  (the same readers as the check)

SRCS_OF = (
    ("libQen_utils", "QEN_SOURCES"),
    (lists.BP_TOOL, "QEN_TOOL_SOURCES"),
    (lists.BP_TEST_SUPPORT, "QEN_TEST_SUPPORT_SOURCES"),
)
TEST_PREFIX = "libQen_utils_"
TEST_SUFFIX = "_test"


def module_span(text, name):
    """The [start, end) of the module block whose name is `name`, or None."""
    m = re.search(r'^\w+ \{\n(?:(?!^\}).*\n)*?    name: "%s",\n' % re.escape(name), text, re.M)
    if m is None:
        return None
    end = text.index("\n}\n", m.start()) + 3
    return m.start(), end


def set_srcs(text, name, files):
    span = module_span(text, name)
    if span is None:
        print("update_android_bp: no module %s in Android.bp; add it by hand" % name)
        return text
    start, end = span
    block = text[start:end]
    items = "".join('        "%s",\n' % f for f in sorted(files, key=lists.cmp_key))
    new, count = re.subn(r"    srcs: \[\n(?:        .*\n)*?    \],\n", "    srcs: [\n" + items + "    ],\n",
                         block, count=1)
    if count == 0:
        print("update_android_bp: module %s has no srcs list of one file a line; left" % name)
        return text
    return text[:start] + new + text[end:]


def test_block(group):
    return ('cc_test {\n    name: "%s%s%s",\n    defaults: ["%s"],\n'
            '    srcs: ["tests/%s_test.cpp"],\n}\n' % (TEST_PREFIX, group, TEST_SUFFIX,
                                                      lists.BP_TEST_DEFAULTS, group))


def set_tests(text, groups):
    """The cc_test modules, one a device group, in group order after the first one."""
    blocks = {}
    order = []
    for m in re.finditer(r'^cc_test \{\n    name: "%s(\w+)%s",\n' % (TEST_PREFIX, TEST_SUFFIX),
                         text, re.M):
        end = text.index("\n}\n", m.start()) + 3
        # A comment right above a module belongs to it.
        start = m.start()
        while True:
            above = text.rfind("\n", 0, start - 1) + 1
            if start > 0 and text[above:start].startswith("//"):
                start = above
            else:
                break
        blocks[m.group(1)] = (start, end)
        order.append(m.group(1))
    if not order:
        print("update_android_bp: no cc_test module in Android.bp; the first is added by hand")
        return text
    first = min(blocks[g][0] for g in order)
    last = max(blocks[g][1] for g in order)
    kept = {g: text[s:e] for g, (s, e) in blocks.items()}
    between = text[first:last]
    for s, e in sorted(blocks.values(), reverse=True):
        between = between[:s - first] + between[e - first:]
    if between.strip():
        print("update_android_bp: text between the cc_test modules is kept after them")
    body = "\n".join(kept.get(g, test_block(g)) for g in groups)
    tail = ("\n" + between.strip() + "\n") if between.strip() else ""
    return text[:first] + body + tail + text[last:]


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    build_lists, android_bp, test_mapping = sys.argv[1:]
    L = lists.read_build_lists(build_lists)
    with open(android_bp) as f:
        text = f.read()
    for module, name in SRCS_OF:
        text = set_srcs(text, module, L[name])
    host_only = set(L["QEN_HOST_ONLY_TEST_GROUPS"])
    groups = [g for g in L["QEN_TEST_GROUPS"] if g not in host_only]
    text = set_tests(text, groups)
    with open(android_bp, "w") as f:
        f.write(text)
    mapping = {"presubmit": [{"name": TEST_PREFIX + g + TEST_SUFFIX} for g in groups]}
    with open(test_mapping, "w") as f:
        f.write(json.dumps(mapping, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
