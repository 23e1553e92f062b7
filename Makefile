# make run   - install what is missing, build, start Tavrel
# make test  - install what is missing, build, run every test suite
BUILD      ?= build
BUILD_TSAN ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps build build-tsan test test-tsan run bench clean

deps:
	@bash scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD_TSAN)/build.ninja:
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DTAVREL_TSAN=ON $(CMAKE_ARGS)

# Only the suites that exercise concurrency are built with ThreadSanitizer.
TSAN_TARGETS ?= store_tests base_tests process_tests

build-tsan: deps $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target $(TSAN_TARGETS)

# Suites whose label ends in "_tsan" run again under ThreadSanitizer.
test-tsan: build-tsan
	cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L tsan --no-tests=ignore

# The ThreadSanitizer suites run first so that the full run's summary closes the output.
test: build
	$(MAKE) --no-print-directory test-tsan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Starts the reference speech service with a demo account, then Tavrel
# pointed at it (scripts/run.sh); ARGS go to Tavrel.
run:
	@BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/run.sh $(ARGS)

bench: build
	@for b in $$(find $(BUILD)/bench -name "*_bench" -type f -executable); do echo "== $$b"; "$$b" || exit 1; done

clean:
	rm -rf $(BUILD) $(BUILD_TSAN)
