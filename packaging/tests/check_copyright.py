#!/usr/bin/env python3
"""The package's copyright file against Debian's machine-readable format and the interface's lock file.

Parsed strictly (python3-debian); every licence short name a Files paragraph uses has its text, inline or
in a stand-alone License paragraph; libssh, the program itself and IBM Plex Mono are there with their
licences; every npm package of the built interface (the lock file's packages that are not build tools,
and lucide-static, whose icons the sprite holds) has its paragraph with its version.
Usage: check_copyright.py COPYRIGHT_FILE PACKAGE_LOCK_JSON
Prints one line per finding; exits 1 when there is any.
"""
import json
import sys

from debian import copyright as dep5

FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
DEV_PACKAGES_IN_THE_PAGE = {"lucide-static"}
SHORT_NAMES = {"MIT": "Expat"}


def main(copyright_path, lock_path):
    findings = []
    with open(copyright_path, encoding="utf-8") as f:
        try:
            parsed = dep5.Copyright(f, strict=True)
        except (dep5.Error, ValueError) as e:
            print(f"the copyright file does not parse: {e}")
            return 1
    if parsed.header.format != FORMAT:
        findings.append(f"Format is {parsed.header.format!r}")

    stand_alone = {p.license.synopsis: p.license.text for p in parsed.all_license_paragraphs()}
    files = list(parsed.all_files_paragraphs())
    for p in files:
        if not p.copyright or not p.copyright.strip():
            findings.append(f"no Copyright for {' '.join(p.files)}")
        if not p.license.text.strip() and not stand_alone.get(p.license.synopsis, "").strip():
            findings.append(f"no text of the licence {p.license.synopsis!r} ({' '.join(p.files)})")

    by_pattern = {pattern: p for p in files for pattern in p.files}

    def expect(pattern, licence, text_contains=None):
        p = by_pattern.get(pattern)
        if p is None:
            findings.append(f"no paragraph for {pattern}")
        elif p.license.synopsis != licence:
            findings.append(f"{pattern} under {p.license.synopsis!r}, expected {licence!r}")
        elif text_contains and text_contains not in (p.license.text or stand_alone.get(licence, "")):
            findings.append(f"the licence text of {pattern} lacks {text_contains!r}")

    expect("*", "all-rights-reserved")
    expect("libssh/*", "LGPL-2.1+~OpenSSL", "/usr/share/common-licenses/LGPL-2.1")
    expect("apps/client/ui/node_modules/@fontsource/ibm-plex-mono/*", "OFL-1.1",
           "SIL OPEN FONT LICENSE Version 1.1")

    with open(lock_path, encoding="utf-8") as f:
        lock = json.load(f)
    for path, entry in lock.get("packages", {}).items():
        if "node_modules/" not in path:
            continue
        name = path[path.rindex("node_modules/") + len("node_modules/"):]
        if entry.get("dev") and name not in DEV_PACKAGES_IN_THE_PAGE:
            continue
        pattern = f"apps/client/ui/{path}/*"
        licence = SHORT_NAMES.get(entry.get("license"), entry.get("license"))
        expect(pattern, licence)
        p = by_pattern.get(pattern)
        if p is not None and f"{name} {entry['version']}" not in (p.comment or ""):
            findings.append(f"{pattern} does not name {name} {entry['version']}: {p.comment!r}")

    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
