"""Compares what a fleet play reported with each host's tree, read from outside.

snapshot HOSTS_DIR OUT     records every host's /home and /srv (the scratch
                           directories bound there in its namespace)
same A B                   whether two snapshots hold the same objects, their
                           times aside
verify [options]           checks one play: the recap, each host's results
                           (the tree callback's file) against the request and
                           against the tree before and after the play

Prints one "ok   ..." or "FAIL ..." line per check, the faults below a
failing one, and exits 0 whatever failed: scripts/test-fleet counts.
"""

import argparse
import json
import os
import re
import stat
import sys

import yaml

SCRATCH_MOUNTS = ("/home", "/srv")


def entry(path):
    """(type, mode, uid, gid, size, change time): a change sent to an object
    moves its change time even where it sets what was there already."""
    st = os.lstat(path)
    kind = "d" if stat.S_ISDIR(st.st_mode) else "f" if stat.S_ISREG(st.st_mode) else "o"
    return [kind, "%03o" % stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_size if kind == "f" else 0,
            st.st_ctime_ns]


def host_tree(root):
    """Every object at and below the host's scratch mounts, by its path on the host."""
    tree = {}
    for mount in SCRATCH_MOUNTS:
        top = root + mount
        tree[mount] = entry(top)
        for parent, dirs, files in os.walk(top):
            for name in dirs + files:
                full = os.path.join(parent, name)
                tree[mount + full[len(top):]] = entry(full)
    return tree


def timeless(tree):
    return {p: v[:5] for p, v in tree.items()}


def hosts_in(hosts_dir):
    return sorted(name for name in os.listdir(hosts_dir) if name.startswith("host"))


def snapshot(hosts_dir, out):
    trees = {host: host_tree(os.path.join(hosts_dir, host)) for host in hosts_in(hosts_dir)}
    with open(out, "w") as f:
        json.dump(trees, f, sort_keys=True)


def same(a, b):
    with open(a) as f, open(b) as g:
        first, second = json.load(f), json.load(g)
    faults = [(host, p) for host in sorted(set(first) | set(second))
              for p in sorted(set(first.get(host, {})) | set(second.get(host, {})))
              if timeless(first.get(host, {})).get(p) != timeless(second.get(host, {})).get(p)]
    for host, p in faults[:10]:
        print("%s: %s differs" % (host, p))
    return 1 if faults else 0


def accounts(root):
    """The host's own user and group ids by name, from the files bound in its namespace."""
    def ids(name, field):
        with open(os.path.join(root, name)) as f:
            return {line.split(":")[0]: int(line.split(":")[field]) for line in f if line.strip()}
    return ids("passwd", 2), ids("group", 2)


def recap(log):
    """host -> {ok, changed, unreachable, failed, ...} from the default callback's recap."""
    counts = {}
    with open(log) as f:
        for line in f:
            m = re.match(r"^(host\d+)\s+:\s+(.*)$", line)
            if m:
                counts[m.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2))}
    return counts


class Report:
    def __init__(self, play):
        self.play = play

    def check(self, what, faults):
        print("%s %s: %s" % ("ok  " if not faults else "FAIL", self.play, what))
        for fault in faults[:10]:
            print("     | " + fault)
        if len(faults) > 10:
            print("     | ... and %d more" % (len(faults) - 10))


def would_change(item, before):
    """Whether the item asks for anything the tree before the play does not hold."""
    here = before.get(item["path"])
    if item.get("state") == "absent":
        return here is not None
    if item.get("moved_from") and here is None:
        return before.get(item["moved_from"]) is not None
    if here is None:
        return True
    return "mode" in item and here[1] != item["mode"]


def foreseen_faults(result, item, before):
    """How what check mode says the home would be differs from what the request makes of the tree."""
    moving = item.get("moved_from") and item["path"] not in before
    here = before.get(item["moved_from"] if moving else item["path"])
    if item.get("state") == "absent":
        foreseen = {"exists": False}
    else:
        foreseen = {"exists": True, "mode": item.get("mode") or (here[1] if here else "750")}
    reported = {k: result.get(k) for k in foreseen}
    return [] if reported == foreseen else ["%s would be %s, not %s" % (item["path"], reported, foreseen)]


