"""The extension-module frame: import machinery of both shared objects, native function objects, linkage."""
import importlib
import importlib.util
import inspect
import io
import os
import pickle
import pkgutil
import shutil
import subprocess
import sys
import typing
import weakref

import pytest

import sealwick
import sealwick_serving
from sealwick import encryption, keymanager, utilities
from support import run_fresh

PACKAGES = {"sealwick": ["utilities", "keymanager", "encryption", "command", "cli"],
            "sealwick_serving": ["main", "client_example"]}


# --- import machinery ---

@pytest.mark.parametrize("package", list(PACKAGES))
def test_package_module_attributes(package):
    mod = importlib.import_module(package)
    assert os.path.isfile(mod.__file__) and os.path.basename(mod.__file__).startswith(package + ".")
    assert mod.__file__.endswith(".so")
    assert mod.__spec__.name == package and mod.__spec__.origin == mod.__file__
    assert len(mod.__path__) == 1 and mod.__path__ == mod.__spec__.submodule_search_locations
    infos = list(pkgutil.iter_modules(mod.__path__))
    assert [(i.name, i.ispkg) for i in infos] == [(n, False) for n in PACKAGES[package]]
    assert [i.name for i in pkgutil.iter_modules(mod.__path__, package + ".")] == \
        [package + "." + n for n in PACKAGES[package]]
    for name in PACKAGES[package]:
        spec = importlib.util.find_spec(package + "." + name)
        assert spec is not None and spec.name == package + "." + name and spec.parent == package
        assert spec.loader is not None
    assert importlib.util.find_spec(package + ".nothing_here") is None
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module(package + ".nothing_here")


def test_submodule_attributes():
    for mod in (utilities, keymanager, encryption):
        assert mod.__spec__.name == mod.__name__ and mod.__package__ == "sealwick"
        assert importlib.util.find_spec(mod.__name__) is mod.__spec__
        assert mod.__loader__ is mod.__spec__.loader
        assert sys.modules[mod.__name__] is mod and getattr(sealwick, mod.__name__.split(".")[1]) is mod


def test_importing_one_submodule_loads_the_library_in_a_fresh_process():
    result, _ = run_fresh("""
        import json, sys
        import sealwick.keymanager
        from sealwick.encryption import FileEncryptor
        import sealwick.utilities as u
        print(json.dumps({
            "loaded": sorted(n for n in sys.modules if n.startswith("sealwick")),
            "same": FileEncryptor is sys.modules["sealwick.encryption"].FileEncryptor,
            "attr": sealwick.keymanager is sys.modules["sealwick.keymanager"] and u is sealwick.utilities,
        }))
    """)
    assert result == {"loaded": ["sealwick", "sealwick.command", "sealwick.encryption", "sealwick.keymanager",
                                 "sealwick.utilities"], "same": True, "attr": True}


def test_reload_reexecutes_the_submodule_body():
    result, _ = run_fresh("""
        import importlib, json
        import sealwick.keymanager as km
        old = km.KeyInfo
        again = importlib.reload(km)
        info, key = again.KeyManager.generate_keyinfo("pw", 2)
        print(json.dumps({
            "same_module": again is km,
            "new_class": km.KeyInfo is not old,
            "works": again.KeyManager.derive_key("pw", again.KeyInfo.from_json(info.to_json())) == key,
            "names": [n for n in vars(km) if not n.startswith("__")],
        }))
    """)
    assert result == {"same_module": True, "new_class": True, "works": True,
                      "names": ["json", "dataclass", "asdict", "Tuple", "PBKDF2", "get_random_bytes", "SHA256",
                                "b64e", "b64d", "KeyInfo", "KeyManager"]}


def test_keyinfo_pickles_across_processes():
    info = keymanager.KeyInfo("c2FsdA==", 7, 16, "x")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(info, protocol)) == info
    blob = pickle.dumps(info).hex()
    result, _ = run_fresh(f"""
        import json, pickle, sys
        info = pickle.loads(bytes.fromhex("{blob}"))
        print(json.dumps([type(info).__module__, type(info).__qualname__, info.to_json(),
                          "sealwick" in sys.modules]))
    """)
    assert result == ["sealwick.keymanager", "KeyInfo", info.to_json(), True]


def test_functions_and_classes_pickle_by_reference():
    for obj in (utilities.b64e, keymanager.KeyInfo, keymanager.KeyManager, encryption.FileEncryptor,
                encryption.FileEncryptor.decrypt_file_with_keyfile, keymanager.KeyInfo.to_json):
        assert pickle.loads(pickle.dumps(obj)) is obj


