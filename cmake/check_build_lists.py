#!/usr/bin/env python3
"""Checks that CMake and Android.bp build the same things (run by cmake/CheckBuildLists.cmake).

It fails, naming each file or flag that only one side has, when the two builds differ in
  the library's sources, its warning flags (-W...), its compile definitions (-D...), the other
  flags (-fno-exceptions, -fno-rtti, visibility), the C++ standard, the version script or the
  include folders (all of them, and the exported ones);
  the tool's sources (QEN_TOOL_SOURCES) or its version, the test fixtures
  (QEN_TEST_SUPPORT_SOURCES), or the test groups (a cc_test for each of QEN_TEST_GROUPS but
  QEN_HOST_ONLY_TEST_GROUPS, each in TEST_MAPPING), saying what to add where;
when a .cpp file under src/ is in neither build's list, or one under tests/, tests/support/,
bench/, fuzz/ or tools/qen/ in no list of cmake/Sources.cmake (a file that is never built);
when a listed file does not exist; and when a list is out of order or names a file twice.

  check_build_lists.py BUILD_LISTS ANDROID_BP TEST_MAPPING

CMake's side is what the configured build compiles with (the targets' properties, written out
by cmake/BuildLists.cmake as set(NAME [==[value]==]) lines); Android.bp is read as Blueprint
text, as Soong is not needed, and its syntax checked by bpfmt where that is installed.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys

BP_MODULE = "libQen_utils"
BP_TOOL = "qen"
BP_TEST_DEFAULTS = "libQen_utils_test_defaults"
BP_TEST_SUPPORT = "libQen_utils_test_support"
# Flags of CMake's build variants, not of the library: the sanitizer builds (QEN_SANITIZE) and
# the fuzz build's coverage counters (QEN_BUILD_FUZZERS). They are not compared.
CMAKE_VARIANT_FLAGS = re.compile(r"^-fsanitize|^-fno-sanitize|^-fno-omit-frame-pointer$")

problems = []


def problem(text):
    print("build lists: " + text, file=sys.stderr)
    problems.append(text)


# --- Android.bp ------------------------------------------------------------------------------
# A module is {"type", "line", "props": {name: value}, "lines": {name: line}}; a value is a
# string, a list of strings, or None for anything else (a map, a variable, a concatenation), and
# a map's property name is kept in "nested".
TOKEN = re.compile(r'\s+|//[^\n]*|/\*.*?\*/|"(?:[^"\\]|\\.)*"|[A-Za-z_][A-Za-z0-9_]*|-?\d+|.',
                   re.S)


def tokens(text):
    line = 1
    for m in TOKEN.finditer(text):
        t = m.group(0)
        if not (t.isspace() or t.startswith("//") or t.startswith("/*")):
            yield t, line
        line += t.count("\n")


def read_bp(text):
    toks = list(tokens(text)) + [("", 0)]
    pos = 0

    def take():
        nonlocal pos
        pos += 1
        return toks[pos - 1]

    def value():
        t, _ = take()
        if t.startswith('"'):
            v = json.loads(t)
        elif t == "[":
            v = []
            while toks[pos][0] != "]":
                item = value()
                v = v + [item] if isinstance(v, list) and isinstance(item, str) else None
                if toks[pos][0] == ",":
                    take()
            take()
        elif t == "{":
            depth = 1
            while depth and toks[pos][0]:
                depth += {"{": 1, "}": -1}.get(take()[0], 0)
            v = {}
        else:
            v = None
        if toks[pos][0] == "+":
            take()
            value()
            return None
        return v

    modules = []
    while toks[pos][0]:
        t, line = take()
        if toks[pos][0] == "=":  # a variable
            take()
            value()
        elif toks[pos][0] == "{":
            take()
            module = {"type": t, "line": line, "props": {}, "lines": {}, "nested": []}
            while toks[pos][0] not in ("}", ""):
                name, at = take()
                take()  # ':'
                v = value()
                if isinstance(v, dict):
                    module["nested"].append("%s (line %d)" % (name, at))
                else:
                    module["props"][name] = v
                    module["lines"][name] = at
                if toks[pos][0] == ",":
                    take()
            take()
            modules.append(module)
    return modules


# --- helpers ---------------------------------------------------------------------------------
def read_build_lists(path):
    with open(path) as f:
        text = f.read()
    return {m.group(1): [v for v in m.group(2).split(";") if v] if m.group(2) else []
            for m in re.finditer(r"set\((\w+) \[==\[(.*?)\]==\]\)", text, re.S)}


def cmp_key(s):
    return s.encode()  # as `LC_ALL=C sort` orders


def check_order(name, items):
    seen = set()
    previous = None
    for item in items:
        if item in seen:
            problem("%s lists %s twice" % (name, item))
        elif previous is not None and cmp_key(item) < cmp_key(previous):
            problem("%s is not sorted: %s comes after %s" % (name, item, previous))
        seen.add(item)
        previous = item


def main():
    lists_path, bp_path, mapping_path = sys.argv[1:4]
    L = read_build_lists(lists_path)
    source_dir = L["SOURCE_DIR"][0]
    binary_dir = os.path.dirname(os.path.abspath(lists_path))

    def one(name):  # a single value ("" when unset)
        return (L.get(name) or [""])[0]

    def check_exist(name, paths):
        for path in paths:
            if not os.path.exists(os.path.join(source_dir, path)):
                problem("%s lists %s, which does not exist" % (name, path))

    # Paths from the top of the tree; folders outside it (other packages') and inside the build
    # tree (generated) are left out.
    def tree_relative(paths):
        out = []
        for path in paths:
            if os.path.isabs(path):
                inside = (path + "/").startswith(source_dir + "/")
                in_build = binary_dir != source_dir and (path + "/").startswith(binary_dir + "/")
                if not inside or in_build:
                    continue
                path = os.path.relpath(path, source_dir)
            out.append(path)
        return out

    def tree_glob(pattern):
        found = glob.glob(os.path.join(source_dir, pattern), recursive=True)
        return sorted((os.path.relpath(f, source_dir) for f in found), key=cmp_key)

    with open(bp_path) as f:
        bp_text = f.read()
    # Android.bp's syntax as Soong's own formatter reads it (bpfmt, of Debian's blueprint-tools,
    # which scripts/setup.sh installs), where it is installed: a file that it cannot parse (a
    # comma left out) or would lay out otherwise fails. The reading below is lenient.
    bpfmt = shutil.which("bpfmt")
    if bpfmt:
        r = subprocess.run([bpfmt, "-d", bp_path], capture_output=True, text=True)
        if r.returncode != 0 or r.stdout:
            print(r.stderr + r.stdout, file=sys.stderr)
            problem("Android.bp as bpfmt reads it (bpfmt -d Android.bp, above): make it parse "
                    "and take its layout (bpfmt -w Android.bp)")
    modules = read_bp(bp_text)
    by_name = {m["props"].get("name"): m for m in modules}
    lib = by_name.get(BP_MODULE)
    if lib is None:
        print('build lists: Android.bp has no module named "%s"' % BP_MODULE, file=sys.stderr)
        return 1
    bp = lib["props"]
    bp_line = lib["lines"]
    for nested in lib["nested"]:
        problem("Android.bp: %s has a block %s, whose sources and flags are not compared: keep "
                "them in the module's own lists (or teach cmake/check_build_lists.py to read it)"
                % (BP_MODULE, nested))
    for p in ("srcs", "cflags", "cppflags", "cpp_std", "local_include_dirs",
              "export_include_dirs", "version_script"):
        if p in bp and bp[p] is None:
            problem("Android.bp line %d: %s of %s is not a literal string or list of strings, "
                    "which is all this check reads" % (bp_line[p], p, BP_MODULE))
        bp[p] = [bp[p]] if isinstance(bp.get(p), str) else bp.get(p) or []
    if "exclude_srcs" in bp:
        problem("Android.bp line %d: exclude_srcs: list srcs file by file instead"
                % bp_line["exclude_srcs"])

    # --- the library's sources -----------------------------------------------------------------
    cmake_name = "CMake (QEN_SOURCES in cmake/Sources.cmake)"
    bp_name = "Android.bp (srcs of %s)" % BP_MODULE
    cmake_sources = tree_relative(L["OBJECTS_SOURCES"])
    bp_sources = []
    for source in bp["srcs"]:
        if re.search(r"[*?]", source):
            problem("Android.bp srcs has the glob %s: list the files, one a line" % source)
        else:
            bp_sources.append(source)
    check_order("cmake/Sources.cmake QEN_SOURCES", L["QEN_SOURCES"])
    check_order("Android.bp srcs", bp_sources)
    check_exist(cmake_name, cmake_sources)
    check_exist(bp_name, bp_sources)
    for source in cmake_sources:
        if source not in bp_sources:
            problem('file %s is in %s but not in %s: add "%s", to srcs of libQen_utils in '
                    "Android.bp (line %s), in its sorted place"
                    % (source, cmake_name, bp_name, source, bp_line.get("srcs", "")))
    for source in bp_sources:
        if source not in cmake_sources:
            problem("file %s is in %s but not in %s: add it to QEN_SOURCES in "
                    "cmake/Sources.cmake, or remove it from Android.bp"
                    % (source, bp_name, cmake_name))
    for source in tree_glob("src/**/*.cpp") + tree_glob("src/**/*.cc") + tree_glob("src/**/*.c"):
        if source not in cmake_sources and source not in bp_sources:
            problem("%s is in neither %s nor %s: it is never built"
                    % (source, cmake_name, bp_name))

    # --- the other lists of cmake/Sources.cmake ------------------------------------------------
    # A group g stands for the file <prefix>g<suffix>; the glob is what the list must cover.
    for name, prefix, suffix, covered in (
            ("QEN_TOOL_SOURCES", "", "", "tools/qen/*.cpp"),
            ("QEN_TEST_SUPPORT_SOURCES", "", "", "tests/support/*.cpp"),
            ("QEN_TEST_GROUPS", "tests/", "_test.cpp", "tests/*_test.cpp"),
            ("QEN_BENCH_GROUPS", "bench/", "_bench.cpp", "bench/*_bench.cpp"),
            ("QEN_FUZZ_GROUPS", "fuzz/", "_fuzzer.cpp", "fuzz/*_fuzzer.cpp")):
        check_order("cmake/Sources.cmake " + name, L[name])
        listed = [prefix + entry + suffix for entry in L[name]]
        check_exist("%s (cmake/Sources.cmake)" % name, listed)
        for file in tree_glob(covered):
            if file not in listed:
                problem("%s is in no list: it is never built (add it to %s in "
                        "cmake/Sources.cmake)" % (file, name))

    # --- flags ---------------------------------------------------------------------------------
    # CMake's: the compile options of the library's objects (cmake/Warnings.cmake's
    # QEN_WARNING_FLAGS among them), its definitions and its visibility properties, written as
    # the compiler sees them.
    cmake_flags = [f for f in L["OBJECTS_COMPILE_OPTIONS"] if not CMAKE_VARIANT_FLAGS.search(f)]
    cmake_flags += ["-D" + d for d in L["OBJECTS_COMPILE_DEFINITIONS"]]
    if one("OBJECTS_CXX_VISIBILITY_PRESET"):
        cmake_flags.append("-fvisibility=" + one("OBJECTS_CXX_VISIBILITY_PRESET"))
    if one("OBJECTS_VISIBILITY_INLINES_HIDDEN").upper() in ("1", "ON", "YES", "TRUE", "Y"):
        cmake_flags.append("-fvisibility-inlines-hidden")
    bp_flags = bp["cflags"] + bp["cppflags"]
    for i, flag in enumerate(bp_flags):
        if flag in bp_flags[:i]:
            problem("Android.bp lists the flag %s twice (cflags and cppflags together)" % flag)

    # Flags that Android.bp may have while CMake's build does not, each under its condition.
    # Keep this short: every other flag is on both sides.
    #   -Werror          Android.bp always; CMake with QEN_WERROR=ON only (CI's builds), so that
    #                    a developer's compiler that warns anew does not stop the build
    #   -Wthread-safety, Android.bp always (Soong compiles with clang); CMake when the compiler
    #   -Wclass-varargs  is clang, as GCC has no such warnings
    def android_only_is_fine(flag):
        return ((flag == "-Werror" and one("WERROR") in ("", "0")) or
                (flag in ("-Wthread-safety", "-Wclass-varargs") and
                 "Clang" not in one("COMPILER_ID")))

    # Where CMake's build sets a flag of each kind.
    def cmake_home(flag):
        if flag.startswith("-W"):
            home = "QEN_WARNING_FLAGS in cmake/Warnings.cmake"
        elif flag.startswith("-D"):
            home = "qen_system_defines' definitions in CMakeLists.txt"
        elif flag.startswith("-fvisibility"):
            home = "qen_objects' visibility properties in CMakeLists.txt"
        else:
            home = "qen_objects' compile options in CMakeLists.txt"
        return "CMake (the library's objects: %s)" % home

    bp_flags_name = "Android.bp (cflags or cppflags of %s)" % BP_MODULE
    for flag in dict.fromkeys(bp_flags):
        if flag not in cmake_flags and not android_only_is_fine(flag):
            problem("flag %s is in %s but not in %s" % (flag, bp_flags_name, cmake_home(flag)))
    for flag in dict.fromkeys(cmake_flags):
        if flag not in bp_flags:
            problem("flag %s is in %s but not in %s" % (flag, cmake_home(flag), bp_flags_name))

    # --- the C++ standard, the version script, the include folders -----------------------------
    standard = one("OBJECTS_CXX_STANDARD")
    if not standard:
        cmake_std = "(none: the compiler's default)"
    elif one("OBJECTS_CXX_EXTENSIONS").upper() in ("", "1", "ON", "YES", "TRUE", "Y"):
        cmake_std = "gnu++" + standard
    else:
        cmake_std = "c++" + standard
    bp_std = "".join(bp["cpp_std"]) or "(none: Soong's default)"
    if cmake_std != bp_std:
        problem("C++ standard: %s in CMake (CMAKE_CXX_STANDARD, CMAKE_CXX_EXTENSIONS), %s in "
                "Android.bp (cpp_std)" % (cmake_std, bp_std))

    cmake_script = "(none)"
    for option in L["LIBRARY_LINK_OPTIONS"]:
        m = re.match(r"^(-Wl,|LINKER:)--version-script[=,](.*)$", option)
        if m:
            cmake_script = "".join(tree_relative([m.group(2)]))
    bp_script = "".join(bp["version_script"]) or "(none)"
    if cmake_script != bp_script:
        problem("version script: %s in CMake (QEN_VERSION_SCRIPT, CMakeLists.txt), %s in "
                "Android.bp (version_script)" % (cmake_script, bp_script))
    check_exist("Android.bp (version_script)", bp["version_script"])

    def compare(what, left, left_name, right, right_name):
        for item in left:
            if item not in right:
                problem("%s %s is in %s but not in %s" % (what, item, left_name, right_name))
        for item in right:
            if item not in left:
                problem("%s %s is in %s but not in %s" % (what, item, right_name, left_name))

    bp_includes = list(dict.fromkeys(bp["local_include_dirs"] + bp["export_include_dirs"]))
    compare("include folder", list(dict.fromkeys(tree_relative(L["OBJECTS_INCLUDE_DIRECTORIES"]))),
            "CMake (qen_objects' include directories, CMakeLists.txt)", bp_includes,
            "Android.bp (local_include_dirs or export_include_dirs)")
    compare("exported include folder",
            tree_relative(L["LIBRARY_EXPORTED_INCLUDE_DIRECTORIES"]),
            "CMake (Qen_utils' public include directories, CMakeLists.txt)",
            bp["export_include_dirs"], "Android.bp (export_include_dirs)")

    # --- the tool, the test programs and TEST_MAPPING ------------------------------------------
    # Android.bp has a module for each of the others' lists of cmake/Sources.cmake: cc_binary qen
    # (QEN_TOOL_SOURCES), cc_library_static libQen_utils_test_support
    # (QEN_TEST_SUPPORT_SOURCES) and a cc_test libQen_utils_<group>_test for each group of
    # QEN_TEST_GROUPS that is not in QEN_HOST_ONLY_TEST_GROUPS; TEST_MAPPING names every
    # cc_test. Each problem says what to add where.
    def strings(module, prop):
        v = module["props"].get(prop)
        return [v] if isinstance(v, str) else v or []

    def compare_srcs(module, name, files):
        label = '%s "%s"' % (module["type"], module["props"]["name"])
        srcs = strings(module, "srcs")
        line = module["lines"].get("srcs")
        where = "line %s" % line if line else "which has none yet"
        check_order("Android.bp srcs of " + label, srcs)
        check_exist("Android.bp (srcs of %s)" % label, srcs)
        for file in files:
            if file not in srcs:
                problem('%s is in %s (cmake/Sources.cmake) but not in Android.bp: add "%s", to '
                        "srcs of %s (%s), in its sorted place" % (file, name, file, label, where))
        for file in srcs:
            if file not in files:
                problem("%s is in srcs of %s in Android.bp (line %s) but not in %s: add it to %s "
                        "in cmake/Sources.cmake, or remove it from Android.bp"
                        % (file, label, line, name, name))

    tool = by_name.get(BP_TOOL)
    if tool is None or tool["type"] != "cc_binary":
        problem('Android.bp has no cc_binary "%s" (the tool: QEN_TOOL_SOURCES)' % BP_TOOL)
    else:
        compare_srcs(tool, "QEN_TOOL_SOURCES", L["QEN_TOOL_SOURCES"])
        # qen --version: the -DQEN_VERSION that tools/qen/CMakeLists.txt gives CMake's build.
        bp_version = ""
        for flag in strings(tool, "cflags"):
            m = re.match(r'^-DQEN_VERSION="(.*)"$', flag)
            if m:
                bp_version = m.group(1)
        version = one("PROJECT_VERSION")
        if bp_version != version:
            problem('Android.bp line %s: cc_binary "%s" has QEN_VERSION "%s" where '
                    "project(VERSION) in CMakeLists.txt is %s: make its cflags "
                    '["-DQEN_VERSION=\\"%s\\""]'
                    % (tool["lines"].get("cflags", ""), BP_TOOL, bp_version, version, version))

    support = by_name.get(BP_TEST_SUPPORT)
    if support is None or support["type"] != "cc_library_static":
        problem('Android.bp has no cc_library_static "%s" (the test fixtures: '
                "QEN_TEST_SUPPORT_SOURCES)" % BP_TEST_SUPPORT)
    else:
        compare_srcs(support, "QEN_TEST_SUPPORT_SOURCES", L["QEN_TEST_SUPPORT_SOURCES"])

    groups, host_only = L["QEN_TEST_GROUPS"], L["QEN_HOST_ONLY_TEST_GROUPS"]
    check_order("cmake/Sources.cmake QEN_HOST_ONLY_TEST_GROUPS", host_only)
    for group in host_only:
        if group not in groups:
            problem("QEN_HOST_ONLY_TEST_GROUPS (cmake/Sources.cmake) names %s, which is not in "
                    "QEN_TEST_GROUPS: remove it there" % group)

    bp_tests, bp_test_groups = [], []
    for m in (m for m in modules if m["type"] == "cc_test"):
        name, line = m["props"].get("name", ""), m["line"]
        bp_tests.append(name)
        g = re.match(r"^libQen_utils_(.+)_test$", name)
        group = g.group(1) if g else ""
        if group not in groups:
            problem('Android.bp line %d: cc_test "%s" is no group\'s of QEN_TEST_GROUPS in '
                    "cmake/Sources.cmake (a group g is libQen_utils_g_test): rename or remove it"
                    % (line, name))
            continue
        bp_test_groups.append(group)
        if group in host_only:
            problem('Android.bp line %d: cc_test "%s" is for %s, which QEN_HOST_ONLY_TEST_GROUPS '
                    "in cmake/Sources.cmake leaves out of the device's suite: remove one of the "
                    "two" % (line, name, group))
        if strings(m, "defaults") != [BP_TEST_DEFAULTS]:
            problem('Android.bp line %d: cc_test "%s" needs defaults: ["%s"] (the fixtures, '
                    "gtest, root)" % (line, name, BP_TEST_DEFAULTS))
        # Its group's file, and what else of the tree it tests (a unit of the tool).
        own = "tests/%s_test.cpp" % group
        srcs = strings(m, "srcs")
        if own not in srcs:
            problem('Android.bp line %d: cc_test "%s" does not build %s: make its srcs ["%s"]'
                    % (line, name, own, own))
        for file in srcs:
            if file != own and file not in L["QEN_TOOL_SOURCES"]:
                problem('Android.bp line %s: cc_test "%s" builds %s, which is neither its '
                        "group's file nor one of QEN_TOOL_SOURCES"
                        % (m["lines"].get("srcs"), name, file))
        check_exist('Android.bp (srcs of cc_test "%s")' % name, srcs)
    check_order("Android.bp's cc_test modules (by group)", bp_test_groups)
    for group in groups:
        if group not in host_only and group not in bp_test_groups:
            problem("test group %s (QEN_TEST_GROUPS in cmake/Sources.cmake) has no module in "
                    "Android.bp: add, in its sorted place among the cc_test modules,\n"
                    'cc_test {\n    name: "libQen_utils_%s_test",\n    defaults: ["%s"],\n'
                    '    srcs: ["tests/%s_test.cpp"],\n}\n'
                    'and {"name": "libQen_utils_%s_test"} to "presubmit" in TEST_MAPPING (or, '
                    "where it cannot run on a device, add %s to QEN_HOST_ONLY_TEST_GROUPS in "
                    "cmake/Sources.cmake with the reason)"
                    % (group, group, BP_TEST_DEFAULTS, group, group, group))

    # TEST_MAPPING: every cc_test, under "presubmit", and nothing else.
    mapped = []
    if os.path.exists(mapping_path):
        with open(mapping_path) as f:
            mapping = f.read()
        try:
            json.loads(mapping)
        except ValueError as e:
            problem("TEST_MAPPING is not valid JSON: %s" % e)
        mapped = re.findall(r'"name"[ \t\n]*:[ \t\n]*"([^"]*)"', mapping)
        if '"presubmit"' not in mapping and bp_tests:
            problem('TEST_MAPPING has no "presubmit" list: the cc_test modules of Android.bp go '
                    "there")
    elif bp_tests:
        problem('there is no TEST_MAPPING beside Android.bp: it lists the cc_test modules under '
                '"presubmit"')
    for name in bp_tests:
        if name not in mapped:
            problem('cc_test "%s" of Android.bp is not in TEST_MAPPING: add {"name": "%s"} to '
                    '"presubmit" there' % (name, name))
    for name in mapped:
        if name not in bp_tests:
            problem('TEST_MAPPING names "%s", which is no cc_test of Android.bp: remove it there'
                    % name)

    # --- the verdict ---------------------------------------------------------------------------
    if problems:
        print("build lists: %d problem(s) (above); the lists are cmake/Sources.cmake, Android.bp "
              "and TEST_MAPPING, the flags cmake/Warnings.cmake, CMakeLists.txt and Android.bp"
              % len(problems), file=sys.stderr)
        return 1
    print("build lists: CMake and Android.bp agree: %d sources, %d flags, %s, version script %s, "
          "include folders %s; the tool's sources, the test fixtures and %d test groups (%d "
          "host-only), all in TEST_MAPPING; every source file of src/, tests/, bench/, fuzz/ and "
          "tools/qen/ is listed"
          % (len(cmake_sources), len(bp_flags), bp_std, bp_script, " ".join(bp_includes),
             len(bp_tests), len(host_only)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