def tree_faults(item, tree, users, groups):
    """How the tree after the play differs from what the item asked for."""
    path = item["path"]
    here = tree.get(path)
    if item.get("state") == "absent":
        return ["%s still exists" % path] if here else []
    if not here or here[0] != "d":
        return ["%s is no directory: %s" % (path, here)]
    faults = []
    if "mode" in item and here[1] != item["mode"]:
        faults.append("%s has mode %s, not %s" % (path, here[1], item["mode"]))
    if "uid" in item and here[2] != item["uid"]:
        faults.append("%s is uid %d's, not %d's" % (path, here[2], item["uid"]))
    if "user" in item and here[2] != users[item["user"]]:
        faults.append("%s is uid %d's, not %s's (%d)" % (path, here[2], item["user"], users[item["user"]]))
    if "group" in item and here[3] != groups[item["group"]]:
        faults.append("%s is gid %d's, not %s's" % (path, here[3], item["group"]))
    if item.get("moved_from") and item["moved_from"] != path and item["moved_from"] in tree:
        faults.append("%s is still there after the move" % item["moved_from"])
    if item.get("init_files"):
        for name, kind in ((".profile", "f"), (".login", "f"), ("notes", "f"), ("local.profile", None)):
            found = tree.get(path + "/" + name)
            if (found[0] if found else None) != kind:
                faults.append("%s/%s is %s" % (path, name, found[0] if found else "missing"))
    return faults


def below(tree, top):
    return {p[len(top):]: v for p, v in tree.items() if p.startswith(top + "/")}


def move_faults(item, before, after):
    """A moved home holds at its new path all it held at its old one."""
    was, now = timeless(below(before, item["moved_from"])), timeless(below(after, item["path"]))
    if was != now:
        return ["%s moved to %s holds %s, not %s" % (item["moved_from"], item["path"], sorted(now), sorted(was))]
    return []


def reported_faults(result, tree, groups):
    """How what the module reported (path, exists, mode, uid, group) differs from the tree after the play."""
    path = result.get("path")
    here = tree.get(path)
    if path != result["item"]["path"]:
        return ["%s reported as %s" % (result["item"]["path"], path)]
    found = {"exists": here is not None}
    if here:
        found.update(mode=here[1], uid=here[2], group=here[3])
    reported = {k: result[k] for k in ("exists", "mode", "uid", "group") if k in result}
    if "group" in reported:
        reported["group"] = groups.get(reported["group"])
    if "exists" not in reported or any(found.get(k) != v for k, v in reported.items()):
        return ["%s reported %s, the tree holds %s" % (path, reported, found)]
    return []


def changed_beyond(before, after, changing):
    """Paths that changed (in their times too) though no item expected to change
    named them or a directory above them; the directory holding a home made,
    moved or removed may only change its times."""
    named = [i["path"] for i in changing] + [i["moved_from"] for i in changing if i.get("moved_from")]
    holding = {os.path.dirname(n) for n in named}
    touched = {p for p in set(before) | set(after) if before.get(p) != after.get(p)}
    return sorted(p for p in touched
                  if not any(p == n or p.startswith(n + "/") for n in named)
                  and not (p in holding and p in before and p in after and before[p][:5] == after[p][:5]))


def read_results(path):
    try:
        with open(path) as f:
            return json.load(f).get("results", [])
    except OSError as e:
        return str(e)


