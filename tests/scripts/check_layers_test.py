#!/usr/bin/python3
"""The layer check: passes on the tree, fails on includes that cross an edge
not declared, planted in a temporary copy of the tree."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(TOP, "scripts", "check_layers.py")


def run_check(root):
    result = subprocess.run(["/usr/bin/python3", CHECK, "--root", root],
                            capture_output=True, text=True, check=False)
    return result.returncode, result.stdout + result.stderr


def source_files():
    """The tree's own files: what git tracks plus what it would add (not
    ignored), so that a unit root or build folder left by a run stays out."""
    listed = subprocess.run(["git", "-C", TOP, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=False)
    if listed.returncode != 0:
        return None
    return [name for name in listed.stdout.decode("utf-8", "surrogateescape").split("\0") if name]


def copy_tree(destination):
    files = source_files()
    if files is None:  # not a checkout: every regular file but build output
        def ignore(directory, names):
            return [n for n in names if n in (".git", "build", "run") or n.startswith("build-")
                    or not (os.path.isdir(os.path.join(directory, n))
                            or os.path.isfile(os.path.join(directory, n)))]
        shutil.copytree(TOP, destination, ignore=ignore, symlinks=True)
        return
    for name in files:
        source = os.path.join(TOP, name)
        if not os.path.isfile(source):  # deleted in the work tree, or not a plain file
            continue
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)


class RealTree(unittest.TestCase):
    def test_the_tree_passes(self):
        rc, output = run_check(TOP)
        self.assertEqual(rc, 0, output)
        self.assertIn("layer check: ok", output)


class PlantedIncludes(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.temp.name, "tree")
        copy_tree(self.root)

    def tearDown(self):
        self.temp.cleanup()

    def plant(self, rel_path, text):
        path = os.path.join(self.root, rel_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def test_undeclared_edges_fail_naming_file_and_line(self):
        # (file planted, its text, the line the check must name)
        cases = [
            ("core/PlantedUp.cpp", '// up\n#include "records/CaptureDeviceCommand.h"\n',
             "core/PlantedUp.cpp:2:"),
            ("transport/PlantedSideways.h",
             '#pragma once\n#include <string>\n#include "messaging/connection/packets/BinaryPacket.h"\n',
             "transport/PlantedSideways.h:3:"),
            # relative to the including file's folder
            ("records/PlantedRelative.cpp", '#include "../transport/TcpConnection.h"\n',
             "records/PlantedRelative.cpp:1:"),
            # the deepest folder decides: packets may not use the connection library
            ("messaging/connection/packets/PlantedDeep.cpp",
             '#include "messaging/connection/MessagingConnectionContext.h"\n',
             "messaging/connection/packets/PlantedDeep.cpp:1:"),
            # a subfolder without a library of its own belongs to the one above
            ("core/inner/PlantedInner.h", '  #  include "transport/UdpDatagrams.h"\n',
             "core/inner/PlantedInner.h:1:"),
            # test helpers are no library's
            ("transport/PlantedTests.cpp", '#include "tests/support/temp_root.h"\n',
             "transport/PlantedTests.cpp:1:"),
        ]
        for rel_path, text, named in cases:
            with self.subTest(file=rel_path):
                self.plant(rel_path, text)
                rc, output = run_check(self.root)
                self.assertEqual(rc, 1, output)
                self.assertIn(named, output)
                os.remove(os.path.join(self.root, rel_path))
        rc, output = run_check(self.root)
        self.assertEqual(rc, 0, output)

    def test_the_hub_management_header_is_closed_to_the_layers_above(self):
        # The graph allows these edges; the hub's whole face is still refused.
        include = '#include <string>\n#include "messaging/hub/MessagingProtocolManagement.h"\n'
        for rel_path in ("web/http/PlantedHub.cpp", "web/streaming/PlantedHub.h", "recording/PlantedHub.cpp",
                         "distribution/PlantedHub.cpp", "media/PlantedHub.h"):
            with self.subTest(file=rel_path):
                self.plant(rel_path, include)
                rc, output = run_check(self.root)
                self.assertEqual(rc, 1, output)
                self.assertIn(rel_path + ":2:", output)
                self.assertIn("role interfaces", output)
                os.remove(os.path.join(self.root, rel_path))
        # the hub itself, the application and the role headers stay open
        self.plant("messaging/hub/PlantedOwn.cpp", include)
        self.plant("app/PlantedApp.cpp", include)
        self.plant("web/http/PlantedRoles.cpp", '#include "messaging/hub/HubServices.h"\n')
        rc, output = run_check(self.root)
        self.assertEqual(rc, 0, output)

    def test_declared_edges_and_system_headers_pass(self):
        self.plant("messaging/connection/PlantedDown.cpp",
                   '#include <vector>\n#include "transport/TcpConnection.h"\n'
                   '#include "messaging/connection/packets/BinaryPacket.h"\n#include "records/GeoFences.h"\n'
                   '#include "core/Locks.h"\n#include "ConnectionsSet.h"\n#include "NoSuchGenerated.h"\n')
        rc, output = run_check(self.root)
        self.assertEqual(rc, 0, output)

    def test_a_new_folder_joins_through_the_function(self):
        rc, output = run_check(self.root)
        self.assertEqual(rc, 0, output)
        before = int(re.search(r"\((\d+) libraries", output).group(1))
        self.plant("newlayer/CMakeLists.txt", "vrx_add_layer_library(vrx_newlayer USES vrx_records vrx_core)\n")
        self.plant("newlayer/Fine.cpp", '#include "records/GeoFences.h"\n#include "core/Locks.h"\n')
        rc, output = run_check(self.root)
        self.assertEqual(rc, 0, output)
        self.assertIn("%d libraries" % (before + 1), output)
        self.plant("newlayer/Wrong.cpp", '#include "transport/TcpServer.h"\n')
        rc, output = run_check(self.root)
        self.assertEqual(rc, 1, output)
        self.assertIn("newlayer/Wrong.cpp:1:", output)
        # and nothing below may use it undeclared
        os.remove(os.path.join(self.root, "newlayer/Wrong.cpp"))
        self.plant("records/PlantedNew.cpp", '#include "newlayer/Fine.h"\n')
        self.plant("newlayer/Fine.h", "#pragma once\n")
        rc, output = run_check(self.root)
        self.assertEqual(rc, 1, output)
        self.assertIn("records/PlantedNew.cpp:1:", output)

    def test_a_wrong_graph_is_refused(self):
        records_cmake = os.path.join(self.root, "records", "CMakeLists.txt")
        with open(records_cmake, encoding="utf-8") as f:
            original = f.read()
        cases = [
            ("vrx_add_layer_library(vrx_records USES vrx_core vrx_connection)\n", "cycle"),
            ("vrx_add_layer_library(vrx_records USES vrx_core vrx_nothing)\n", "vrx_nothing"),
        ]
        for text, said in cases:
            with self.subTest(declaration=text.strip()):
                with open(records_cmake, "w", encoding="utf-8") as f:
                    f.write(text)
                rc, output = run_check(self.root)
                self.assertEqual(rc, 2, output)
                self.assertIn(said, output)
        with open(records_cmake, "w", encoding="utf-8") as f:
            f.write(original)
        self.assertEqual(run_check(self.root)[0], 0)


if __name__ == "__main__":
    unittest.main()
