"""Package initialisation of `sealwick`: each check runs in a fresh interpreter, since it happens once per process."""
import subprocess
import sys

import pytest

from support import run_fresh

ALL = ["b64e", "b64d", "utc_now_iso", "parse_iso", "KeyInfo", "KeyManager", "FileEncryptor",
       "generate_keyfile", "encrypt_file", "decrypt_file"]
SOURCES = {"utilities": ["b64e", "b64d", "utc_now_iso", "parse_iso"], "keymanager": ["KeyInfo", "KeyManager"],
           "encryption": ["FileEncryptor"], "command": ["generate_keyfile", "encrypt_file", "decrypt_file"]}


def test_configured_root_logger_gets_one_info_record_and_nothing_runs_twice():
    result, stderr = run_fresh("""
        import importlib, json, logging
        records = []
        class Capture(logging.Handler):
            def emit(self, record):
                records.append(record)
        root = logging.getLogger()
        mine = Capture()
        root.addHandler(mine)
        root.setLevel(logging.INFO)
        import sealwick
        import sealwick, sealwick.keymanager, sealwick.encryption, sealwick.utilities, sealwick.command
        importlib.import_module("sealwick")
        print(json.dumps({
            "records": [[r.name, r.levelname, r.getMessage(), r.args] for r in records],
            "root_handlers_unchanged": root.handlers == [mine],
            "package_handlers": [type(h).__name__ for h in logging.getLogger("sealwick").handlers],
        }))
    """)
    assert result == {"records": [["root", "INFO", "Welcom Sealwick!", []]], "root_handlers_unchanged": True,
                      "package_handlers": ["NullHandler"]}
    assert stderr == ""


def test_unconfigured_process_gets_the_default_stderr_handler_and_prints_nothing():
    result, stderr = run_fresh("""
        import json, logging, sys
        import sealwick
        root = logging.getLogger()
        print(json.dumps({
            "root": [(type(h).__name__, h.stream is sys.stderr) for h in root.handlers],
            "level": logging.getLevelName(root.level),
            "package": [type(h).__name__ for h in logging.getLogger("sealwick").handlers],
        }))
    """)
    assert result == {"root": [["StreamHandler", True]], "level": "WARNING", "package": ["NullHandler"]}
    assert stderr == ""


def test_exported_names_wildcard_and_identity():
    result, _ = run_fresh(f"""
        import json, logging, sealwick
        ns = {{}}
        exec("from sealwick import *", ns)
        sources = {SOURCES!r}
        same = all(getattr(sealwick, n) is getattr(getattr(sealwick, m), n) for m, ns_ in sources.items() for n in ns_)
        try:
            from sealwick import encrypt_file_with_master_key
            outcome = "imported"
        except ImportError as exc:
            outcome = type(exc).__name__
        print(json.dumps({{
            "all": sealwick.__all__, "all_type": type(sealwick.__all__).__name__,
            "wildcard": sorted(k for k in ns if k != "__builtins__"),
            "same": same, "doc": sealwick.__doc__, "logging": sealwick.logging is logging,
            "submodules": [getattr(sealwick, m) is __import__("sys").modules["sealwick." + m] for m in sources],
            "outcome": outcome,
            "in_command": callable(sealwick.command.encrypt_file_with_master_key),
            "at_package": hasattr(sealwick, "encrypt_file_with_master_key"),
        }}))
    """)
    assert result == {"all": ALL, "all_type": "list", "wildcard": sorted(ALL), "same": True, "doc": None,
                      "logging": True, "submodules": [True] * 4, "outcome": "ImportError",
                      "in_command": True, "at_package": False}


def test_importing_one_submodule_loads_the_others_in_order_but_not_cli():
    result, _ = run_fresh("""
        import json, logging, sys
        records = []
        logging.basicConfig(level=logging.INFO, handlers=[type("H", (logging.Handler,), {"emit": lambda s, r: records.append(r.getMessage())})()])
        import sealwick.encryption
        print(json.dumps({"loaded": [m for m in sys.modules if m.startswith("sealwick.")], "records": records}))
    """)
    assert result == {"loaded": ["sealwick.utilities", "sealwick.keymanager", "sealwick.encryption",
                                 "sealwick.command"],
                      "records": ["Welcom Sealwick!"]}


def test_importing_cli_prints_and_parses_nothing():
    # Arguments that main() would reject are on the command line: importing must not parse them.
    proc = subprocess.run([sys.executable, "-c", "import sealwick.cli", "generate-keyfile", "--password"],
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")


@pytest.mark.parametrize("blocked", ["Crypto", "Crypto.Cipher"])
def test_failed_step_leaves_no_package_behind_and_logs_nothing(blocked):
    result, _ = run_fresh(f"""
        import json, logging, sys
        records = []
        logging.basicConfig(level=logging.INFO, handlers=[type("H", (logging.Handler,), {{"emit": lambda s, r: records.append(r.getMessage())}})()])
        sys.modules[{blocked!r}] = None
        try:
            import sealwick.keymanager
            error = None
        except ImportError as exc:
            error = str(exc)
        after = "sealwick" in sys.modules
        del sys.modules[{blocked!r}]
        import sealwick
        print(json.dumps({{"error": error, "package_after_failure": after, "records": records,
                           "retry": sealwick.__all__[-1],
                           "handlers": len(logging.getLogger("sealwick").handlers)}}))
    """)
    # The dependency's own error reaches the importer unchanged.
    assert "Crypto" in result.pop("error")
    assert result == {"package_after_failure": False, "records": ["Welcom Sealwick!"],
                      "retry": "decrypt_file", "handlers": 1}
