#!/usr/bin/python3
"""The layer check itself, on a small tree of its own: every kind of fault it
knows is found at its line, and what is allowed passes.

    check_layers_test.py SOURCE_ROOT
"""
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE_ROOT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
CHECKER = os.path.join(SOURCE_ROOT, "tools", "check-layers.py")

# file: its lines, each followed by the fault it must raise (None: allowed).
TREE = {
    "base/Text.cpp": [
        ('#include "base/Text.h"', None),
        ("#include <unistd.h>", "system header outside platform/"),
        ('#include "platform/Host.h"', "base includes the layer platform"),
    ],
    "platform/iocp/WorkerPool.h": [
        ("#include <asio/io_context.hpp>", None),
        ('#include "platform/com/Control.h"', "and the folders include each other: platform/iocp -> platform/com -> "
                                               "platform/avi -> platform/iocp"),
    ],
    # A layer without a list of folders: any circle of folders is a fault at each of its lines.
    "platform/com/Control.cpp": [
        ('#include "platform/Host.h"', None),
        ('#include "platform/avi/Riff.h"', "and the folders include each other"),
    ],
    "platform/avi/Riff.cpp": [('#include "platform/iocp/WorkerPool.h"', "and the folders include each other")],
    "platform/files/Paths.cpp": [('#include "platform/sync/Event.h"', "and the folders include each other: "
                                                                       "platform/files -> platform/sync -> platform/files")],
    "platform/sync/Event.h": [('#include "platform/files/Paths.h"', "and the folders include each other")],
    "platform/WindowGtk.cpp": [("#include <gtk/gtk.h>", None), ("#include <unistd.h>", None)],
    "platform/Window.cpp": [("#include <gtk/gtk.h>", "GTK header outside")],
    "engine/http/HttpGet.cpp": [("#include <curl/curl.h>", None), ('#include "engine/net/Socket.h"', None)],
    "engine/adapters/file/FTPRAWADP.cpp": [("#include <curl/curl.h>", None),
                                           ('#include "engine/http/HttpGet.h"', None)],
    "engine/file/RawFile.cpp": [
        ("#include <curl/curl.h>", "curl header outside"),
        ('#include "engine/adapters/base/BasADPObject.h"', "includes the higher folder engine/adapters/base/"),
    ],
    "engine/adapters/Stray.cpp": [('#include "engine/net/Socket.h"', "is in no folder of the engine's order")],
    "engine/rtsp/RtspSession.cpp": [("#include <curl/curl.h>", "curl header outside")],
    "engine/bitstream/BitReader.cpp": [
        ('#include "engine/http/HttpGet.h"', "includes the higher folder engine/http/HttpGet.h"),
        ('#include "pipeline/audio/G711.h"', "engine includes the layer pipeline"),
        ("#include <libavcodec/avcodec.h>", "FFmpeg header outside"),
    ],
    "engine/XFactory.cpp": [('#include "engine/adapters/rtsp/RTPADP.h"', None),
                            ('#include "viewer/VidornaCtrl.h"', "engine includes the layer viewer")],
    "pipeline/codec/CodecContext.cpp": [
        ("#include <libavcodec/avcodec.h>", None),
        ("#include <libswscale/swscale.h>", None),
        ("#  include <libavutil/frame.h>", None),
        ('#include "pipeline/player/Player.h"', "includes the higher folder pipeline/player/Player.h"),
    ],
    "pipeline/audio/WaveOutPlayer.cpp": [("#include <SDL2/SDL.h>", None)],
    "pipeline/player/Player.cpp": [('#include "viewer/PlayerConnection.h"', "pipeline includes the layer viewer")],
    "viewer/Overlays.cpp": [
        ("#include <libswscale/swscale.h>", "FFmpeg header outside"),
        ("#include <SDL2/SDL.h>", "SDL header outside"),
        ('#include "pipeline/player/Player.h"', None),
        ('#include "utility/core/EventPath.h"', "viewer includes the layer utility"),
    ],
    "viewer/viewhost/viewhost.cpp": [("#include <gtk/gtk.h>", None), ('#include "viewer/ControlEvents.h"', None)],
    "viewer/interaction/PtzControl.cpp": [('#include "viewer/VidornaCtrl.h"', "includes the higher folder viewer/")],
    "utility/Korvane.cpp": [('#include "viewer/VidornaCtrl.h"', "utility includes the layer viewer"),
                            ('#include "utility/search/EventSearch.h"', None)],
    "utility/search/EventSearch.cpp": [
        ('#include "utility/core/EventPath.h"', None),
        ('#include "utility/devices/DeviceRequests.h"', "includes the higher folder utility/devices/"),
        ('#include "utility/Brimsel.h"', "includes the higher folder utility/Brimsel.h"),
    ],
    "utility/misc/Stray.cpp": [('#include "utility/core/EventPath.h"', "is in no folder of the utility's order")],
    "server/Session/Client.cpp": [
        ("#include <asio.hpp>", "Asio header outside"),
        ('#include "server/Service/WallRoutes.h"', "includes the higher folder server/Service/WallRoutes.h"),
        ('#include "server/Utility/PtrQueue.h"', None),
        ('#include "engine/XExports.h"', "server includes the layer engine"),
    ],
    "display/VantrelDlg.h": [("#include <gtk/gtk.h>", None), ("#include <webkit2/webkit2.h>", None)],
    "display/CommandLine.cpp": [
        ("#include <webkit2/webkit2.h>", "WebKit header outside"),
        ("#include <gtk/gtk.h>", "GTK header outside"),
        ('#include "viewer/VidornaCtrl.h"', "display includes the layer viewer"),
    ],
}


def load_checker():
    spec = importlib.util.spec_from_file_location("check_layers", CHECKER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class CheckLayers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.root = cls.scratch.name
        for relative, lines in TREE.items():
            path = os.path.join(cls.root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write("".join(text + "\n" for text, _ in lines))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_each_fault_is_named_at_its_line_and_nothing_else(self):
        faults = load_checker().check(self.root)
        expected = sorted("%s:%d" % (relative, number)
                          for relative, lines in TREE.items()
                          for number, (_, fault) in enumerate(lines, 1) if fault)
        self.assertEqual(sorted(fault.split(": ")[0] for fault in faults), expected, "\n".join(faults))
        for relative, lines in TREE.items():
            for number, (_, fault) in enumerate(lines, 1):
                if fault:
                    where = "%s:%d: " % (relative, number)
                    found = [line for line in faults if line.startswith(where)]
                    self.assertTrue(found and fault in found[0], "%s%s, found %s" % (where, fault, found))

    def test_the_program_fails_and_counts_the_faults(self):
        run = subprocess.run([sys.executable, CHECKER, self.root], capture_output=True, text=True, check=False)
        count = sum(1 for lines in TREE.values() for _, fault in lines if fault)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout.splitlines()[-1], "%d layer faults" % count)

    def test_a_tree_without_faults_passes(self):
        with tempfile.TemporaryDirectory() as clean:
            for relative, lines in TREE.items():
                allowed = [text for text, fault in lines if not fault]
                path = os.path.join(clean, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write("".join(text + "\n" for text in allowed))
            run = subprocess.run([sys.executable, CHECKER, clean], capture_output=True, text=True, check=False)
            self.assertEqual((run.returncode, run.stdout), (0, "0 layer faults\n"))


if __name__ == "__main__":
    unittest.main()
