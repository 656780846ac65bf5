# Sealwick build, install and test entry points.
#   make demo   build, install into .venv and run the main job
#   make test   build the x86-64 wheel and run the whole suite on it, for every CPython 3.10-3.13
#   make dev    quick build for one interpreter into $(BUILD) (tests then use PYTHONPATH)
#   make wheels        x86-64 and aarch64 wheels for every CPython 3.10-3.13 into dist/, checked
#   make check-so      check the wheels in dist/, and that the check rejects forged ones
#   make test-aarch64  the whole suite on aarch64 under qemu-user, in an arm64 Debian root
#   make bench  side-by-side speed and memory figures (bench/README.md; BENCH_SIZE_MIB, BENCH_RUNS, BENCH_CPUS...)

PYVERSIONS ?= 3.10 3.11 3.12 3.13
PY ?= 3.11
BUILD ?= build/dev
PYENV_ROOT ?= $(shell pyenv root 2>/dev/null || echo $(HOME)/.pyenv)

# The newest installed patch release of CPython $(1), or nothing.
find_py = $(shell ls -d $(PYENV_ROOT)/versions/$(1).*/bin/python$(1) 2>/dev/null | sort -V | tail -n 1)

.PHONY: demo test test-one dev dev-env check clean wheels check-so aarch64-host aarch64-root test-aarch64 bench

demo:
	@py="$(call find_py,$(PY))"; [ -n "$$py" ] || py=python3; \
	[ -x .venv/bin/python ] || "$$py" -m venv .venv; \
	.venv/bin/python -m pip install -q --upgrade pip >/dev/null; \
	.venv/bin/python -m pip install -q '.[serving]'; \
	PATH="$(CURDIR)/.venv/bin:$$PATH" bash scripts/demo.sh

test:
	@set -e; for v in $(PYVERSIONS); do $(MAKE) --no-print-directory test-one V=$$v; done

test-one:
	@py="$(call find_py,$(V))"; \
	if [ -z "$$py" ]; then \
	  if [ -n "$$CI" ]; then echo "CPython $(V) not found" >&2; exit 1; fi; \
	  echo "== CPython $(V) not found, skipped"; exit 0; fi; \
	echo "== CPython $(V): $$py"; \
	PYVERSIONS="$(V)" PYENV_ROOT="$(PYENV_ROOT)" bash scripts/wheels.sh x86_64 && \
	whl=$$(ls dist/sealwick-*-cp$(subst .,,$(V))-cp$(subst .,,$(V))-manylinux_*_x86_64.whl) && \
	rm -rf .venvs/test-$(V) && "$$py" -m venv .venvs/test-$(V) && \
	.venvs/test-$(V)/bin/python -m pip install -q "$$whl[serving,test]" && \
	.venvs/test-$(V)/bin/python -m pytest -p no:cacheprovider tests

# Development: a venv with the dependencies only, and a direct CMake build.
dev-env: .venvs/dev-$(PY)/.deps-ok

# The requirements are pyproject's own (dependencies plus the serving and test extras).
.venvs/dev-%/.deps-ok: pyproject.toml
	@py="$(call find_py,$*)"; [ -x .venvs/dev-$*/bin/python ] || "$$py" -m venv .venvs/dev-$*; \
	python3 scripts/project-deps.py serving test > .venvs/dev-$*/requirements.txt && \
	.venvs/dev-$*/bin/python -m pip install -q -r .venvs/dev-$*/requirements.txt && touch $@

dev: dev-env
	@cmake -S . -B $(BUILD)-$(PY) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DPython_ROOT_DIR=$(dir $(call find_py,$(PY)))/.. >/dev/null && \
	cmake --build $(BUILD)-$(PY)

# make check TESTS=tests/test_utilities.py  (after make dev)
check: dev
	PYTHONPATH=$(CURDIR)/$(BUILD)-$(PY) .venvs/dev-$(PY)/bin/python -m pytest -p no:cacheprovider $(or $(TESTS),tests)

clean:
	rm -rf build .venvs .venv dist

# Platforms: both architectures are built with zig (ziglang, in .venvs/tools) for glibc 2.34;
# aarch64 is tested under emulation in a Debian root (A64_SUITE: bookworm has CPython 3.11,
# trixie 3.13). Those host tools need root.
A64_SUITE ?= bookworm
A64_PY = $(if $(filter trixie,$(A64_SUITE)),3.13,3.11)

aarch64-host:
	@bash scripts/aarch64-host.sh all

wheels:
	@PYVERSIONS="$(PYVERSIONS)" PYENV_ROOT="$(PYENV_ROOT)" bash scripts/wheels.sh x86_64 aarch64
	@bash scripts/check-so.sh $(foreach v,$(PYVERSIONS),dist/sealwick-*-cp$(subst .,,$(v))-*.whl)

check-so:
	@bash scripts/check-so.sh
	@bash scripts/check-so-selftest.sh

aarch64-root: aarch64-host
	@A64_SUITE=$(A64_SUITE) bash scripts/aarch64-root.sh

# The wheel is rebuilt first (incremental after make wheels) so it matches the tests.
test-aarch64: aarch64-host
	@PYVERSIONS="$(A64_PY)" PYENV_ROOT="$(PYENV_ROOT)" bash scripts/wheels.sh aarch64
	@A64_SUITE=$(A64_SUITE) bash scripts/test-aarch64.sh $(PYTEST_ARGS)

# Benchmark: the project installed into .venvs/bench (rebuilt each time, so it measures this
# tree), Debian's age as the peer and GNU time for process peaks, installed when missing. Settings: bench/README.md.
# It measures the x86-64 wheel that ships (zig's toolchain); BENCH_BUILD=source measures a
# `pip install .` build with the host compiler instead.
BENCH_BUILD ?= wheel
bench:
	@py="$(call find_py,$(PY))"; [ -n "$$py" ] || py=python3; \
	if ! command -v age >/dev/null || ! command -v age-keygen >/dev/null || [ ! -x /usr/bin/time ]; then \
	  apt-get install -y -q age time >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q age time >/dev/null; }; fi; \
	[ -x .venvs/bench/bin/python ] || "$$py" -m venv .venvs/bench; \
	.venvs/bench/bin/python -m pip install -q --upgrade pip >/dev/null; \
	if [ "$(BENCH_BUILD)" = source ]; then target=.; else \
	  PYVERSIONS="$(PY)" PYENV_ROOT="$(PYENV_ROOT)" bash scripts/wheels.sh x86_64 >/dev/null && \
	  target=$$(ls dist/sealwick-*-cp$(subst .,,$(PY))-cp$(subst .,,$(PY))-manylinux_*_x86_64.whl) || exit 1; fi; \
	.venvs/bench/bin/python -m pip install -q --force-reinstall --no-deps "$$target" && \
	.venvs/bench/bin/python -m pip install -q "$$target[serving]" requests && \
	.venvs/bench/bin/python bench/bench.py
