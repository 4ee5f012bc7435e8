"""`cmake --install` of the configured build folder into a DESTDIR: the binary, the systemd unit naming
the installed binary, the web console and the API reference in the public folder, nothing outside the
prefix; and systemd's own check of the installed unit where systemd is present."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
UNIT = "opsdesk-server.service"


def build_folder():
    binary = os.environ.get("OPSDESK_BIN")
    if not binary or not (pathlib.Path(binary).parent / "cmake_install.cmake").exists():
        pytest.skip("OPSDESK_BIN (in a configured CMake build folder) not set: run scripts/test.sh")
    return pathlib.Path(binary).parent


def install(prefix, destdir=None):
    env = {**os.environ}
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    done = subprocess.run(["cmake", "--install", str(build_folder()), "--prefix", str(prefix)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def tree(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_install_puts_binary_unit_console_and_reference_below_the_prefix(tmp_path):
    destdir = tmp_path / "destdir"
    install("/opt/opsdesk", destdir)
    prefix = destdir / "opt" / "opsdesk"
    assert [p.name for p in destdir.iterdir()] == ["opt"]

    binary = prefix / "bin" / "opsdesk-server"
    assert binary.is_file() and os.access(binary, os.X_OK)

    # The checked-in unit with ExecStart naming the installed binary, and the public folder (outside the
    # state folder) writable for uploads.
    unit = (prefix / "lib" / "systemd" / "system" / UNIT).read_text()
    source = (ROOT / "deploy" / UNIT).read_text()
    public = "/opt/opsdesk/share/opsdesk/public"
    expected = [("ExecStart=/opt/opsdesk/bin/opsdesk-server" if line.startswith("ExecStart=") else
                 line + " " + public if line.startswith("ReadWritePaths=") else line)
                for line in source.splitlines()]
    assert unit.splitlines() == expected

    installed_public = prefix / "share" / "opsdesk" / "public"
    files = tree(installed_public)
    web = {name: data for name, data in tree(ROOT / "web").items()
           if name == "index.html" or name.startswith("console/")}
    reference = {f"swagger/{name}": data for name, data in tree(ROOT / "swagger").items()} \
        if (ROOT / "swagger").is_dir() else {}
    assert files == {**web, **reference}


def test_install_again_replaces_the_reference_and_keeps_uploads(tmp_path):
    if not (ROOT / "swagger").is_dir():
        pytest.skip("the checkout has no swagger/ folder")
    destdir = tmp_path / "destdir"
    public = destdir / "opt" / "opsdesk" / "share" / "opsdesk" / "public"
    (public / "swagger").mkdir(parents=True)
    (public / "swagger" / "stale.json").write_text("{}")
    (public / "avatars").mkdir()
    (public / "avatars" / "a.png").write_bytes(b"png")
    install("/opt/opsdesk", destdir)
    assert not (public / "swagger" / "stale.json").exists()
    assert (public / "avatars" / "a.png").read_bytes() == b"png"


def test_systemd_accepts_the_installed_unit(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.skip("systemd-analyze not found: systemd is not installed here")
    # Installed for real below a temporary prefix, so that the ExecStart binary exists.
    prefix = tmp_path / "prefix"
    install(prefix)
    unit = prefix / "lib" / "systemd" / "system" / UNIT
    done = subprocess.run([analyze, "verify", str(unit)], capture_output=True, text=True, timeout=120)
    mentions = [line for line in (done.stdout + done.stderr).splitlines() if UNIT in line]
    assert done.returncode == 0 and not mentions, done.stdout + done.stderr
