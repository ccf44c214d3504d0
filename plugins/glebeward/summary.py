# The summary of the declarer's last emission, run as
#   python3 -c <this text> <declaration.json> <stack.tf.json>
# It prints one compact JSON object {"declaration":...,"stack":...}. A file
# whose shape is not the one read here (a top-level array, a machine or
# roster entry that is not an object, a resource value without entries)
# ends the script with python3's error on stderr.
import json
import sys


def no_constants(name):
    # NaN and Infinity are not JSON; python3 would read them.
    raise ValueError("not JSON: " + name)


def load(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return None, {"path": path, "error": "absent"}
    except OSError as e:
        return None, {"path": path, "error": str(e)}
    try:
        return (json.loads(raw, parse_constant=no_constants), len(raw)), None
    except ValueError as e:
        return None, {"path": path, "error": str(e)}


def declaration(path):
    got, failed = load(path)
    if failed:
        return failed
    d, size = got
    return {
        "path": path,
        "bytes": size,
        "generatedAt": d.get("generatedAt"),
        "complete": d.get("complete"),
        "sources": d.get("sources") or {},
        "machines": [m.get("name") for m in d.get("machines") or []],
        "units": len(d.get("units") or []),
        "berths": len(d.get("berths") or []),
        "allocations": len(d.get("allocations") or []),
        "cloudflareLive": d.get("cloudflareLive"),
        "roster": [
            {"name": r.get("name"), "family": r.get("family"), "account": r.get("accountIndex")}
            for r in d.get("cloudflareDeclared") or []
        ],
    }


def stack(path):
    got, failed = load(path)
    if failed:
        return failed
    s, size = got
    types = {kind: len(entries) for kind, entries in (s.get("resource") or {}).items()}
    return {"path": path, "bytes": size, "resources": sum(types.values()), "types": types}


print(json.dumps({"declaration": declaration(sys.argv[1]), "stack": stack(sys.argv[2])}, separators=(",", ":")))