def test_serving_package_imports_alone_in_a_fresh_process():
    result, _ = run_fresh("""
        import importlib.util, json, sys
        import sealwick_serving
        spec = importlib.util.find_spec("sealwick_serving.main")
        print(json.dumps([sorted(n for n in sys.modules if n.startswith("sealwick")), spec.name]))
    """)
    assert result == [["sealwick_serving"], "sealwick_serving.main"]


# --- native function objects ---

Any, Dict, Optional, Tuple = typing.Any, typing.Dict, typing.Optional, typing.Tuple
KI = keymanager.KeyInfo

# (function, qualname, module, signature parameters [(name, annotation, default)], return annotation)
EMPTY = inspect.Parameter.empty
FUNCTIONS = [
    (utilities.b64e, "b64e", "utilities", [("b", bytes, EMPTY)], str),
    (utilities.b64d, "b64d", "utilities", [("s", str, EMPTY)], bytes),
    (utilities.utc_now_iso, "utc_now_iso", "utilities", [], str),
    (utilities.parse_iso, "parse_iso", "utilities", [("s", str, EMPTY)], utilities.datetime),
    (KI.to_json, "KeyInfo.to_json", "keymanager", [("self", EMPTY, EMPTY)], str),
    (KI.from_json, "KeyInfo.from_json", "keymanager", [("js", str, EMPTY)], EMPTY),
    (keymanager.KeyManager.generate_keyinfo, "KeyManager.generate_keyinfo", "keymanager",
     [("password", str, EMPTY), ("iterations", int, 200000), ("dklen", int, 32)], Tuple[KI, bytes]),
    (keymanager.KeyManager.derive_key, "KeyManager.derive_key", "keymanager",
     [("password", str, EMPTY), ("keyinfo", KI, EMPTY)], bytes),
    (encryption.FileEncryptor.encrypt_file_to_package, "FileEncryptor.encrypt_file_to_package", "encryption",
     [("input_path", str | io.BytesIO, EMPTY), ("output_path", str, EMPTY), ("master_key", bytes, EMPTY)], EMPTY),
    (encryption.FileEncryptor.decrypt_package_to_memory, "FileEncryptor.decrypt_package_to_memory", "encryption",
     [("package", Dict[str, Any], EMPTY), ("master_key", bytes, EMPTY)], bytes),
    (encryption.FileEncryptor.load_package_from_file, "FileEncryptor.load_package_from_file", "encryption",
     [("path", str, EMPTY)], Dict[str, Any]),
    (encryption.FileEncryptor.decrypt_file_with_keyfile, "FileEncryptor.decrypt_file_with_keyfile", "encryption",
     [("encrypted_path", str, EMPTY), ("keyfile_content", Optional[str], None), ("password", Optional[str], None),
      ("return_bytes_io", bool, False), ("master_key_content", Optional[str], None),
      ("master_key_file", Optional[str], None)], bytes),
]


@pytest.mark.parametrize("fn, qualname, module, params, returns", FUNCTIONS, ids=[f[1] for f in FUNCTIONS])
def test_function_attributes_and_signature(fn, qualname, module, params, returns):
    assert fn.__qualname__ == qualname and fn.__name__ == qualname.rsplit(".", 1)[-1]
    assert fn.__module__ == "sealwick." + module
    assert fn.__globals__ is vars(sys.modules["sealwick." + module])
    sig = inspect.signature(fn)
    assert [(p.name, p.annotation, p.default, p.kind) for p in sig.parameters.values()] == \
        [(n, a, d, inspect.Parameter.POSITIONAL_OR_KEYWORD) for n, a, d in params]
    assert sig.return_annotation == returns
    annotations = {n: a for n, a, _ in params if a is not EMPTY}
    if returns is not EMPTY:
        annotations["return"] = returns
    assert fn.__annotations__ == annotations
    defaults = tuple(d for _, _, d in params if d is not EMPTY)
    assert fn.__defaults__ == (defaults or None)
    assert fn.__kwdefaults__ is None
    assert fn.__code__.co_varnames[:len(params)] == tuple(n for n, _, _ in params)
    assert fn.__code__.co_argcount == len(params)
    assert inspect.isfunction(fn) is False and callable(fn)
    assert not inspect.iscoroutinefunction(fn)
    if fn is not encryption.FileEncryptor.decrypt_file_with_keyfile:
        assert fn.__doc__ is None
    assert qualname in repr(fn)


