#!/usr/bin/python3
"""Proves that a target of the build holds its layer.

A probe that includes one header of a layer is preprocessed with the target's
own include directories and definitions, as the build gives them (a file
written by CMake from the target's properties). A probe of the target's own
layer or of a layer below it must go through; a probe of any other layer,
higher or sideways, must stop because that header is not there to be found.
Which layer may include which comes from tools/check-layers.py.

    layer_probes.py SOURCE_ROOT COMPILER FLAGS_FILE LAYER
"""
import concurrent.futures
import importlib.util
import os
import subprocess
import sys
import tempfile


def load_checker(source_root):
    path = os.path.join(source_root, "tools", "check-layers.py")
    spec = importlib.util.spec_from_file_location("check_layers", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def read_flags(path):
    """The target's include directories and definitions, as -I and -D."""
    flags = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            kind, _, values = line.rstrip("\n").partition("=")
            prefix = {"includes": "-I", "defines": "-D"}[kind]
            flags += [prefix + value for value in values.split("|") if value]
    return flags


def probe_header(source_root, layer):
    """One header of the layer, the shallowest first in name order; None when it has none."""
    found = []
    for folder, _, names in os.walk(os.path.join(source_root, layer)):
        for name in names:
            if name.endswith(".h"):
                relative = os.path.relpath(os.path.join(folder, name), source_root)
                found.append((relative.count("/"), relative))
    return min(found)[1] if found else None


def preprocess(compiler, flags, header, scratch):
    probe = os.path.join(scratch, header.replace("/", "_") + ".cpp")
    with open(probe, "w", encoding="utf-8") as f:
        f.write('#include "%s"\n' % header)
    run = subprocess.run([compiler, "-std=c++20", "-E", "-o", os.devnull, *flags, probe],
                         capture_output=True, text=True, check=False)
    return run.returncode, run.stderr


def main():
    source_root, compiler, flags_file, layer = sys.argv[1:5]
    layers = load_checker(source_root).LAYERS
    allowed = layers[layer]
    flags = read_flags(flags_file)
    if not any(flag.startswith("-I") for flag in flags):
        print("no include directory in %s" % flags_file)
        return 1
    cases = []
    for other in sorted(layers):
        header = probe_header(source_root, other)
        if header:
            cases.append((other, header, other in allowed))
    faults = 0
    with tempfile.TemporaryDirectory() as scratch, concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = [pool.submit(preprocess, compiler, flags, header, scratch) for _, header, _ in cases]
        for (other, header, expected), run in zip(cases, runs):
            status, errors = run.result()
            # gcc's words and clang's for a header the search path does not hold.
            missing = ("%s: No such file or directory" % header in errors
                       or "'%s' file not found" % header in errors)
            if expected:
                good = status == 0
                verdict = "found" if good else "NOT BUILT:\n" + errors
            else:
                # Refused for the right reason: the header itself is not found.
                good = status != 0 and missing
                verdict = "not found" if good else ("FOUND" if status == 0 else "refused otherwise:\n" + errors)
            print("%s %s %s: %s" % ("ok  " if good else "FAIL", layer, "may include" if expected else "must not reach",
                                    header + " " + verdict))
            faults += not good
    print("%d passed, %d failed" % (len(cases) - faults, faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