def verify_host(host, root, items, before, results, check_mode, faults):
    """One host's results against its request and its tree; returns whether anything was to change."""
    users, groups = accounts(root)
    after = host_tree(root)
    if isinstance(results, str) or len(results) != len(items):
        found = results if isinstance(results, str) else len(results)
        faults["results"].append("%s: %s results for %d homes" % (host, found, len(items)))
        return None
    state = dict(before)  # the tree as each item finds it
    changing = []
    for item, result in zip(items, results):
        where = "%s %s" % (host, item["path"])
        expected = not item.get("refused") and would_change(item, state)
        if bool(result.get("changed")) != expected:
            faults["changed"].append("%s: changed=%s, expected %s" % (where, result.get("changed"), expected))
        if item.get("refused"):
            msg = str(result.get("msg", ""))
            if not result.get("failed") or not all(t in msg for t in item["refused"]) or "Traceback" in msg:
                faults["refusals"].append("%s: failed=%s msg=%r" % (where, result.get("failed"), msg))
            continue
        if result.get("failed"):
            faults["results"].append("%s failed: %s" % (where, result.get("msg")))
            continue
        if expected:
            changing.append(item)
        if check_mode:
            faults["reported"] += ["%s: %s" % (host, f) for f in foreseen_faults(result, item, state)]
            continue
        if expected and item.get("moved_from"):
            faults["tree"] += ["%s: %s" % (host, f) for f in move_faults(item, state, after)]
        for p in (item["path"], item.get("moved_from")):
            if p:
                state[p] = after.get(p)
        faults["tree"] += ["%s: %s" % (host, f) for f in tree_faults(item, after, users, groups)]
        faults["reported"] += ["%s: %s" % (host, f) for f in reported_faults(result, after, groups)]
    faults["beyond"] += ["%s: %s changed" % (host, p)
                         for p in changed_beyond(before, after, [] if check_mode else changing)]
    return bool(changing)


def verify(args):
    report = Report(args.name)
    with open(args.homes) as f:
        homes = yaml.safe_load(f)["homes"]
    with open(args.before) as f:
        before = json.load(f)
    hosts = args.hosts.split(",")
    counts = recap(args.log)
    refusing = {h for h in hosts if any("refused" in i for i in homes.get(h, homes["all"]))}

    failing = ", ".join(sorted(refusing)) or "none"
    report.check("the recap names every host, none unreachable, failed only %s" % failing,
                 ["%s: %s" % (h, counts.get(h)) for h in hosts
                  if h not in counts or counts[h].get("unreachable")
                  or bool(counts[h].get("failed")) != (h in refusing)])

    faults = {k: [] for k in ("results", "changed", "recap", "refusals", "tree", "reported", "beyond")}
    for host in hosts:
        changing = verify_host(host, os.path.join(args.hosts_dir, host), homes.get(host, homes["all"]),
                               before[host], read_results(os.path.join(args.results, host)),
                               args.check_mode, faults)
        # Ansible counts a failed task as failed alone, whatever its other items changed.
        recap_changed = counts.get(host, {}).get("changed")
        if changing is not None and bool(recap_changed) != (changing and host not in refusing):
            faults["recap"].append("%s: recap changed=%s, expected %s" % (host, recap_changed, changing))

    report.check("one result per home asked on every host, failures only where refused", faults["results"])
    report.check("each result's changed is whether the host's tree differed from the request", faults["changed"])
    report.check("each host's changed in the recap agrees", faults["recap"])
    if refusing:
        report.check("each refusal fails its host and says what and why", faults["refusals"])
    if args.check_mode:
        report.check("each result says what the home would be", faults["reported"])
    else:
        report.check("each host's tree holds what was asked", faults["tree"])
        report.check("each host's tree holds what its results report", faults["reported"])
    report.check("no host's tree changed" if args.check_mode else "nothing changed on any host but what had to",
                 faults["beyond"])


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    snap = sub.add_parser("snapshot")
    snap.add_argument("hosts_dir")
    snap.add_argument("out")
    same_ = sub.add_parser("same")
    same_.add_argument("a")
    same_.add_argument("b")
    ver = sub.add_parser("verify")
    ver.add_argument("--name", required=True)
    ver.add_argument("--hosts-dir", required=True)
    ver.add_argument("--hosts", required=True, help="the play's hosts, comma-separated")
    ver.add_argument("--homes", required=True)
    ver.add_argument("--results", required=True)
    ver.add_argument("--log", required=True)
    ver.add_argument("--before", required=True)
    ver.add_argument("--check-mode", action="store_true")
    args = parser.parse_args()
    if args.command == "snapshot":
        snapshot(args.hosts_dir, args.out)
    elif args.command == "same":
        return same(args.a, args.b)
    else:
        verify(args)


if __name__ == "__main__":
    sys.exit(main())
