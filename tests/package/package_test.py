#!/usr/bin/env python3
"""Builds the Debian package with CPack into a scratch directory, inspects it
with dpkg-deb (control fields, maintainer scripts, conffiles, file list and
modes), unpacks it into a scratch root and runs the binary from there, installs
and purges it with dpkg --root (maintainer scripts must leave the host's
services alone), and runs the maintainer scripts against a stand-in systemctl
as on a host with and without systemd.

Usage: package_test.py CPACK CPackConfig.cmake
Every step has a time limit; the script ends with "N passed, N failed".
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

STEP_SECONDS = 240  # cpack strips, runs dpkg-shlibdeps and compresses: tens of seconds

CPACK = CONFIG = None
PACKAGE = None  # the .deb built by test_build (first test)
WORK = None


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=STEP_SECONDS,
                       stdin=subprocess.DEVNULL, **kw)
    assert r.returncode == 0, (args, r.returncode, r.stdout[-3000:], r.stderr[-3000:])
    return r.stdout


def test_1_build(tmp):
    global PACKAGE
    out = os.path.join(WORK, "out")
    run([CPACK, "-G", "DEB", "--config", CONFIG, "-B", out])
    debs = glob.glob(os.path.join(out, "*.deb"))
    assert len(debs) == 1, debs
    assert os.path.basename(debs[0]).startswith("ombrexa-daemon_1.5.19_"), debs
    PACKAGE = debs[0]


def control_fields(text):
    fields, key = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        elif ":" in line:
            key, _, value = line.partition(":")
            key = key.strip()
            fields[key] = value.strip()
    return fields


def test_2_control_and_scripts(tmp):
    fields = control_fields(run(["dpkg-deb", "--field", PACKAGE]))
    assert fields["Package"] == "ombrexa-daemon", fields
    assert fields["Version"] == "1.5.19", fields
    arch = run(["dpkg", "--print-architecture"]).strip()
    assert fields["Architecture"] == arch, fields
    # From dpkg-shlibdeps: the C library and the libraries the binary links.
    depends = fields.get("Depends", "")
    for lib in ("libc6", "libcurl4", "libssl3", "libre2"):
        assert lib in depends, (lib, depends)
    control = os.path.join(tmp, "control")
    run(["dpkg-deb", "--control", PACKAGE, control])
    for script in ("postinst", "prerm", "postrm"):
        path = os.path.join(control, script)
        assert os.path.exists(path), script
        assert os.stat(path).st_mode & 0o777 == 0o755, (script, oct(os.stat(path).st_mode))
        run(["sh", "-n", path])  # parses as a POSIX shell script
    with open(os.path.join(control, "conffiles")) as f:
        conffiles = f.read().split()
    assert sorted(conffiles) == ["/etc/default/ombrexa-daemon", "/etc/logrotate.d/ombrexa-daemon"], conffiles


def test_3_contents(tmp):
    entries = {}
    for line in run(["dpkg-deb", "--contents", PACKAGE]).splitlines():
        parts = line.split()
        mode, owner, path = parts[0], parts[1], parts[5]
        entries[path.rstrip("/")] = (mode, owner)
    expected = {
        "./usr/bin/ombrexa-daemon": "-rwxr-xr-x",
        "./lib/systemd/system/ombrexa-daemon.service": "-rw-r--r--",
        "./etc/default/ombrexa-daemon": "-rw-r--r--",
        "./etc/logrotate.d/ombrexa-daemon": "-rw-r--r--",
    }
    for path, mode in expected.items():
        assert path in entries, (path, sorted(entries))
        assert entries[path] == (mode, "root/root"), (path, entries[path])
    files = sorted(p for p, (m, _) in entries.items() if not m.startswith("d"))
    assert files == sorted(expected), files


def test_4_unpacked_layout_runs(tmp):
    root = os.path.join(tmp, "root")
    run(["dpkg-deb", "-x", PACKAGE, root])
    binary = os.path.join(root, "usr/bin/ombrexa-daemon")
    assert run([binary, "-version"]) == "1.5.19\n"
    with open(os.path.join(root, "lib/systemd/system/ombrexa-daemon.service")) as f:
        unit = f.read()
    for line in ("Type=notify", "WatchdogSec=", "DynamicUser=yes", "RuntimeDirectory=ombrexa",
                 "LogsDirectory=ombrexa", "EnvironmentFile=-/etc/default/ombrexa-daemon",
                 "ExecStart=/usr/bin/ombrexa-daemon "):
        assert line in unit, line
    with open(os.path.join(root, "etc/default/ombrexa-daemon")) as f:
        assert 'OMBREXA_DAEMON_OPTS=""' in f.read().splitlines()
    with open(os.path.join(root, "etc/logrotate.d/ombrexa-daemon")) as f:
        assert "postrotate" in f.read()


def test_5_dpkg_root_install_and_purge(tmp):
    # dpkg into an empty root: the libraries the package depends on are not
    # there (--force-depends); scripts run on this host with DPKG_ROOT set and
    # must not touch its services.
    root = os.path.join(tmp, "root")
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
        os.makedirs(os.path.join(root, d))
    for f in ("var/lib/dpkg/status", "var/lib/dpkg/available"):
        open(os.path.join(root, f), "w").close()
    dpkg = ["dpkg", "--root=" + root, "--force-not-root", "--force-script-chrootless",
            "--force-depends", "--log=/dev/null"]
    run(dpkg + ["--install", PACKAGE])
    assert os.path.exists(os.path.join(root, "usr/bin/ombrexa-daemon"))
    status = run(["dpkg-query", "--root=" + root, "-W", "-f=${Status} ${Version}", "ombrexa-daemon"])
    assert status == "install ok installed 1.5.19", status
    conffiles = run(["dpkg-query", "--root=" + root, "-W", "-f=${Conffiles}", "ombrexa-daemon"])
    assert "/etc/default/ombrexa-daemon" in conffiles, conffiles
    # An operator's edit of a conffile survives the removal; purge removes it.
    with open(os.path.join(root, "etc/default/ombrexa-daemon"), "a") as f:
        f.write('OMBREXA_DAEMON_OPTS="-env staging"\n')
    run(dpkg + ["--remove", "ombrexa-daemon"])
    assert not os.path.exists(os.path.join(root, "usr/bin/ombrexa-daemon"))
    assert os.path.exists(os.path.join(root, "etc/default/ombrexa-daemon"))
    run(dpkg + ["--purge", "ombrexa-daemon"])
    assert not os.path.exists(os.path.join(root, "etc/default/ombrexa-daemon"))


def test_6_scripts_with_and_without_systemd(tmp):
    control = os.path.join(tmp, "control")
    run(["dpkg-deb", "--control", PACKAGE, control])
    calls = os.path.join(tmp, "calls")
    fake = os.path.join(tmp, "bin")
    os.makedirs(fake)
    with open(os.path.join(fake, "systemctl"), "w") as f:
        f.write('#!/bin/sh\necho "$*" >> "%s"\n' % calls)
    os.chmod(os.path.join(fake, "systemctl"), 0o755)
    sh = shutil.which("sh")
    booted = os.path.isdir("/run/systemd/system")

    def script(name, *args, with_systemctl):
        path = fake if with_systemctl else os.path.join(tmp, "empty")
        os.makedirs(os.path.join(tmp, "empty"), exist_ok=True)
        env = {"PATH": path}  # no systemctl at all unless the stand-in
        r = subprocess.run([sh, os.path.join(control, name)] + list(args), env=env,
                           capture_output=True, text=True, timeout=STEP_SECONDS)
        assert r.returncode == 0, (name, args, r)

    def taken():
        if not os.path.exists(calls):
            return []
        with open(calls) as f:
            lines = f.read().splitlines()
        os.remove(calls)
        return lines

    # A container: no systemctl. Every script succeeds and does nothing.
    for name, args in (("postinst", ["configure", ""]), ("postinst", ["configure", "1.5.18"]),
                       ("prerm", ["remove"]), ("postrm", ["remove"]), ("postrm", ["purge"])):
        script(name, *args, with_systemctl=False)
    assert taken() == []
    # systemctl present: first install enables; whether it starts depends on
    # systemd running here (it is looked up, not assumed).
    script("postinst", "configure", with_systemctl=True)
    expected = ["enable ombrexa-daemon.service"]
    if booted:
        expected += ["daemon-reload", "--no-block start ombrexa-daemon.service"]
    assert taken() == expected
    # An upgrade does not enable again (an operator's disable stays).
    script("postinst", "configure", "1.5.18", with_systemctl=True)
    assert taken() == (["daemon-reload", "--no-block try-restart ombrexa-daemon.service"] if booted else [])
    script("postrm", "purge", with_systemctl=True)
    assert taken() == ["disable ombrexa-daemon.service"] + (["daemon-reload"] if booted else [])


def main():
    global CPACK, CONFIG, WORK
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    CPACK, CONFIG = sys.argv[1], sys.argv[2]
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="omb-pkg-", dir="/tmp") as work:
        WORK = work
        for name, fn in sorted((n, f) for n, f in globals().items() if n.startswith("test_")):
            with tempfile.TemporaryDirectory(prefix="omb-", dir="/tmp") as tmp:
                try:
                    if PACKAGE is None and name != "test_1_build":
                        raise AssertionError("no package was built")
                    fn(tmp)
                    passed += 1
                    print("PASS %s" % name, flush=True)
                except Exception:
                    failed += 1
                    print("FAIL %s\n%s" % (name, traceback.format_exc()), flush=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
