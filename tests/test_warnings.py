"""The warning filters: a warning the project or the tests issue is an error, any other is reported."""
import sys
import types
import warnings

import pytest

from sealwick import utilities


@pytest.mark.parametrize("module, fails", [
    ("sealwick", True), ("sealwick.encryption", True), ("sealwick_serving", True), ("sealwick_serving.main", True),
    ("test_main", True), ("conftest", True), ("peers", True), ("support", True),
    ("fastapi", False), ("starlette.routing", False), ("sealwickish", False), ("support_lib", False),
])
def test_a_warning_is_an_error_only_when_issued_from_project_or_test_code(module, fails):
    with warnings.catch_warnings(record=True) as reported:
        try:
            warnings.warn_explicit("deprecated", DeprecationWarning, module + ".py", 1, module=module, registry={})
        except DeprecationWarning:
            assert fails
        else:
            assert not fails and [str(w.message) for w in reported] == ["deprecated"]


def test_a_warning_pointing_past_a_native_function_is_its_python_callers():
    # The native function has no frame: a warning a dependency aims at its caller (stacklevel 2) lands
    # on whoever called the native function, here the test, so it fails the run.
    def b64encode(data):
        warnings.warn("b64encode is deprecated", DeprecationWarning, stacklevel=2)
        return b""
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(utilities, "base64", types.SimpleNamespace(b64encode=b64encode))
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            utilities.b64e(b"x"); line = sys._getframe().f_lineno
        assert [(w.filename, w.lineno) for w in seen] == [(__file__, line)]
        with pytest.raises(DeprecationWarning, match="b64encode is deprecated"):
            utilities.b64e(b"x")
    # A warning the dependency aims at its own code stays a dependency's warning: reported, not raised.
    dependency = {"__name__": "a_dependency", "warnings": warnings}
    exec("def b64encode(data):\n    warnings.warn('own', DeprecationWarning)\n    return b''\n", dependency)
    with pytest.MonkeyPatch.context() as mp, warnings.catch_warnings(record=True) as reported:
        mp.setattr(utilities, "base64", types.SimpleNamespace(b64encode=dependency["b64encode"]))
        assert utilities.b64e(b"x") == ""
    assert [(str(w.message), w.category) for w in reported] == [("own", DeprecationWarning)]
