#!/usr/bin/env python3
"""Reads a JSON report of `vuro info --json` or `vuro check --json` with Python's own parser,
checks it against the documented schema (every key there, of its type, and no other), and
prints one summary line per file for the test to compare:

  info:  PATH <tab> frames <tab> keyFrames <tab> stream kinds <tab> cut afterFrame or -
  check: PATH <tab> verdict <tab> frameCount <tab> frame entries <tab> cut entry index or -
         <tab> unrecognised frame indexes, comma separated

usage: report_schema.py info|check REPORT.json
"""
import json
import sys

INT, STR, BOOL, NUM, NULL = "int", "str", "bool", "num", "null"


def kind(v):
    if v is None:
        return NULL
    if isinstance(v, bool):
        return BOOL
    if isinstance(v, int):
        return INT
    if isinstance(v, float):
        return NUM
    if isinstance(v, str):
        return STR
    return type(v).__name__


def check(obj, schema, where, errors):
    """schema: {key: (types, sub-schema or None)}; a sub-schema of a list is for its items."""
    if not isinstance(obj, dict):
        errors.append(f"{where}: not an object")
        return
    if set(obj) != set(schema):
        errors.append(f"{where}: keys {sorted(obj)} are not {sorted(schema)}")
    for key, (types, sub) in schema.items():
        if key not in obj:
            continue
        v = obj[key]
        k = kind(v)
        if k == INT and NUM in types:
            k = NUM
        if isinstance(v, list):
            k = "list"
        elif isinstance(v, dict):
            k = "object"
        if k not in types:
            errors.append(f"{where}.{key}: {k} is not one of {types}")
            continue
        if k == "object" and sub is not None:
            check(v, sub, f"{where}.{key}", errors)
        if k == "list" and sub is not None:
            for i, item in enumerate(v):
                if sub == STR:
                    if not isinstance(item, str):
                        errors.append(f"{where}.{key}[{i}]: not a string")
                else:
                    check(item, sub, f"{where}.{key}[{i}]", errors)


CUT = {"afterFrame": ((INT,), None), "of": ((INT,), None), "offset": ((INT,), None), "what": ((STR,), None)}
BROKEN = {"afterFrame": ((INT,), None), "offset": ((INT,), None), "what": ((STR,), None)}
DAMAGE = {"cut": ((NULL, "object"), CUT), "brokenIndex": ((NULL, "object"), BROKEN)}
STREAM = {"index": ((INT,), None), "kind": ((STR,), None), "format": ((STR, NULL), None),
          "handler": ((STR,), None), "channels": ((INT,), None), "sampleRate": ((INT,), None),
          "played": ((BOOL,), None)}
RATE = {"num": ((INT,), None), "den": ((INT,), None), "fps": ((NUM,), None), "variable": ((BOOL,), None)}
INFO_FILE = {
    "path": ((STR,), None), "container": ((STR,), None), "codec": ((STR, NULL), None),
    "module": ((STR, NULL), None), "unsupported": ((STR, NULL), None), "compression": ((STR,), None),
    "handler": ((STR,), None), "width": ((INT,), None), "height": ((INT,), None), "topDown": ((BOOL,), None),
    "bitsPerPixel": ((INT,), None), "paletteEntries": ((INT,), None), "frames": ((INT,), None),
    "declaredFrames": ((INT,), None), "rate": ((NULL, "object"), RATE), "duration": ((NUM, NULL), None),
    "keyFrames": ((INT, NULL), None), "keyFrameMarks": ((STR,), None), "emptyFrames": ((INT,), None),
    "paletteChanges": ((INT,), None), "streams": (("list",), STREAM), "index": ((STR,), None),
    "fileSize": ((INT,), None), "decodable": ((BOOL,), None), "frameBytes": ((INT, NULL), None),
    "damage": (("object",), DAMAGE), "warnings": (("list",), STR),
}
INFO_ERROR = {"path": ((STR,), None), "error": ((STR,), None)}
FRAME = {"index": ((INT,), None), "offset": ((INT,), None), "size": ((INT,), None),
         "key": ((BOOL, NULL), None), "empty": ((BOOL,), None), "unrecognised": ((BOOL,), None),
         "cut": ((BOOL,), None)}
CHECK_FILE = {
    "path": ((STR,), None), "verdict": ((STR,), None), "message": ((STR, NULL), None),
    "container": ((STR, NULL), None), "codec": ((STR, NULL), None), "module": ((STR, NULL), None),
    "compression": ((STR, NULL), None), "width": ((INT, NULL), None), "height": ((INT, NULL), None),
    "frameCount": ((INT,), None), "declaredFrames": ((INT, NULL), None), "damage": (("object",), DAMAGE),
    "unrecognisedFrames": ((INT,), None), "warnings": (("list",), STR), "frames": (("list",), FRAME),
}
VERDICTS = {"sound", "damaged", "unsupported", "unreadable", "not checked"}


def main():
    what, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        doc = json.loads(f.read().decode("utf-8"))
    errors = []
    if set(doc) != {"schema", "files"} or doc["schema"] != f"vuro-{what}/1":
        errors.append(f"top level: {sorted(doc)} / {doc.get('schema')}")
    lines = []
    for i, f in enumerate(doc.get("files", [])):
        where = f"files[{i}]"
        if what == "info":
            if "error" in f:
                check(f, INFO_ERROR, where, errors)
                lines.append(f"{f['path']}\terror")
                continue
            check(f, INFO_FILE, where, errors)
            if f.get("keyFrameMarks") not in ("all", "none", "before-break"):
                errors.append(f"{where}.keyFrameMarks: {f.get('keyFrameMarks')}")
            cut = (f.get("damage") or {}).get("cut")
            lines.append("\t".join([f["path"], str(f.get("frames")), str(f.get("keyFrames")),
                                    ",".join(s["kind"] for s in f.get("streams", [])),
                                    str(cut["afterFrame"]) if cut else "-"]))
        else:
            check(f, CHECK_FILE, where, errors)
            if f.get("verdict") not in VERDICTS:
                errors.append(f"{where}.verdict: {f.get('verdict')}")
            frames = f.get("frames", [])
            whole = [fr for fr in frames if not fr["cut"]]
            if [fr["index"] for fr in whole] != list(range(len(whole))):
                errors.append(f"{where}.frames: indexes are not 0 to {len(whole) - 1}")
            cuts = [fr["index"] for fr in frames if fr["cut"]]
            if cuts and frames[-1]["cut"] is not True:
                errors.append(f"{where}.frames: the cut entry is not the last")
            for fr in whole:
                if fr["empty"] != (fr["size"] == 0):
                    errors.append(f"{where}.frames[{fr['index']}]: empty and size disagree")
            lines.append("\t".join([f["path"], f["verdict"], str(f["frameCount"]), str(len(frames)),
                                    str(cuts[0]) if cuts else "-",
                                    ",".join(str(fr["index"]) for fr in frames if fr["unrecognised"])]))
    if errors:
        print("\n".join(errors), file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
