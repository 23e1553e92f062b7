# make run     - install what is missing, build, start Tavrel
# make test    - install what is missing, build, run every test suite
# make release - a release build (honours none of the test-only overrides)
#
# build, test and run make a dev build (TAVREL_DEV_BUILD=true): it honours
# TAVREL_SERVICE_ORIGIN, TAVREL_CA_FILE and TAVREL_PICKER_FILE.
BUILD      ?= build
BUILD_TSAN ?= build-tsan
BUILD_RELEASE ?= build-release
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps build build-tsan test test-tsan run bench clean release page page-deps page-test page-e2e

deps:
	@bash scripts/deps.sh
	@$(MAKE) --no-print-directory page-deps

# The page: npm ci only when node_modules is missing or the lock changed;
# the page build (frontend/dist, embedded by the shell) only when a source
# of it changed.
PAGE_STAMP   := frontend/node_modules/.tavrel-ci-stamp
PAGE_SOURCES := $(shell find frontend/src frontend/public -type f 2>/dev/null) \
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
	cd frontend && TAVREL_BIN="$(abspath $(BUILD))/src/app/tavrel" TAVREL_BUILD_DIR="$(abspath $(BUILD))" npm run e2e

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
TSAN_TARGETS ?= store_tests base_tests process_tests http_tests httpd_tests speech_tests shell_tests updates_tests updates_swap_tests prefs_tests

build-tsan: deps $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target $(TSAN_TARGETS)

# Suites whose label ends in "_tsan" run again under ThreadSanitizer.
test-tsan: build-tsan
	cd $(BUILD_TSAN) && TSAN_OPTIONS="halt_on_error=1 suppressions=$(abspath tests/tsan.supp)" ctest --output-on-failure -j $(JOBS) -L tsan --no-tests=ignore

# The ThreadSanitizer suites run first so that the full run's summary closes the output.
test: build
	$(MAKE) --no-print-directory test-tsan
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
	rm -rf $(BUILD) $(BUILD_TSAN) $(BUILD_RELEASE) frontend/dist
