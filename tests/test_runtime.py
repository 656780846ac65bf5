"""The runtime under the modules: native functions behave as Python functions do for recursion, the cycle
collector, global name lookup, and the interpreter's sub-interpreters."""
import gc
import io
import sys
import types
import weakref

import pytest

import sealwick.command as command
import sealwick.encryption as encryption
from sealwick import FileEncryptor, KeyManager, b64e
from support import run_fresh


def test_unbounded_recursion_through_native_functions_raises_recursion_error():
    # b64e calls base64.b64encode, looked up at each call: pointing it back at b64e recurses natively
    # without a Python frame in between. A fresh process, so a crash shows as a status, not a lost run.
    result, _ = run_fresh("""
        import json, sys, types
        import sealwick.utilities as u
        out = []
        for limit in (1000, 100000):   # the second far beyond what the C stack holds
            sys.setrecursionlimit(limit)
            u.base64 = types.SimpleNamespace(b64encode=u.b64e)
            try:
                u.b64e(b"x")
            except RecursionError as e:
                out.append(str(e))
        print(json.dumps(out))
    """)
    assert len(result) == 2 and all("maximum recursion depth exceeded" in m for m in result)


def test_recursion_through_bound_methods_raises_recursion_error():
    result, _ = run_fresh("""
        import json, types
        import sealwick.keymanager as k
        info = k.KeyInfo(salt="AAAAAAAAAAAAAAAAAAAAAA==", iterations=1)
        to_json = info.to_json   # a bound native method
        k.asdict = lambda self: to_json()
        try:
            to_json()
            print(json.dumps("no error"))
        except RecursionError:
            print(json.dumps("RecursionError"))
    """)
    assert result == "RecursionError"


class Holder(str):
    """A str subclass that can hold a reference, and so close a cycle through a text attribute."""


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__", "__module__", "__doc__", "__dict__"])
def test_cycles_through_every_settable_attribute_are_collected(attribute):
    victim = _fresh_function()
    value = Holder("x")
    value.back = victim
    if attribute == "__dict__":
        victim.payload = value
    else:
        setattr(victim, attribute, value)
    ref = weakref.ref(victim)
    del victim, value
    gc.collect()
    assert ref() is None


def _fresh_module(name):
    """A private copy of a submodule, run by its loader but not entered in sys.modules."""
    import importlib.util
    spec = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _fresh_function():
    """A native function object no module refers to: the one a fresh loader-made module binds."""
    module = _fresh_module("sealwick.utilities")
    fn = module.b64e
    module.__dict__.clear()
    return fn


def test_a_cleared_function_fails_cleanly_instead_of_crashing():
    result, _ = run_fresh("""
        import gc, json
        import sealwick.utilities as u
        import importlib.util
        spec = importlib.util.find_spec("sealwick.utilities")
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        f = m.b64e
        class Late:
            def __del__(self):
                try:
                    f(b"x")
                    out.append("called")
                except BaseException as e:
                    out.append(type(e).__name__)
        out = []
        late = Late()
        late.cycle = late
        late.f = f
        f.late = late
        del late, m
        f = None
        gc.collect()
        print(json.dumps(out))
    """)
    # Whatever the finaliser met, the process lived to report it.
    assert len(result) <= 1


def test_global_names_are_looked_up_in_the_module_first(monkeypatch, tmp_path):
    # print, open and bytes resolve as in a Python function: the module's namespace, then builtins.
    lines = []
    monkeypatch.setattr(command, "print", lambda *a, **k: lines.append(" ".join(map(str, a))), raising=False)
    opened = []

    def tracking_open(path, *args, **kwargs):
        opened.append(str(path))
        return open(path, *args, **kwargs)

    monkeypatch.setattr(encryption, "open", tracking_open, raising=False)
    src = tmp_path / "model.pt"
    src.write_bytes(b"weights")
    key = bytes(range(32))
    command.encrypt_file_with_master_key(str(src), str(tmp_path / "model.enc"), key.hex())
    assert lines == [f"File encrypted and saved to {tmp_path / 'model.enc'}"]
    assert str(src) in opened

    class Bytes(bytes):
        @classmethod
        def fromhex(cls, text):
            raise LookupError("module-level bytes used")

    monkeypatch.setattr(command, "bytes", Bytes, raising=False)
    with pytest.raises(LookupError, match="module-level bytes"):
        command.encrypt_file_with_master_key(str(src), str(tmp_path / "other.enc"), key.hex())


def test_global_lookup_falls_back_to_builtins_and_raises_name_error():
    module = _fresh_module("sealwick.utilities")
    module.bytes = None   # shadows the builtin for this module only
    del module.base64
    with pytest.raises(NameError, match="name 'base64' is not defined"):
        module.b64e(b"x")
    del module.bytes
    assert module.__builtins__["bytes"] is bytes


def test_runtime_types_report_their_package_as_module():
    assert type(b64e).__module__ == "sealwick"
    assert type(KeyManager.derive_key).__module__ == "sealwick"
    import sealwick_serving.client_example as client
    assert type(client.main).__module__ == "sealwick_serving"


def test_legacy_sub_interpreter_loads_and_isolated_one_gets_import_error():
    result, _ = run_fresh("""
        import json, sys
        import _testcapi
        out = {"legacy": _testcapi.run_in_subinterp(
            "import sealwick.keymanager as k; k.KeyManager.derive_key; import sealwick_serving"
        )}
        if sys.version_info >= (3, 13):
            import _interpreters
            iid = _interpreters.create("isolated")
            err = _interpreters.exec(iid, "import sealwick")
            out["isolated"] = err.type.__name__ if err else None
            _interpreters.destroy(iid)
        elif sys.version_info >= (3, 12):
            import _xxsubinterpreters as X
            iid = X.create(isolated=True)
            try:
                X.run_string(iid, "import sealwick")
                out["isolated"] = None
            except Exception as e:
                out["isolated"] = "ImportError" if "ImportError" in str(e) else repr(e)
            X.destroy(iid)
        print(json.dumps(out))
    """)
    assert result["legacy"] == 0
    if sys.version_info >= (3, 12):
        assert result["isolated"] == "ImportError"


def test_stream_input_is_read_through_the_module_namespace(monkeypatch):
    # io.BytesIO is looked up at each call, like every other global.
    seen = []

    class Stream(io.BytesIO):
        def read(self, *a):
            seen.append("read")
            return super().read(*a)

    pkg = FileEncryptor.encrypt_file_to_package(Stream(b"abc"), None, bytes(32))
    assert seen == ["read"] and set(pkg) == {"version", "cipher", "nonce", "tag", "ciphertext"}
