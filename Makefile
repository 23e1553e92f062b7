# make run     - install what is missing, build, start Tavrel
# make test    - install what is missing, build, run every test suite
# make release - a release build (honours none of the test-only overrides) and its update archive
# make test-asan - the store, base, speech, shell, render, media and updates suites under ASan + UBSan
# make fuzz SECONDS=N - every fuzz target under AFL++, all at once, for N seconds (fuzz/README.md)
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

.PHONY: contract deps build build-tsan test test-tsan build-asan test-asan build-fuzz fuzz fuzz-replay run bench clean release page page-deps page-test page-e2e

deps:
	@TAVREL_AFL_DIR=$(abspath $(BUILD_FUZZ))/afl bash scripts/deps.sh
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

# The contract between the core and the page: the schema of the bound
# methods, events and records from the core's own declarations
# (tools/contract), then the page's types, decoders, IDs and call stubs from
# it (frontend/scripts/contract.mjs), all in frontend/src/generated/. Both
# are committed; every build checks them (the core's build fails on a stale
# schema, the page's on stale TypeScript), so run this after changing a
# bound method or a record the page sees.
contract: deps
	cmake -S . -B $(BUILD) -G Ninja -DTAVREL_DEV_BUILD=true $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target tavrel_contract
	$(BUILD)/tools/contract/tavrel_contract --write frontend/src/generated/schema.json
	cd frontend && node scripts/contract.mjs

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

# The program and its modules (bin/tavrel, lib/tavrel/), and the update
# archive of them: one top-level folder holding that same layout.
RELEASE_ARCHIVE ?= $(BUILD_RELEASE)/tavrel-linux-$(shell uname -m).tar.gz

release: deps page
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_DEV_BUILD=false $(CMAKE_ARGS)
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target tavrel
	rm -rf $(BUILD_RELEASE)/archive && mkdir -p $(BUILD_RELEASE)/archive/tavrel/bin $(BUILD_RELEASE)/archive/tavrel/lib
	cp $(BUILD_RELEASE)/bin/tavrel $(BUILD_RELEASE)/archive/tavrel/bin/
	cp -r $(BUILD_RELEASE)/lib/tavrel $(BUILD_RELEASE)/archive/tavrel/lib/
	tar -C $(BUILD_RELEASE)/archive -czf $(RELEASE_ARCHIVE) tavrel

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
ASAN_TARGETS ?= os_tests base_tests process_tests http_tests store_tests store_crash_tests speech_wire_tests \
  speech_keyring_tests speech_tests speech_app_tests render_tests media_tests bridge_tests shell_tests updates_tests updates_swap_tests
ASAN_LABELS  ?= ^((base|store|speech|render)(_tsan)?|os|net_tsan|bridge_tsan|shell_tsan|media_tsan|updates_tsan)$$
# Tests left out of this run (a ctest regular expression; empty: none).
ASAN_EXCLUDE ?=

build-asan: deps page $(BUILD_ASAN)/build.ninja
	cmake --build $(BUILD_ASAN) -j $(JOBS) --target $(ASAN_TARGETS)

test-asan: build-asan
	cd $(BUILD_ASAN) && ASAN_OPTIONS="halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1" \
	  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
	  ctest --output-on-failure -j $(JOBS) -L '$(ASAN_LABELS)' $(if $(ASAN_EXCLUDE),-E '$(ASAN_EXCLUDE)') --no-tests=error

# Fuzz targets (fuzz/README.md): every module built with ASan, UBSan and
# AFL++'s GCC-plugin instrumentation, by the compiler scripts/deps.sh makes
# in $(AFL_DIR). `make fuzz SECONDS=600` replays the kept inputs, then runs
# one afl-fuzz per target, all at once, that long (fuzz/run.sh); `make
# fuzz-replay` (part of `make test`) replays every seed and kept regression
# input, then checks that AFL++ finds the planted JSON fault (fuzz/planted.sh).
FUZZ_TARGETS ?= json ass clean body wire wav project updates media bridge
SECONDS ?= 60
FUZZ_PLANTED_SECONDS ?= 60
AFL_DIR := $(abspath $(BUILD_FUZZ))/afl

# Configured when new, or anew when it was configured with another compiler.
build-fuzz: deps
	@{ [ -f $(BUILD_FUZZ)/build.ninja ] && grep -qs '^CMAKE_CXX_COMPILER:.*=$(AFL_DIR)/afl-g++$$' $(BUILD_FUZZ)/CMakeCache.txt; } || { \
	  rm -rf $(BUILD_FUZZ)/CMakeCache.txt $(BUILD_FUZZ)/CMakeFiles && \
	  cmake -S . -B $(BUILD_FUZZ) -G Ninja -DTAVREL_FUZZ=ON -DTAVREL_DEV_BUILD=true \
	    -DCMAKE_CXX_COMPILER=$(AFL_DIR)/afl-g++ $(CMAKE_ARGS); }
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS)) fuzz_json_planted

fuzz-replay: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  $(BUILD_FUZZ)/fuzz/fuzz_$$t $$(ls -d fuzz/corpus/$$t fuzz/regressions/$$t 2>/dev/null) || exit 1; \
	done
	@BUILD_FUZZ=$(abspath $(BUILD_FUZZ)) FUZZ_SECONDS=$(FUZZ_PLANTED_SECONDS) bash fuzz/planted.sh

fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  $(BUILD_FUZZ)/fuzz/fuzz_$$t $$(ls -d fuzz/corpus/$$t fuzz/regressions/$$t 2>/dev/null) || exit 1; \
	done
	@BUILD_FUZZ=$(abspath $(BUILD_FUZZ)) FUZZ_SECONDS=$(SECONDS) FUZZ_TARGETS="$(FUZZ_TARGETS)" bash fuzz/run.sh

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

# The Windows build (MinGW-w64, cmake/mingw-w64.cmake) into build-windows/:
# bin/tavrel.exe, statically linked, and the Windows test suites, which
# make test-windows runs under Wine through CTest's emulator.
BUILD_WINDOWS ?= build-windows
.PHONY: windows test-windows
windows: windows-deps
	cmake -S . -B $(BUILD_WINDOWS) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake -DTAVREL_DEV_BUILD=true $(CMAKE_ARGS)
	cmake --build $(BUILD_WINDOWS) -j $(JOBS)
test-windows: windows
	cd $(BUILD_WINDOWS) && ctest -j $(JOBS) --output-on-failure
