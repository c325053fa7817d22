#!/usr/bin/env python3
"""Writes the installation's licence folder for a built program.

The components are the Debian packages the program links (the shared
libraries it names directly, found with ldd and dpkg -S), the packages
whose headers are compiled into it (given with --compiled-in), and the
libraries set-up fetches from elsewhere (FETCHED, with their own licence). For each:
the version and Homepage from dpkg-query, the licence named by its Debian
copyright file, and that copyright file itself as <package>.txt.

usage: make_licence_folder.py --program BIN --out DIR --version V
                              [--compiled-in PKG ...]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCES_URL = "https://sources.debian.org/"

# Libraries that set-up fetches from outside Debian's archive (the ONNX Runtime
# library comes from the npm package onnxruntime-node): named by their file,
# with the project's own licence text.
MIT_TEXT = """MIT License

Copyright (c) Microsoft Corporation

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.
"""
FETCHED = {
    "libonnxruntime.so.1": {
        "name": "onnxruntime",
        "version": "1.30 (npm onnxruntime-node)",
        "licence": "MIT",
        "url": "https://github.com/microsoft/onnxruntime",
        "text": MIT_TEXT,
    },
}


def run(args):
    return subprocess.run(args, check=False, capture_output=True, text=True)


def needed_libraries(program):
    out = run(["readelf", "-d", program])
    if out.returncode != 0:
        sys.exit(f"readelf failed on {program}: {out.stderr.strip()}")
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out.stdout)


def resolved_paths(program):
    paths = {}
    out = run(["ldd", program])
    for line in out.stdout.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m:
            paths[m.group(1)] = m.group(2)
        else:
            m = re.match(r"\s*(/\S+) \(", line)
            if m:
                paths[os.path.basename(m.group(1))] = m.group(1)
    return paths


def owning_package(path):
    candidates = [path, os.path.realpath(path)]
    for p in list(candidates):
        if p.startswith("/lib"):
            candidates.append("/usr" + p)
        elif p.startswith("/usr/lib"):
            candidates.append(p[len("/usr"):])
    for p in candidates:
        out = run(["dpkg-query", "-S", p])
        if out.returncode == 0 and out.stdout:
            return out.stdout.split(":", 1)[0].strip()
    return None


def package_fields(package):
    out = run(["dpkg-query", "-W", "-f=${Version}\t${Homepage}\t${source:Package}", package])
    if out.returncode != 0:
        sys.exit(f"dpkg-query does not know {package}: {out.stderr.strip()}")
    version, homepage, source = (out.stdout.split("\t") + ["", "", ""])[:3]
    return version, homepage, source or package


def licence_name(copyright_text):
    """The licence of the Files: * paragraph of a machine-readable copyright
    file, else its first License: line."""
    paragraphs = re.split(r"\n\s*\n", copyright_text)
    for paragraph in paragraphs:
        if re.search(r"^Files:\s*\*\s*$", paragraph, re.M):
            m = re.search(r"^License:\s*(\S.*)$", paragraph, re.M)
            if m:
                return m.group(1).strip()
    m = re.search(r"^License:\s*(\S.*)$", copyright_text, re.M)
    return m.group(1).strip() if m else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--compiled-in", nargs="*", default=[])
    args = parser.parse_args()

    uses = {}
    fetched = []
    paths = resolved_paths(args.program)
    for library in needed_libraries(args.program):
        if library in FETCHED:
            fetched.append(FETCHED[library])
            continue
        path = paths.get(library)
        package = owning_package(path) if path else None
        if package is None:
            sys.exit(f"no Debian package holds {library} ({path})")
        uses.setdefault(package, []).append(f"linked library {library}")
    for package in args.compiled_in:
        uses.setdefault(package, []).append("compiled in from its headers")

    components = []
    texts = {}
    for package in sorted(uses):
        version, homepage, source = package_fields(package)
        copyright_path = f"/usr/share/doc/{package}/copyright"
        text = None
        if os.path.isfile(copyright_path):
            with open(copyright_path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        file_name = f"{package}.txt" if text is not None else None
        if file_name:
            texts[file_name] = text
        components.append({
            "name": package,
            "version": version,
            "licence": (licence_name(text) if text else None) or "see the package's copyright file",
            "use": "; ".join(uses[package]),
            "url": homepage or f"https://tracker.debian.org/pkg/{source}",
            "file": file_name,
        })

    for entry in fetched:
        file_name = f"{entry['name']}.txt"
        texts[file_name] = entry["text"]
        components.append({
            "name": entry["name"],
            "version": entry["version"],
            "licence": entry["licence"],
            "use": "linked library, fetched by set-up",
            "url": entry["url"],
            "file": file_name,
        })

    index = {
        "version": args.version,
        "statements": [
            "Morvane uses the components below, taken from the Debian packages named.",
            "Each licence text is the package's Debian copyright file.",
            "The sources of every package are available from Debian.",
        ],
        "sourcesUrl": SOURCES_URL,
        "components": components,
    }
    readme = ("Third-party notices of Morvane\n\n"
              "components.json lists the Debian packages Morvane links or compiles in, with\n"
              "their versions, licences and home pages. <package>.txt is that package's\n"
              f"Debian copyright file. Sources: {SOURCES_URL}\n")

    # Built beside the destination and swapped in whole, so a reader never
    # sees half a folder.
    out = os.path.abspath(args.out)
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".licenses-", dir=parent)
    os.chmod(work, 0o755)
    files = dict(texts)
    files["components.json"] = json.dumps(index, indent=2, ensure_ascii=False) + "\n"
    files["README.txt"] = readme
    for name, content in files.items():
        with open(os.path.join(work, name), "w", encoding="utf-8") as f:
            f.write(content)
        os.chmod(os.path.join(work, name), 0o644)
    # Builds in other folders of the same tree may relink the program at the
    # same moment: whoever swaps last wins, and nobody fails.
    for _ in range(10):
        try:
            os.rename(work, out)
            return
        except OSError:
            old = tempfile.mkdtemp(prefix=".licenses-old-", dir=parent)
            try:
                os.rename(out, os.path.join(old, "licenses"))
            except FileNotFoundError:
                pass
            shutil.rmtree(old, ignore_errors=True)
    sys.exit(f"could not put the licence folder at {out}")


if __name__ == "__main__":
    main()
