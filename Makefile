# make run     - install what is missing, build, start Tavrel
# make test    - install what is missing, build, run every test suite
# make release - a release build (honours none of the test-only overrides)
# make test-asan - the store, base, speech, shell, render, media and updates suites under ASan + UBSan
# make fuzz SECONDS=N - every fuzz target for N seconds (fuzz/README.md)
#
# build, test and run make a dev build (TAVREL_DEV_BUILD=true): it honours
# TAVREL_SERVICE_ORIGIN, TAVREL_CA_FILE and TAVREL_PICKER_FILE.
BUILD      ?= build
BUILD_TSAN ?= build-tsan
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
BUILD_RELEASE ?= build-release
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps build build-tsan test test-tsan build-asan test-asan build-fuzz fuzz fuzz-replay run bench clean release page page-deps page-test page-e2e

deps:
	@bash scripts/deps.sh
	@$(MAKE) --no-print-directory page-deps

# The page: npm ci only when node_modules is missing or the lock changed;
# the page build (frontend/dist, embedded by the shell, with the gzip and
# Brotli forms of its text files made by frontend/scripts/precompress.mjs)
# only when a source of it changed.
PAGE_STAMP   := frontend/node_modules/.tavrel-ci-stamp
PAGE_SOURCES := $(shell find frontend/src frontend/public frontend/scripts -type f 2>/dev/null) \
  frontend/index.html frontend/package.json frontend/vite.config.ts frontend/tailwind.config.js \
  frontend/postcss.config.js frontend/tsconfig.json

page-deps: $(PAGE_STAMP)

$(PAGE_STAMP): frontend/package-lock.json frontend/package.json
	cd frontend && npm ci --no-audit --no-fund
	@touch $@

page: page-deps frontend/dist/index.html

frontend/dist/index.html: $(PAGE_STAMP) $(PAGE_SOURCES)
	cd frontend && npm run build

page-test: page-deps
	cd frontend && npm test

# The end-to-end suite drives the real program and Debian's chromium.
page-e2e: build
	cd frontend && TAVREL_BIN="$(abspath $(BUILD))/bin/tavrel" TAVREL_BUILD_DIR="$(abspath $(BUILD))" npm run e2e

# Configured on every build so that the dev setting holds even in a build
# folder configured otherwise before. The page is built first: the shell
# embeds frontend/dist.
build: deps page
	cmake -S . -B $(BUILD) -G Ninja -DTAVREL_DEV_BUILD=true $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

release: deps page
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_DEV_BUILD=false $(CMAKE_ARGS)
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target tavrel

$(BUILD_TSAN)/build.ninja:
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DTAVREL_TSAN=ON -DTAVREL_DEV_BUILD=true $(CMAKE_ARGS)

# Only the suites that exercise concurrency are built with ThreadSanitizer.
TSAN_TARGETS ?= store_tests render_tests media_tests base_tests process_tests http_tests httpd_tests speech_tests bridge_tests shell_tests updates_tests updates_swap_tests prefs_tests

build-tsan: deps $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target $(TSAN_TARGETS)

# Suites whose label ends in "_tsan" run again under ThreadSanitizer.
test-tsan: build-tsan
	cd $(BUILD_TSAN) && TSAN_OPTIONS="halt_on_error=1 suppressions=$(abspath tests/tsan.supp)" ctest --output-on-failure -j $(JOBS) -L tsan --no-tests=ignore

$(BUILD_ASAN)/build.ninja:
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DTAVREL_ASAN=ON -DTAVREL_DEV_BUILD=true $(CMAKE_ARGS)

# AddressSanitizer with UndefinedBehaviorSanitizer over the store, base,
# speech, shell, render, media and updates suites (every executable carrying one of
# ASAN_LABELS). Left out: the suites of the other modules (building the
# whole program a third time does not fit a 2-core CI run) and the shell's
# window suite, whose GTK/WebKit run leaks inside fontconfig, D-Bus and
# JavaScriptCore, none of it ours to free.
ASAN_TARGETS ?= base_tests process_tests http_tests store_tests store_crash_tests speech_wire_tests \
  speech_keyring_tests speech_tests speech_app_tests render_tests media_tests bridge_tests shell_tests updates_tests updates_swap_tests
ASAN_LABELS  ?= ^((base|store|speech|render)(_tsan)?|net_tsan|bridge_tsan|shell_tsan|media_tsan|updates_tsan)$$
# Tests left out of this run (a ctest regular expression; empty: none).
ASAN_EXCLUDE ?=

build-asan: deps page $(BUILD_ASAN)/build.ninja
	cmake --build $(BUILD_ASAN) -j $(JOBS) --target $(ASAN_TARGETS)

test-asan: build-asan
	cd $(BUILD_ASAN) && ASAN_OPTIONS="halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1" \
	  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
	  ctest --output-on-failure -j $(JOBS) -L '$(ASAN_LABELS)' $(if $(ASAN_EXCLUDE),-E '$(ASAN_EXCLUDE)') --no-tests=error

# Fuzz targets: g++ with ASan, UBSan and -fsanitize-coverage=trace-pc,
# driven by fuzz/driver.cpp (clang and libFuzzer do not build against
# libstdc++ 12's <expected>). `make fuzz SECONDS=600` runs each target that
# long, growing its corpus in $(BUILD_FUZZ)/corpus/<target>; `make
# fuzz-replay` (part of `make test`) runs every seed and kept regression
# input, then mutates for FUZZ_REPLAY_SECONDS.
FUZZ_TARGETS ?= json ass clean body wire wav project updates media bridge
SECONDS ?= 60
FUZZ_REPLAY_SECONDS ?= 3

$(BUILD_FUZZ)/build.ninja:
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DTAVREL_FUZZ=ON -DTAVREL_DEV_BUILD=true $(CMAKE_ARGS)

build-fuzz: deps $(BUILD_FUZZ)/build.ninja
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  (cd $(BUILD_FUZZ) && ./fuzz/fuzz_$$t --seconds=$(SECONDS) --corpus=corpus/$$t \
	    $(abspath fuzz/corpus)/$$t $(abspath fuzz/regressions)/$$t) || exit 1; \
	done

fuzz-replay: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  (cd $(BUILD_FUZZ) && ./fuzz/fuzz_$$t --seconds=$(FUZZ_REPLAY_SECONDS) --seed=1 \
	    $(abspath fuzz/corpus)/$$t $(abspath fuzz/regressions)/$$t) || exit 1; \
	done

# The ThreadSanitizer and sanitizer suites run first so that the full run's summary closes the output.
test: build
	$(MAKE) --no-print-directory test-tsan
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory fuzz-replay
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory page-test
	$(MAKE) --no-print-directory page-e2e

# Starts the reference speech service with a demo account, then Tavrel
# pointed at it (scripts/run.sh); ARGS go to Tavrel.
run:
	@BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/run.sh $(ARGS)

bench: build
	@failed=""; for b in $$(find $(BUILD)/bench -name "*_bench" -type f -executable | sort); do echo "== $$b"; "$$b" || failed="$$failed $$b"; done; \
	if [ -n "$$failed" ]; then echo "benchmarks that missed a target:$$failed"; exit 1; fi

clean:
	rm -rf $(BUILD) $(BUILD_TSAN) $(BUILD_ASAN) $(BUILD_FUZZ) $(BUILD_RELEASE) frontend/dist

# The Windows toolchain and cross-built libraries (scripts/windows-deps.sh;
# cached outside the tree, a second run takes seconds).
.PHONY: windows-deps
windows-deps:
	@bash scripts/windows-deps.sh
