"""The command line: `python -m sealwick.cli` as a real process, and main()'s dispatch in process."""
import argparse
import contextlib
import inspect
import io
import json
import os
import resource
import signal
import subprocess
import sys

import pytest

import sealwick.command
from sealwick import cli, command
from sealwick.keymanager import KeyInfo

from peers import open_package

PASSWORD = "s3cret pass"
ITER = 1000
PLAIN = os.urandom(3000)
# COLUMNS keeps argparse from wrapping help lines; the runs change directory, so the path goes absolute.
ENV = dict(os.environ, COLUMNS="200")
if ENV.get("PYTHONPATH"):
    ENV["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in ENV["PYTHONPATH"].split(os.pathsep))

SUBCOMMAND_HELP = ["Generate keyfile from password", "Encrypt file with keyfile or master key"]


def run_cli(args, cwd):
    return subprocess.run([sys.executable, "-m", "sealwick.cli", *args], cwd=cwd, env=ENV,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def ws(tmp_path):
    """model.pt, keys/model.key with keys/master_key.txt, model.enc encrypted under that key, and an empty new/."""
    (tmp_path / "model.pt").write_bytes(PLAIN)
    (tmp_path / "keys").mkdir()
    (tmp_path / "new").mkdir()
    for name, dklen in (("infinite.key", "Infinity"), ("long.key", "1000000")):
        keyinfo = '{"salt": "AAAAAAAAAAAAAAAAAAAAAA==", "iterations": 1, "dklen": %s}' % dklen
        (tmp_path / "keys" / name).write_text(json.dumps({"keyinfo": keyinfo}))
    with contextlib.redirect_stdout(io.StringIO()):
        command.generate_keyfile(PASSWORD, str(tmp_path / "keys/model.key"), ITER)
        command.encrypt_file(str(tmp_path / "model.pt"), str(tmp_path / "model.enc"),
                             str(tmp_path / "keys/model.key"), PASSWORD)
    return tmp_path


def key_of(ws):
    return bytes.fromhex((ws / "keys/master_key.txt").read_text())


# Expected outputs ---------------------------------------------------------------------------------

def top_help(text):
    assert text.startswith("usage: sealwick.cli [-h] {generate-keyfile,encrypt,decrypt} ...")
    assert "Available commands" in text
    positions = [text.index(f"    {name}") for name in ("generate-keyfile", "encrypt", "decrypt")]
    assert positions == sorted(positions)
    assert all(h in text for h in SUBCOMMAND_HELP)


def parse_error(sub, fragment):
    prog = "sealwick.cli" + (f" {sub}" if sub else "")

    def check(text):
        assert text.startswith(f"usage: {prog} ")
        last = text.rstrip("\n").splitlines()[-1]
        assert last.startswith(f"{prog}: error: ") and fragment in last, last
    return check


def traceback_of(exc, fragment=""):
    def check(text):
        assert "Traceback (most recent call last):" in text
        last = text.rstrip("\n").splitlines()[-1]
        assert last.startswith(f"{exc}: ") and fragment in last, last
    return check


def starts(prefix):
    def check(text):
        assert text.startswith(prefix) and text.count("\n") == 1, text
    return check


GEN_LINES = ("Keyfile saved to {0}\nMaster key saved to {1}\n"
             "IMPORTANT: Keep this file secure and do not share it\n")
ENC_LINE = "File encrypted and saved to out.bin\n"
DEC_LINES = f"File decrypted and saved to out.bin\nDecrypted size: {len(PLAIN)} bytes\n"
PW_ERR = "Error: --password is required when using --keyfile\n"
KF_ERR = "Error: --keyfile is required when not using --master-key\n"


# Post-run checks on the workspace ------------------------------------------------------------------

def iterations_in(path, n):
    def check(ws):
        assert KeyInfo.from_json(json.loads((ws / path).read_text())["keyinfo"]).iterations == n
        assert len((ws / path).parent.joinpath("master_key.txt").read_text()) == 64
    return check


def encrypted_output(ws):
    assert open_package(ws / "out.bin", key_of(ws)) == PLAIN


def decrypted_output(ws):
    assert (ws / "out.bin").read_bytes() == PLAIN


def no_output(ws):
    assert not (ws / "out.bin").exists()
    assert not (ws / "new/master_key.txt").exists()


ENC = ["encrypt", "--input", "model.pt", "--output", "out.bin"]
DEC = ["decrypt", "--input", "model.enc", "--output", "out.bin"]
KF = ["--keyfile", "keys/model.key", "--password", PASSWORD]
HEX = "<hex>"  # replaced by the workspace's master key hex text

CASES = {
    # success
    "generate with iterations": (["generate-keyfile", "--password", PASSWORD, "--output", "new/k.key",
                                  "--iterations", "1000"], 0, GEN_LINES.format("new/k.key", "new/master_key.txt"),
                                 "", iterations_in("new/k.key", 1000)),
    "generate default iterations": (["generate-keyfile", "--password", PASSWORD, "--output", "new/k.key"], 0,
                                    GEN_LINES.format("new/k.key", "new/master_key.txt"), "",
                                    iterations_in("new/k.key", 200000)),
    "generate abbreviated, here": (["generate-keyfile", "--pass", PASSWORD, "--out", "k.key", "--iter", "1000"], 0,
                                   GEN_LINES.format("k.key", "master_key.txt"), "", iterations_in("k.key", 1000)),
    "encrypt keyfile": (ENC + KF, 0, ENC_LINE, "", encrypted_output),
    "encrypt master-key file, abbreviated": (["encrypt", "--in", "model.pt", "--out", "out.bin", "--master",
                                              "keys/master_key.txt"], 0, ENC_LINE, "", encrypted_output),
    "encrypt hex, password ignored": (ENC + ["--master-key", HEX, "--password", "unused"], 0, ENC_LINE, "",
                                      encrypted_output),
    "decrypt keyfile": (DEC + KF, 0, DEC_LINES, "", decrypted_output),
    "decrypt hex content": (DEC + ["--keyfile", "missing.key", "--password", "x", "--master-key-content", HEX], 0,
                            DEC_LINES, "", decrypted_output),
    "decrypt key file": (DEC + ["--keyfile", "missing.key", "--password", "x", "--master-key-file",
                                "keys/master_key.txt"], 0, DEC_LINES, "", decrypted_output),
    "help": (["-h"], 0, top_help, "", no_output),
    # the system's own exits
    "no arguments": ([], 1, top_help, "", no_output),
    "decrypt wrong password": (DEC + ["--keyfile", "keys/model.key", "--password", "wrong"], 1,
                               starts("Error decrypting file: "), "", no_output),
    "encrypt keyfile without password": (ENC + ["--keyfile", "keys/model.key"], 1, PW_ERR, "", no_output),
    "encrypt empty password": (ENC + ["--keyfile", "keys/model.key", "--password", ""], 1, PW_ERR, "", no_output),
    "encrypt empty keyfile": (ENC + ["--keyfile", "", "--password", PASSWORD], 1, KF_ERR, "", no_output),
    "encrypt empty master key": (ENC + ["--master-key", ""], 1, KF_ERR, "", no_output),
    # errors the commands let pass
    "encrypt missing input": (["encrypt", "--input", "missing.pt", "--output", "out.bin", "--master-key", HEX], 1,
                              "", traceback_of("FileNotFoundError"), no_output),
    "encrypt bad hex": (ENC + ["--master-key", "zz"], 1, "", traceback_of("ValueError"), no_output),
    "decrypt missing package": (["decrypt", "--input", "missing.enc", "--output", "out.bin"] + KF, 1, "",
                                traceback_of("FileNotFoundError"), no_output),
    "keyfile named master_key.txt": (["generate-keyfile", "--password", PASSWORD, "--output", "new/master_key.txt",
                                      "--iterations", "1000"], 1, "", traceback_of("ValueError", "master_key.txt"),
                                     no_output),
    # a crafted keyfile: refused at once (it used to derive for ever, or for minutes)
    "encrypt infinite key length": (ENC + ["--keyfile", "keys/infinite.key", "--password", "p"], 1, "",
                                    traceback_of("TypeError", "dklen must be an integer"), no_output),
    "decrypt infinite key length": (DEC + ["--keyfile", "keys/infinite.key", "--password", "p"], 1, "",
                                    traceback_of("TypeError", "dklen must be an integer"), no_output),
    "decrypt key length 1000000": (DEC + ["--keyfile", "keys/long.key", "--password", "p"], 1, "",
                                   traceback_of("ValueError", "Incorrect AES key length (1000000 bytes)"),
                                   no_output),
    # the parser's own errors
    "unknown subcommand": (["bogus"], 2, "", parse_error("", "invalid choice"), no_output),
    "unknown option": (["--bogus"], 2, "", parse_error("", "--bogus"), no_output),
    "encrypt neither key option": (ENC, 2, "", parse_error("encrypt", "--keyfile --master-key"), no_output),
    "encrypt both key options": (ENC + KF + ["--master-key", HEX], 2, "", parse_error("encrypt", "not allowed"),
                                 no_output),
    "decrypt without keyfile and password": (DEC + ["--master-key-content", HEX], 2, "",
                                             parse_error("decrypt", "--keyfile, --password"), no_output),
    "decrypt both master options": (DEC + KF + ["--master-key-content", HEX, "--master-key-file", "keys/master_key.txt"],
                                    2, "", parse_error("decrypt", "not allowed"), no_output),
    "decrypt ambiguous --master-key": (DEC + KF + ["--master-key", HEX], 2, "", parse_error("decrypt", "ambiguous"),
                                       no_output),
    "generate non-integer iterations": (["generate-keyfile", "--password", "p", "--output", "new/k.key",
                                         "--iterations", "1e3"], 2, "", parse_error("generate-keyfile", "1e3"),
                                        no_output),
    "generate without output": (["generate-keyfile", "--password", "p"], 2, "",
                                parse_error("generate-keyfile", "--output"), no_output),
}


@pytest.mark.parametrize("name", list(CASES))
def test_command_line_case_gives_its_exit_status_output_and_files(ws, name):
    argv, status, out, err, after = CASES[name]
    argv = [key_of(ws).hex() if a == HEX else a for a in argv]
    proc = run_cli(argv, ws)
    for expected, actual in ((out, proc.stdout), (err, proc.stderr)):
        if callable(expected):
            expected(actual)
        else:
            assert actual == expected
    assert proc.returncode == status
    after(ws)


SUBPARSERS = {
    "generate-keyfile": ([("--password", "Password to generate keyfile"), ("--output", "Output keyfile path"),
                          ("--iterations", "PBKDF2 iterations (default: 200000)")],
                         "--password PASSWORD --output OUTPUT [--iterations ITERATIONS]"),
    "encrypt": ([("--input", "Input file to encrypt"), ("--output", "Output encrypted file path"),
                 ("--keyfile", "Keyfile path"), ("--master-key", "Master key content in hex format"),
                 ("--password", "Password for keyfile (required when using --keyfile)")],
                "(--keyfile KEYFILE | --master-key MASTER_KEY) [--password PASSWORD]"),
    "decrypt": ([("--input", "Input encrypted file"), ("--output", "Output decrypted file path"),
                 ("--keyfile", "Keyfile path"), ("--password", "Password for keyfile"),
                 ("--master-key-content", "Master key content in hex format"),
                 ("--master-key-file", "Master key file path (hex format)")],
                "[--master-key-content MASTER_KEY_CONTENT | --master-key-file MASTER_KEY_FILE]"),
}


@pytest.mark.parametrize("sub", list(SUBPARSERS))
def test_subcommand_help_lists_options_in_order(tmp_path, sub):
    options, usage_part = SUBPARSERS[sub]
    proc = run_cli([sub, "--help"], tmp_path)
    assert (proc.returncode, proc.stderr) == (0, "")
    usage, _, body = proc.stdout.partition("\n\n")
    assert usage.startswith(f"usage: sealwick.cli {sub} [-h] ") and usage_part in " ".join(usage.split())
    flat = " ".join(body.split())
    entries = ["-h, --help show this help message and exit"]
    entries += [f"{flag} {flag[2:].upper().replace('-', '_')} {text}" for flag, text in options]
    positions = [flat.find(e) for e in entries]
    assert -1 not in positions and positions == sorted(positions), (entries, flat)


# main() and the handlers in process -------------------------------------------------------------------

@pytest.fixture
def calls(monkeypatch):
    """Records what the handlers call; encrypt_file_with_master_key is replaced in sealwick.command."""
    seen = []

    def recorder(name):
        return lambda *a, **kw: seen.append((name, a, kw))
    for name in ("generate_keyfile", "encrypt_file", "decrypt_file"):
        monkeypatch.setattr(cli, name, recorder(name))
    monkeypatch.setattr(sealwick.command, "encrypt_file_with_master_key", recorder("encrypt_file_with_master_key"))
    return seen


@pytest.mark.parametrize("argv, expected", [
    (["generate-keyfile", "--password", "p", "--output", "k.key"], ("generate_keyfile", ("p", "k.key", 200000), {})),
    (["generate-keyfile", "--password", "p", "--output", "k.key", "--iterations", "1000"],
     ("generate_keyfile", ("p", "k.key", 1000), {})),
    (["encrypt", "--input", "i", "--output", "o", "--master-key", "m", "--password", "p"],
     ("encrypt_file_with_master_key", ("i", "o", "m"), {})),
    (["encrypt", "--input", "i", "--output", "o", "--keyfile", "k", "--password", "p"],
     ("encrypt_file", ("i", "o", "k", "p"), {})),
    (["decrypt", "--input", "i", "--output", "o", "--keyfile", "k", "--password", "p", "--master-key-content", "c"],
     ("decrypt_file", (), {"input_path": "i", "output_path": "o", "keyfile_path": "k", "password": "p",
                           "master_key_content": "c", "master_key_file": None})),
])
def test_main_dispatches_to_the_command_function(calls, monkeypatch, capsys, argv, expected):
    monkeypatch.setattr(sys, "argv", ["sealwick.cli", *argv])
    assert cli.main() is None
    assert calls == [expected]
    assert [type(a) for a in calls[0][1]] == [type(a) for a in expected[1]]
    assert capsys.readouterr() == ("", "")
    assert "encrypt_file_with_master_key" not in vars(cli)


def test_main_exits_1_without_arguments_and_handlers_exit_1(calls, monkeypatch, capsys):
    monkeypatch.setattr(sys, "argv", ["sealwick.cli"])
    with pytest.raises(SystemExit) as info:
        cli.main()
    assert info.value.code == 1 and calls == []
    top_help(capsys.readouterr().out)
    with pytest.raises(SystemExit) as info:
        cli.encrypt_file_cli(argparse.Namespace(input="i", output="o", keyfile="k", master_key=None, password=None))
    assert info.value.code == 1 and capsys.readouterr().out == PW_ERR and calls == []


def test_main_prints_help_when_no_subcommand_was_chosen(calls, monkeypatch, capsys):
    # argparse itself never yields this for a real command line; a parser stand-in shows the branch.
    class Parser(argparse.ArgumentParser):
        def parse_args(self, *a, **kw):
            return argparse.Namespace(command=None)
    monkeypatch.setattr(cli, "argparse", type(argparse)("argparse_stand_in"))
    cli.argparse.ArgumentParser = Parser
    monkeypatch.setattr(sys, "argv", ["sealwick.cli", "x"])
    assert cli.main() is None and calls == []
    top_help(capsys.readouterr().out)


def test_module_interface():
    assert cli.__doc__ and "\n" not in cli.__doc__.strip()
    assert [n for n in vars(cli) if not n.startswith("__")] == [
        "argparse", "sys", "generate_keyfile", "encrypt_file", "decrypt_file",
        "generate_keyfile_cli", "encrypt_file_cli", "decrypt_file_cli", "main"]
    assert cli.argparse is argparse and cli.sys is sys
    assert all(getattr(cli, n) is getattr(command, n) for n in ("generate_keyfile", "encrypt_file", "decrypt_file"))
    for name in ("generate_keyfile", "encrypt_file", "decrypt_file"):
        handler = getattr(cli, name + "_cli")
        assert handler.__doc__ == f"CLI wrapper for {name}"
        assert list(inspect.signature(handler).parameters) == ["args"]
    assert cli.main.__doc__ is None and list(inspect.signature(cli.main).parameters) == []


def test_a_decryption_that_cannot_be_written_keeps_the_earlier_output(ws):
    # Writes beyond 1 KiB fail (EFBIG, SIGXFSZ ignored): the earlier plaintext stays whole, no temporary file.
    (ws / "out.bin").write_bytes(b"earlier plaintext")

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1024, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    before = sorted(os.listdir(ws))
    proc = subprocess.run([sys.executable, "-m", "sealwick.cli", *DEC, *KF], cwd=ws, env=ENV, capture_output=True,
                          text=True, timeout=120, preexec_fn=limit)
    assert proc.returncode == 1 and proc.stdout == ""
    traceback_of("OSError", "[Errno 27]")(proc.stderr)
    assert (ws / "out.bin").read_bytes() == b"earlier plaintext" and sorted(os.listdir(ws)) == before
