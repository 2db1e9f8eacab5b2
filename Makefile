# Each target installs the packages it lacks and then builds what it needs. See CONTRIBUTING.md.

FUZZ_SECONDS ?= 60

.PHONY: build test demo bench check lint format fuzz clean

build: compile-release
	cp --remove-destination build/release/npm/tarnel.node npm/

test: build test-release

demo: build
	node examples/demo.js

bench: build
	node bench/run.js build/release/bench/tarnel_bench

check: lint test-asan test-tsan
	$(MAKE) fuzz FUZZ_SECONDS=5

lint: configure-tsan
	scripts/lint build/tsan

format: packages-tsan
	git ls-files -co --exclude-standard '*.cpp' '*.hpp' | xargs clang-format-19 -i

fuzz: compile-fuzz
	scripts/fuzz build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build npm/tarnel.node

# The steps for one of the presets in CMakePresets.json.

packages-%:
	@scripts/install-packages $*

configure-%: packages-%
	cmake --preset $* --log-level=WARNING

compile-%: configure-%
	cmake --build build/$*

test-%: compile-%
	ctest --test-dir build/$* --parallel $$(nproc) --output-on-failure --no-tests=error
