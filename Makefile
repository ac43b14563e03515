# make run: install what is missing, build, start the application.
# make test: install what is missing, build, run every test (native, web, end-to-end).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps web commands configure build test test-native test-web run bench clean format package

all: build

deps:
	@scripts/install-deps

# The pages' typed command map comes from the checked-in web/shared/commands.json, so the web
# build needs no native build; `make commands` refreshes that file from the registered commands.
web: deps
	@node scripts/gen-commands.mjs
	@if [ -f web/package.json ]; then cd web && npm run --silent build; fi

commands: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target invoke_tool
	@node scripts/gen-commands.mjs --refresh $(BUILD_DIR)/tools/invoke

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: web configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@$(MAKE) --no-print-directory test-web test-native

test-native:
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-web:
	@if [ -f web/package.json ]; then cd web && npm run --silent lint && npm test --silent; fi

# make package: the release archive (build-release/package/quillory-<version>-linux-<arch>.tar.gz),
# from a build of its own without the test suite's switches.
RELEASE_BUILD_DIR ?= build-release
package: web deps
	@cmake -S . -B $(RELEASE_BUILD_DIR) -G Ninja $(CMAKE_FLAGS) -DQUILLORY_TEST_HOOKS=OFF >/dev/null
	@cmake --build $(RELEASE_BUILD_DIR) -j $(JOBS) --target quillory
	@scripts/make-package $(RELEASE_BUILD_DIR)

run: build
	@scripts/run-app $(BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do [ -x "$$b" ] && { echo "== $$b"; "$$b"; } || true; done

format:
	@find src tests tools bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_BUILD_DIR) web/dist
