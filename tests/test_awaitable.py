"""The runtime's native coroutine against CPython's own: the service's handlers and plain
`async def` twins driven through one table of send/throw/close scripts, step by step;
the collector over it; unbounded recursion through it."""
import asyncio
import gc
import sys
import types
import warnings
import weakref

import pytest

from test_main import main  # noqa: F401  (the fixture)


# --- what the upload's read() returns: awaitables of every kind the await expression takes ---

class Gen:
    """__await__ is a generator: yields "tick", takes KeyError by yielding "caught"."""

    def __await__(self):
        try:
            yield "tick"
        except KeyError:
            yield "caught"
        return b"data"


class PlainIter:
    """__await__ gives an iterator without send, throw or close."""

    def __await__(self):
        return iter(["tick"])


class OwnIter:
    """An iterator with send, throw and close of its own; throw answers by what it is given."""

    def __init__(self):
        self.steps = 0

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.steps += 1
        if self.steps == 1:
            return "tick"
        raise StopIteration(b"data")

    def throw(self, *args):
        if args[0] is KeyError or isinstance(args[0], KeyError):
            raise StopIteration(b"caught")
        raise ValueError(f"thrown in with {len(args)} argument(s)")

    def close(self):
        self.steps = 99


class WithOwnIter:
    def __await__(self):
        return OwnIter()


async def python_coroutine():
    return await Gen()


@types.coroutine
def generator_coroutine():
    return (yield from Gen().__await__())


KINDS = {"generator": Gen, "plain-iterator": PlainIter, "own-iterator": WithOwnIter,
         "coroutine": python_coroutine, "types.coroutine": generator_coroutine}


class Upload:
    def __init__(self, make):
        self.make = make

    def read(self):
        return self.make()


def twins(main):
    """Plain coroutine functions written as the handlers are: their bodies under one guard,
    the upload read, then the rest awaited from the loop's executor."""
    async def decrypt_file(file, password=None, keyfile_content=None, master_key_content=None):
        try:
            data = await file.read()
            return await asyncio.get_running_loop().run_in_executor(None, lambda: data)
        except Exception as err:
            raise main.HTTPException(status_code=500, detail=str(err))

    async def health_check():
        return {"status": "ok"}
    return {"decrypt_file": decrypt_file, "health_check": health_check}


NOT_A_TB = "not a traceback"
SCRIPTS = {
    "run": [("send", None), ("send", None), ("send", None)],
    "send-value-first": [("send", 1), ("send", None), ("send", None)],
    "send-value-while-waiting": [("send", None), ("send", "v")],
    "bad-traceback-before-start": [("throw", ValueError, None, NOT_A_TB), ("send", None), ("send", None)],
    "bad-traceback-while-waiting": [("send", None), ("throw", ValueError, None, NOT_A_TB), ("send", None)],
    "instance-with-value-while-waiting": [("send", None), ("throw", ValueError("x"), "v"), ("send", None)],
    "not-an-exception-while-waiting": [("send", None), ("throw", 42), ("send", None)],
    "caught-while-waiting": [("send", None), ("throw", KeyError("k")), ("send", None)],
    "three-argument-form": [("send", None), ("throw", KeyError, "k", None), ("send", None)],
    "tuple-value": [("send", None), ("throw", ValueError, ("a", 1)), ("send", None)],
    "error-while-waiting": [("send", None), ("throw", ValueError("boom")), ("send", None)],
    "cancel-while-waiting": [("send", None), ("throw", asyncio.CancelledError()), ("send", None)],
    "throw-before-start": [("throw", KeyError("x")), ("send", None)],
    "generator-exit-while-waiting": [("send", None), ("throw", GeneratorExit), ("send", None)],
    "generator-exit-bad-traceback": [("send", None), ("throw", GeneratorExit, None, NOT_A_TB), ("send", None)],
    "close-while-waiting": [("send", None), ("close",), ("send", None), ("close",)],
    "close-before-start": [("close",), ("send", None), ("throw", ValueError("late"))],
    "after-the-end": [("send", None), ("send", None), ("throw", ValueError, None, NOT_A_TB),
                      ("throw", ValueError("late")), ("close",)],
    "argument-counts": [("throw",), ("throw", ValueError, None, None, None), ("send", None)],
}
CASES = [("decrypt_file", kind, script) for kind in KINDS for script in SCRIPTS] + [
    ("health_check", None, script) for script in
    ("run", "send-value-first", "bad-traceback-before-start", "throw-before-start", "close-before-start",
     "after-the-end", "argument-counts")]


def outcome(exc):
    detail = getattr(exc, "detail", None) if type(exc).__name__ == "HTTPException" else str(exc)
    context = type(exc.__context__).__name__ if exc.__context__ is not None else None
    return ("raise", type(exc).__name__, detail, context)


def play(coro, script):
    """Each step's outcome, then the set of warnings the script gave."""
    seen = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for op, *args in script:
            try:
                value = getattr(coro, op)(*args)
            except StopIteration as stop:
                seen.append(("return", stop.value))
            except BaseException as exc:
                seen.append(outcome(exc))
            else:
                seen.append(("value", value))
        coro.close()
    return seen, {(w.category, str(w.message)) for w in caught}


@pytest.mark.parametrize("handler,kind,script", CASES)
def test_native_coroutine_steps_as_a_python_coroutine_does(main, handler, kind, script):
    def start(fn):
        return fn(Upload(KINDS[kind])) if kind else fn()
    native = play(start(getattr(main, handler)), SCRIPTS[script])
    python = play(start(twins(main)[handler]), SCRIPTS[script])
    assert native == python


def test_the_type_reports_the_package_and_the_coroutine_its_name(main):
    coro = main.health_check()
    assert type(coro).__module__ == "sealwick_serving" and type(coro).__name__ == "native_coroutine"
    assert (coro.__name__, coro.__qualname__, coro.cr_running) == ("health_check", "health_check", False)
    coro.close()


def test_a_cycle_through_the_awaited_object_is_collected(main):
    class Holder:
        def __await__(self):
            yield "tick"
    holder = Holder()
    coro = main.decrypt_file(Upload(lambda: holder), None, None, None)
    holder.coro = coro
    assert coro.send(None) == "tick"
    gone = weakref.ref(holder)
    del holder, coro
    gc.collect()
    assert gone() is None


def test_unbounded_recursion_through_awaits_ends_in_recursion_error(main):
    upload = Upload(None)
    upload.make = lambda: main.decrypt_file(upload, None, None, None)
    with pytest.raises(Exception) as e:
        main.decrypt_file(upload, None, None, None).send(None)
    seen, exc = set(), e.value
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if isinstance(exc, RecursionError):
            break
        exc = exc.__context__
    assert isinstance(exc, RecursionError)
    assert sys.getrecursionlimit() > 0  # and the interpreter is still fine
    assert main.health_check().send is not None
