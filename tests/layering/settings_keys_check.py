#!/usr/bin/env python3
"""Fails when a settings key of src/store/settings_keys.h is spelled in
another file of src/: as a string literal ("key") or quoted inside an SQL
text ('key'). Every file and key found is named.

A JSON or Firestore field that happens to share a key's name is a wire name,
not a use of the settings table; those files are listed below with the
names they may spell, so a new one is a decision somebody writes down.

Usage: settings_keys_check.py <src directory>
"""
import pathlib
import re
import sys

HEADER = pathlib.Path("store/settings_keys.h")

# file (relative to src/) -> names it spells as wire names
WIRE_NAMES = {
    # the configuration's JSON form
    "store/config_json.cpp": {"enabled", "show_popup", "version"},
    "store/json_reader.cpp": {"enabled", "show_popup", "version"},
    # the device registration's body
    "account/auth_api.cpp": {"enabled", "show_popup"},
    # the usage event's body and the sign-in page's query
    "account/usage_events.cpp": {"version"},
    "account/browser_sign_in.cpp": {"version"},
    # the cloud backup document
    "cloud/cloud_backup.cpp": {"enabled", "show_popup"},
    # the sync metadata document
    "cloud/sync_metadata.cpp": {"last_sync_attempt_at", "last_sync_status"},
    # the update service's update description
    "updater/messages.cpp": {"version"},
}

KEY_DEFINITION = re.compile(r'^inline constexpr const char\* (k\w+) = "([^"]+)";', re.MULTILINE)


def keys_of(header: pathlib.Path) -> dict:
    if not header.is_file():
        sys.exit(f"{header}: missing; the settings keys are named there")
    text = header.read_text(encoding="utf-8")
    keys = {value: name for name, value in KEY_DEFINITION.findall(text)}
    # A key written in another form would go unchecked.
    if not keys or len(keys) != text.count("inline constexpr"):
        sys.exit(f"{header}: every key must read 'inline constexpr const char* kName = \"key\";' "
                 "(the check no longer reads the header)")
    return keys


def main() -> int:
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    src = pathlib.Path(sys.argv[1])
    keys = keys_of(src / HEADER)
    spelled = re.compile(r"""(["'])(%s)\1""" % "|".join(re.escape(k) for k in sorted(keys, key=len, reverse=True)))
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        relative = path.relative_to(src)
        if relative == HEADER:
            continue
        allowed = WIRE_NAMES.get(relative.as_posix(), set())
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            for match in spelled.finditer(line):
                key = match.group(2)
                if key in allowed:
                    continue
                found.append(f"src/{relative.as_posix()}:{number}: settings key \"{key}\" spelled here; "
                             f"use {keys[key]} of settings_keys.h or ask the key's owner")
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} settings key spelling(s) outside src/{HEADER.as_posix()}")
        return 1
    print(f"{len(keys)} settings keys, each spelled only in src/{HEADER.as_posix()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
