#!/usr/bin/python3
"""The test command's builds still catch what unity batches could hide.

A small tree planted in a temporary folder uses the project's own CMake
functions (cmake/*.cmake) and is built with the settings the test command
gives its builds (the arrays in scripts/test.sh):
- a header that forgets an include it needs fails the plain build, which
  compiles one file at a time, though a unity batch hides it;
- two files of one library with the same internal name fail the lock-check
  build, which compiles each library as one unit;
- a test file that forgets an include fails the plain build, though the
  sanitizer builds' unity batches hide it;
- test files that share helper names still build in unity batches;
- a clean library passes every one of those builds.
"""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TEST_COMMAND = os.path.join(TOP, "scripts", "test.sh")


def build_args(name):
    """The cmake arguments of one of the test command's builds."""
    with open(TEST_COMMAND, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^%s_args=\(([^)]*)\)$" % name, text, re.M)
    if not m:
        raise AssertionError(f"scripts/test.sh has no {name}_args")
    return shlex.split(m.group(1).replace("\n", " "))


TOP_CMAKE = """cmake_minimum_required(VERSION 3.25)
project(planted LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(VRX_SANITIZE "" CACHE STRING "as the tree's own")
option(VRX_TESTS "as the tree's own" OFF)
option(VRX_FUZZ "as the tree's own" OFF)
include({top}/cmake/Warnings.cmake)
include({top}/cmake/Sanitizers.cmake)
include({top}/cmake/Layers.cmake)
include({top}/cmake/Unity.cmake)
add_subdirectory(lib)
if(VRX_TESTS)
  file(GLOB _files ${{CMAKE_CURRENT_SOURCE_DIR}}/tests/*_test.cpp)
  vrx_unity_sources(_tests planted_tests ${{_files}})
  add_executable(planted_tests ${{_tests}} ${{CMAKE_CURRENT_SOURCE_DIR}}/tests/main.cpp)
  target_link_libraries(planted_tests PRIVATE vrx_planted)
  vrx_warnings(planted_tests)
endif()
"""

CLEAN = {
    "lib/CMakeLists.txt": "vrx_add_layer_library(vrx_planted)\n",
    "lib/Names.h": "#pragma once\n#include <string>\nstd::string Greeting();\nint Width();\nint& Total();\n",
    # the file that a unity batch puts first: it includes <string> for all
    "lib/Aaa.cpp": '#include <string>\n#include "lib/Names.h"\n'
                   'int Width() { return static_cast<int>(std::string("abc").size()); }\n',
    "lib/Names.cpp": '#include "lib/Names.h"\nstd::string Greeting() { return "hi"; }\n'
                     "int& Total() { static int total = 0; return total; }\n",
    # two test files with the same helper name, each adding to the total
    # when it starts, as tests register themselves
    "tests/a_test.cpp": '#include "lib/Names.h"\nnamespace {\nint Helper() { return Width(); }\n'
                        "const int kAdded = (Total() += Helper());\n}\n",
    "tests/b_test.cpp": '#include "lib/Names.h"\nnamespace {\nint Helper() { return 2 * Width(); }\n'
                        "const int kAdded = (Total() += Helper());\n}\n",
    "tests/main.cpp": '#include "lib/Names.h"\nint main() { return Total() == 9 ? 0 : 1; }\n',
}


class PlantedBuilds(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.temp.name, "tree")
        self.plant(CLEAN)
        with open(os.path.join(self.root, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(TOP_CMAKE.format(top=TOP))

    def tearDown(self):
        self.temp.cleanup()

    def plant(self, files):
        for rel, text in files.items():
            path = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

    def build(self, name, args, clang=False):
        """(ok, output) of a configure and build in its own folder."""
        out = os.path.join(self.temp.name, name)
        shutil.rmtree(out, ignore_errors=True)
        env = dict(os.environ, CCACHE_DISABLE="1")
        if clang:
            env.update(CC="clang", CXX="clang++")
        configure = subprocess.run(
            ["cmake", "-S", self.root, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
             "-DVRX_WERROR=ON", *args], capture_output=True, text=True, env=env, check=False)
        if configure.returncode != 0:
            return False, configure.stdout + configure.stderr
        built = subprocess.run(["cmake", "--build", out, "-j", "4"], capture_output=True, text=True,
                               env=env, check=False)
        return built.returncode == 0, built.stdout + built.stderr

    def plain(self):
        return self.build("plain", build_args("plain") + ["-DVRX_TESTS=ON"])

    def lock_check(self):
        return self.build("fuzz", build_args("fuzz"), clang=True)

    def sanitizer(self, name):
        return self.build(name, build_args(name) + ["-DVRX_TESTS=ON"])

    def test_a_clean_tree_passes_every_build_and_tests_share_helper_names_in_a_batch(self):
        for name, result in (("plain", self.plain()), ("lock check", self.lock_check()),
                             ("unity", self.build("unity", ["-DVRX_UNITY=ON", "-DVRX_UNITY_LIBRARIES=ON",
                                                            "-DVRX_TESTS=ON"]))):
            with self.subTest(build=name):
                ok, output = result
                self.assertTrue(ok, output)
        with open(os.path.join(self.temp.name, "unity", "unity", "planted_tests_0.cpp"),
                  encoding="utf-8") as f:
            self.assertEqual(len(re.findall(r"namespace \{ namespace vrx_unity_\w+_f\d", f.read())), 2)
        self.assertEqual(subprocess.run([os.path.join(self.temp.name, "unity", "planted_tests")],
                                        check=False).returncode, 0)

    def test_a_header_that_forgets_an_include_fails_the_plain_build(self):
        self.plant({"lib/Names.h": "#pragma once\nstd::string Greeting();\nint Width();\nint& Total();\n"})
        # a unity batch hides it: Aaa.cpp's <string> comes first
        ok, output = self.build("unity", ["-DVRX_UNITY_LIBRARIES=ON"])
        self.assertTrue(ok, output)
        ok, output = self.plain()
        self.assertFalse(ok, output)
        self.assertRegex(output, r"lib/Names\.h:2:\d+: error: .*string")

    def test_two_files_of_a_library_with_one_internal_name_fail_the_lock_check_build(self):
        twice = "namespace {\nint Twice(int x) { return 2 * x; }\n}\n"
        self.plant({"lib/One.cpp": twice + "int One() { return Twice(1); }\n",
                    "lib/Two.cpp": twice + "int Two() { return Twice(2); }\n"})
        ok, output = self.plain()
        self.assertTrue(ok, output)  # legal, one file at a time
        ok, output = self.lock_check()
        self.assertFalse(ok, output)
        self.assertRegex(output, r"lib/Two\.cpp:2:\d+: error: redefinition of .*Twice")

    def test_a_test_file_that_forgets_an_include_fails_the_plain_build(self):
        # std::string without <string>: the other test files' lib/Names.h
        # brings it into their batch
        self.plant({"tests/c_test.cpp": 'namespace {\nconst std::string kName = "c";\n}\n'})
        for name in ("asan", "tsan"):
            with self.subTest(build=name):
                ok, output = self.sanitizer(name)
                self.assertTrue(ok, output)
        ok, output = self.plain()
        self.assertFalse(ok, output)
        self.assertRegex(output, r"tests/c_test\.cpp:2:\d+: error: .*string")


if __name__ == "__main__":
    unittest.main()