def test_annotations_are_real_types():
    ann = encryption.FileEncryptor.encrypt_file_to_package.__annotations__
    assert isinstance(ann["input_path"], type(str | int)) and ann["input_path"].__args__ == (str, io.BytesIO)
    ann = keymanager.KeyManager.generate_keyinfo.__annotations__
    assert typing.get_origin(ann["return"]) is tuple and typing.get_args(ann["return"]) == (KI, bytes)
    assert typing.get_type_hints(encryption.FileEncryptor.decrypt_file_with_keyfile)["password"] == Optional[str]


def test_methods_bind_like_functions():
    info = KI("a", 1)
    bound = info.to_json
    assert bound.__self__ is info and bound.__func__ is KI.to_json and bound() == info.to_json()
    assert vars(KI)["to_json"].__get__(None, KI) is KI.to_json
    assert KI.__dict__["from_json"].__func__ is KI.from_json
    assert info.from_json is KI.from_json  # a static method stays unbound on an instance
    assert encryption.FileEncryptor().load_package_from_file is encryption.FileEncryptor.load_package_from_file


def test_static_method_wrappers_and_weak_references_behave_as_for_python_functions():
    wrapper = vars(encryption.FileEncryptor)["load_package_from_file"]
    assert wrapper.__doc__ is None and wrapper.__name__ == "load_package_from_file"
    assert wrapper.__qualname__ == "FileEncryptor.load_package_from_file"
    assert wrapper.__wrapped__ is encryption.FileEncryptor.load_package_from_file
    assert weakref.ref(utilities.b64e)() is utilities.b64e


# Plain Python definitions of the same shapes: the binding errors must read exactly alike.
def b64e(b: bytes) -> str: ...
def utc_now_iso() -> str: ...


class KeyInfo:
    def to_json(self) -> str: ...

    @staticmethod
    def from_json(js: str): ...


class KeyManager:
    @staticmethod
    def generate_keyinfo(password: str, iterations: int = 200000, dklen: int = 32): ...

    @staticmethod
    def derive_key(password: str, keyinfo): ...


class FileEncryptor:
    @staticmethod
    def encrypt_file_to_package(input_path, output_path, master_key): ...

    @staticmethod
    def decrypt_file_with_keyfile(encrypted_path, keyfile_content=None, password=None, return_bytes_io=False,
                                  master_key_content=None, master_key_file=None): ...


PAIRS = [
    (utilities.b64e, b64e), (utilities.utc_now_iso, utc_now_iso),
    (KI.from_json, KeyInfo.from_json),
    (keymanager.KeyManager.generate_keyinfo, KeyManager.generate_keyinfo),
    (keymanager.KeyManager.derive_key, KeyManager.derive_key),
    (encryption.FileEncryptor.encrypt_file_to_package, FileEncryptor.encrypt_file_to_package),
    (encryption.FileEncryptor.decrypt_file_with_keyfile, FileEncryptor.decrypt_file_with_keyfile),
    (KI("a", 1).to_json, KeyInfo().to_json),
]


def bad_calls(fn):
    n = len(inspect.signature(fn).parameters)
    first = next(iter(inspect.signature(fn).parameters), None)
    calls = [((), {}), ((0,) * (n + 1), {}), ((0,) * (n + 3), {}), ((), {"nope": 1}), ((0,) * n, {"zz": 1})]
    if first:
        calls += [((0,), {first: 0}), ((), {first: 0, "nope": 1}), ((0,) * n, {first: 0})]
    return calls


@pytest.mark.parametrize("real, mirror", PAIRS, ids=[p[1].__qualname__ for p in PAIRS])
def test_type_error_wording_matches_python(real, mirror):
    checked = 0
    for args, kwargs in bad_calls(mirror):
        try:
            mirror(*args, **kwargs)
        except TypeError as exc:
            expected = str(exc)
        else:
            continue
        with pytest.raises(TypeError) as info:
            real(*args, **kwargs)
        assert str(info.value) == expected, (args, kwargs)
        checked += 1
    assert checked >= 3


# --- linkage ---

@pytest.mark.skipif(not (shutil.which("readelf") and shutil.which("nm")), reason="binutils not installed")
@pytest.mark.parametrize("package", list(PACKAGES))
def test_shared_object_needs_only_the_c_runtime_and_exports_one_symbol(package):
    path = importlib.import_module(package).__file__
    dynamic = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True, check=True).stdout
    needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert needed, dynamic
    allowed = ("libc.so", "libm.so", "libdl.so", "ld-linux")
    assert all(name.startswith(allowed) for name in needed), needed
    symbols = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                             check=True).stdout
    exported = [line.split()[-1] for line in symbols.splitlines() if line.strip()]
    assert exported == ["PyInit_" + package]
