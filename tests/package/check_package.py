#!/usr/bin/env python3
"""Builds the Debian package from a fresh build tree, as a user would
(configure, build, cpack), and checks what it holds: the file list and
owners, the control fields and dependencies, the maintainer scripts, and the
systemd unit: its settings, `systemd-analyze verify` where that can run, and a
start of the packaged binary the way the unit starts it.

usage: check_package.py SOURCE_DIR CMAKE CPACK GENERATOR
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def must(args, **kw):
    r = run(args, **kw)
    if r.returncode != 0:
        sys.exit(f"FAIL  {shlex.join(args)} exited {r.returncode}\n{r.stdout}{r.stderr}")
    return r.stdout


def build_package(src, cmake, cpack, generator, tmp):
    build = os.path.join(tmp, "build")
    print(f"building the package in {build}", flush=True)
    must([cmake, "-S", src, "-B", build, "-G", generator, "-DCMAKE_BUILD_TYPE=Release",
          "-DTOLMFS_TESTS=OFF"])
    must([cmake, "--build", build, "-j", str(os.cpu_count() or 2)])
    must([cpack, "-G", "DEB"], cwd=build)
    config = open(os.path.join(build, "CPackConfig.cmake")).read()
    version = re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]*)"\)', config).group(1)
    debs = sorted(f for f in os.listdir(build) if f.endswith(".deb"))
    return build, version, debs


def parse_listing(text):
    """dpkg-deb -c lines as {path: (mode, owner)}; paths without "./"."""
    entries = {}
    for line in text.splitlines():
        fields = line.split(None, 5)
        path = fields[5].split(" -> ")[0]
        entries[path.removeprefix("./").rstrip("/")] = (fields[0], fields[1])
    return entries


def parse_unit(path):
    """The [Service] settings of a unit file: {key: [values]}."""
    section, settings = None, {}
    for raw in open(path):
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
        elif section == "Service":
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def owning_package(library_path):
    r = run(["dpkg-query", "-S", os.path.realpath(library_path)])
    if r.returncode != 0:
        r = run(["dpkg-query", "-S", library_path])
    if r.returncode != 0:
        return None
    return r.stdout.splitlines()[0].split(":")[0]


def check_files(deb, src, root):
    entries = parse_listing(must(["dpkg-deb", "-c", deb]))
    print("package contents:\n  " + "\n  ".join(sorted(entries)), flush=True)
    files = {p for p, (mode, _) in entries.items() if not mode.startswith("d")}
    expected = {
        # path: mode
        "usr/bin/tolmfsd": "-rwxr-xr-x",
        "usr/lib/systemd/system/tolmfsd.service": "-rw-r--r--",
        "usr/share/doc/tolmfsd/README.md": "-rw-r--r--",
        "etc/tolmfsd/tolmfsd.toml": "-rw-r--r--",
    }
    check(files == set(expected),
          f"the package holds exactly {sorted(expected)} (extra: {sorted(files - set(expected))}, "
          f"missing: {sorted(set(expected) - files)})")
    for path, mode in expected.items():
        if path in entries:
            check(entries[path][0] == mode, f"{path} has mode {mode} (got {entries[path][0]})")
    check(all(owner == "root/root" for _, owner in entries.values()),
          "every entry is owned by root/root")
    must(["dpkg-deb", "-x", deb, root])
    check(open(os.path.join(root, "usr/share/doc/tolmfsd/README.md"), "rb").read()
          == open(os.path.join(src, "README.md"), "rb").read(),
          "the packaged README is the repository's README.md")
    check(open(os.path.join(root, "usr/lib/systemd/system/tolmfsd.service"), "rb").read()
          == open(os.path.join(src, "packaging/tolmfsd.service"), "rb").read(),
          "the packaged unit is packaging/tolmfsd.service")
    check(open(os.path.join(root, "etc/tolmfsd/tolmfsd.toml"), "rb").read()
          == open(os.path.join(src, "packaging/tolmfsd.toml"), "rb").read(),
          "the packaged configuration is packaging/tolmfsd.toml")
    binary = os.path.join(root, "usr/bin/tolmfsd")
    r = run([binary, "-h"])
    check(r.returncode == 0 and r.stderr.startswith("Usage of "),
          f"the packaged binary runs: tolmfsd -h exits 0 with its usage text (got {r.returncode})")


def check_control(deb, version, root):
    fields = {}
    for name in ["Package", "Version", "Architecture", "Maintainer", "Description", "Depends",
                 "Section", "Priority"]:
        fields[name] = must(["dpkg-deb", "-f", deb, name]).strip()
    print("control fields:\n" + "\n".join(f"  {k}: {v}" for k, v in fields.items()), flush=True)
    arch = must(["dpkg", "--print-architecture"]).strip()
    check(fields["Package"] == "tolmfsd", "Package is tolmfsd")
    check(fields["Version"] == version, f"Version is the project version {version}")
    check(fields["Architecture"] == arch, f"Architecture is this machine's ({arch})")
    check(re.fullmatch(r"[^<>]+ <[^<>@\s]+@[^<>@\s]+>", fields["Maintainer"]) is not None,
          "Maintainer is a name and an address")
    check(fields["Description"] != "", "Description is set")
    check(os.path.basename(deb) == f"tolmfsd_{version}_{arch}.deb",
          f"the file is named tolmfsd_{version}_{arch}.deb (got {os.path.basename(deb)})")

    depends = {d.split()[0] for d in fields["Depends"].replace("|", ",").split(",") if d.strip()}
    # Every shared library the binary loads must come from a declared package.
    binary = os.path.join(root, "usr/bin/tolmfsd")
    needed = re.findall(r"NEEDED\s+(\S+)", must(["objdump", "-p", binary]))
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", must(["ldd", binary]), re.M))
    for lib in needed:
        path = resolved.get(lib)
        if not check(path is not None, f"{lib} resolves on this machine"):
            continue
        pkg = owning_package(path)
        if check(pkg is not None, f"{lib} ({path}) belongs to an installed package"):
            check(pkg.split(":")[0] in depends, f"Depends names {pkg}, which ships {lib}")

    control = os.path.join(root, "DEBIAN")
    must(["dpkg-deb", "-e", deb, control])
    conffiles = os.path.join(control, "conffiles")
    check(os.path.isfile(conffiles) and open(conffiles).read().split() == ["/etc/tolmfsd/tolmfsd.toml"],
          "the configuration file is the package's one conffile")
    for script in ["postinst", "prerm", "postrm"]:
        path = os.path.join(control, script)
        if not check(os.path.isfile(path), f"maintainer script {script} is in the package"):
            continue
        check(os.stat(path).st_mode & 0o777 == 0o755, f"{script} has mode 0755")
        check(run(["sh", "-n", path]).returncode == 0, f"{script} is valid sh")
        text = open(path).read()
        for tool in ["adduser"]:
            if re.search(rf"^\s*{tool}\b", text, re.M):
                check(tool in depends, f"{script} calls {tool}, so Depends names it")
    return fields


def check_unit_settings(unit_path, root):
    s = parse_unit(unit_path)
    one = lambda key: s.get(key, [""])[-1]
    check(one("DynamicUser") == "yes" or one("User") not in ("", "root", "0"),
          f"runs as an unprivileged user (User={one('User')!r}, DynamicUser={one('DynamicUser')!r})")
    for key, value in [("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"),
                       ("ProtectHome", "yes"), ("PrivateTmp", "yes"),
                       ("Restart", "on-failure"), ("WorkingDirectory", "/var/lib/tolmfsd"),
                       ("StateDirectory", "tolmfsd")]:
        check(one(key) == value, f"{key}={value} (got {one(key)!r})")
    check(one("ExecReload").startswith("/bin/kill -HUP"), f"ExecReload sends SIGHUP ({one('ExecReload')!r})")
    writable = " ".join(s.get("ReadWritePaths", [])).split()
    check("/var/lib/tolmfsd" in writable, f"ReadWritePaths holds /var/lib/tolmfsd ({writable})")

    exec_start = shlex.split(one("ExecStart"))
    check(exec_start[:1] == ["/usr/bin/tolmfsd"], f"ExecStart runs /usr/bin/tolmfsd ({exec_start})")
    check(os.path.isfile(os.path.join(root, "usr/bin/tolmfsd")),
          "the binary ExecStart names is in the package")
    return s, exec_start


def check_unit_starts(settings, exec_start, root, tmp):
    """Runs ExecStartPre and ExecStart as systemd would after StateDirectory=
    made an empty /var/lib/tolmfsd, with that folder moved below tmp and the
    port set to 0; the server must get as far as listening."""
    state = os.path.join(tmp, "var/lib/tolmfsd")
    os.makedirs(state)
    # The packaged configuration, its shared folder moved along.
    etc = os.path.join(tmp, "etc/tolmfsd")
    os.makedirs(etc)
    with open(os.path.join(etc, "tolmfsd.toml"), "w") as f:
        f.write(open(os.path.join(root, "etc/tolmfsd/tolmfsd.toml")).read()
                .replace("/var/lib/tolmfsd", state))
    moved = lambda arg: arg.replace("/var/lib/tolmfsd", state).replace("/etc/tolmfsd", etc)
    for pre in settings.get("ExecStartPre", []):
        args = [moved(a) for a in shlex.split(pre.lstrip("-@:+!"))]
        r = run(args, cwd=moved(settings["WorkingDirectory"][-1]))
        check(r.returncode == 0, f"ExecStartPre {shlex.join(args)} succeeds ({r.stderr.strip()})")

    args = [os.path.join(root, "usr/bin/tolmfsd")] + [moved(a) for a in exec_start[1:]]
    if "-p" in args:
        args[args.index("-p") + 1] = "0"
    out = open(os.path.join(tmp, "unit.out"), "w+")
    server = subprocess.Popen(args, cwd=moved(settings["WorkingDirectory"][-1]), stdout=out,
                              stderr=subprocess.STDOUT)
    try:
        started = False
        for _ in range(100):
            out.seek(0)
            if "Starting static web server on 127.0.0.1:" in out.read() or server.poll() is not None:
                break
            time.sleep(0.1)
        out.seek(0)
        text = out.read()
        started = "Starting static web server on 127.0.0.1:0" in text and server.poll() is None
        check(started, f"the server starts as the unit runs it: {shlex.join(args)}\n{text}")
        check(os.path.isdir(os.path.join(state, "files")), "the shared folder files/ was made")
    finally:
        server.terminate()
        server.wait(10)


def check_unit_verify(unit_path, root, tmp):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("SKIP  systemd-analyze verify: systemd-analyze is not installed", flush=True)
        return
    # A trivial unit shows whether verify can work at all on this machine.
    probe = os.path.join(tmp, "probe/tolmfsd-probe.service")
    os.makedirs(os.path.dirname(probe))
    with open(probe, "w") as f:
        f.write("[Service]\nExecStart=/bin/true\n")
    r = run([analyze, "verify", probe])
    if r.returncode != 0:
        print(f"SKIP  systemd-analyze verify cannot run here: {r.stdout}{r.stderr}", flush=True)
        return
    # verify wants the binary to exist, so the copy names the extracted one.
    copy = os.path.join(tmp, "verify/tolmfsd.service")
    os.makedirs(os.path.dirname(copy))
    text = open(unit_path).read().replace("/usr/bin/tolmfsd",
                                          os.path.join(root, "usr/bin/tolmfsd"))
    with open(copy, "w") as f:
        f.write(text)
    r = run([analyze, "verify", copy])
    about_unit = [l for l in (r.stdout + r.stderr).splitlines() if "tolmfsd.service" in l]
    check(r.returncode == 0 and not about_unit,
          "systemd-analyze verify accepts the unit without a warning\n" + r.stdout + r.stderr)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    src, cmake, cpack, generator = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="tolmfsd-package-") as tmp:
        build, version, debs = build_package(src, cmake, cpack, generator, tmp)
        if not check(len(debs) == 1, f"cpack wrote one .deb ({debs})"):
            return 1
        deb = os.path.join(build, debs[0])
        root = os.path.join(tmp, "root")
        check_files(deb, src, root)
        check_control(deb, version, root)
        unit = os.path.join(root, "usr/lib/systemd/system/tolmfsd.service")
        settings, exec_start = check_unit_settings(unit, root)
        check_unit_starts(settings, exec_start, root, tmp)
        check_unit_verify(unit, root, tmp)
    print(f"{len(failures)} failed" if failures else "all package checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
