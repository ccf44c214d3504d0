# Set-up and everyday commands; see README.md.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 4)

.PHONY: all deps configure build run test bench clean build-sanitize test-sanitize build-fuzz fuzz

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The programs `make run` starts; their libraries come with them, the test
# and fuzz programs do not (`make build` and `make test` build those).
RUN_TARGETS := quillory quillory-tile-sandbox

# Starts the paste server on 127.0.0.1:8090 with its state under ./var:
# every path setting that is not set points there, so a run never reads or
# writes the host paths of the built-in defaults.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	@mkdir -p var/spool var/home var/ipfs var/textdex
	UUCP_SPOOL="$${UUCP_SPOOL:-$(CURDIR)/var/spool}" \
	MESH_DATA_DIR="$${MESH_DATA_DIR:-$(CURDIR)/var/home}" \
	IPFS_PATH="$${IPFS_PATH:-$(CURDIR)/var/ipfs}" \
	TEXTDEX_INDEX_DIR="$${TEXTDEX_INDEX_DIR:-$(CURDIR)/var/textdex}" \
	JOLV_OMNISEARCH_PLAN_DIR="$${JOLV_OMNISEARCH_PLAN_DIR:-$(CURDIR)/var/omnisearch-plans}" \
	HARBORD_REGISTRY="$${HARBORD_REGISTRY:-$(CURDIR)/var/ports/ports.json}" \
	HARBORD_ASSIGNMENTS="$${HARBORD_ASSIGNMENTS:-$(CURDIR)/var/ports/assignments.json}" \
	IPFS_DOWNLOAD_DIR="$${IPFS_DOWNLOAD_DIR:-$(CURDIR)/var/ipfs-downloads}" \
	BUG_REPORT_CAPTURE_DIRS="$${BUG_REPORT_CAPTURE_DIRS:-$(CURDIR)/var/captures}" \
	JOLV_CAPTURE_DIR="$${JOLV_CAPTURE_DIR:-$(CURDIR)/var/captures}" \
	JOLV_TASKS_DIR="$${JOLV_TASKS_DIR:-$(CURDIR)/var/tasks}" \
	JOLV_TILE_PUBLISH_DIR="$${JOLV_TILE_PUBLISH_DIR:-$(CURDIR)/var/tile-publish}" \
	JOLV_TILE_LIB_CACHE="$${JOLV_TILE_LIB_CACHE:-$(CURDIR)/var/tile-libs}" \
	JOLV_HYDRATION_ROOT="$${JOLV_HYDRATION_ROOT:-$(CURDIR)/var/hydration}" \
	JOLV_NGINX_TILE_DIRS="$${JOLV_NGINX_TILE_DIRS:-$(CURDIR)/var/nginx-tiles}" \
	JOLV_PELMOR_CI_RESULTS="$${JOLV_PELMOR_CI_RESULTS:-$(CURDIR)/var/ci-results}" \
	PRIORITY_DIR="$${PRIORITY_DIR:-$(CURDIR)/var/priority}" \
	PRIORITY_CHROOT="$${PRIORITY_CHROOT:-$(CURDIR)/var/ci-root}" \
	QR_STATE_DIR="$${QR_STATE_DIR:-$(CURDIR)/var/qr}" \
	NFT_DIR="$${NFT_DIR:-$(CURDIR)/var/nft}" \
	YEB_EXPORT_DIR="$${YEB_EXPORT_DIR:-$(CURDIR)/var/yeb-exports}" \
	PACKAGE_WORKFLOWS_TOML="$${PACKAGE_WORKFLOWS_TOML:-$(CURDIR)/var/pipelight.toml}" \
	LEAN_CTX_TOKEN_FILE="$${LEAN_CTX_TOKEN_FILE:-$(CURDIR)/var/lean-ctx-token}" \
	NIX_SKILL_ROOTS="$${NIX_SKILL_ROOTS:-$(CURDIR)/var/nix-skills}" \
	SEARCH_DIRS="$${SEARCH_DIRS:-$(CURDIR)/var/search}" \
	GIT_MOUNTS="$${GIT_MOUNTS:-$(CURDIR)/var/git}" \
	JOLV_CHAT_LOGS="$${JOLV_CHAT_LOGS:-$(CURDIR)/var/chats}" \
	QUILLORY_ASSETS_DIR="$${QUILLORY_ASSETS_DIR:-$(CURDIR)/build/npm/node_modules}" \
	sh -c 'cd server && exec "$$0"' "$(CURDIR)/$(BUILD_DIR)/server/quillory"

test: build
	@JOBS=$(JOBS) bash scripts/run-tests $(BUILD_DIR)

# A second tree with AddressSanitizer and UndefinedBehaviorSanitizer; every
# test runs there too. -O1 and line tables only (-g1) keep the build quick
# and small; the traces still name files and lines.
SANITIZE_DIR ?= build-asan
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined

build-sanitize: deps
	@if [ ! -f $(SANITIZE_DIR)/build.ninja ]; then \
	  cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	    -DCMAKE_C_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE_FLAGS)"; \
	fi
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)

test-sanitize: build-sanitize
	@ASAN_OPTIONS="$${ASAN_OPTIONS:-detect_leaks=1}" \
	UBSAN_OPTIONS="$${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}" \
	JOBS=$(JOBS) bash scripts/run-tests $(SANITIZE_DIR)

# The fuzz targets of tests/fuzz, built with clang and libFuzzer (plus ASan
# and UBSan) in their own tree; `make fuzz` runs each for FUZZ_SECONDS.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CC ?= clang-19
FUZZ_CXX ?= clang++-19
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined

build-fuzz: deps
	@if [ ! -f $(FUZZ_DIR)/build.ninja ]; then \
	  cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQL_FUZZ=ON \
	    -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	    -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"; \
	fi
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

# As many targets at once as build jobs: each fuzzes on one core.
fuzz: build-fuzz
	@FUZZ_JOBS="$${FUZZ_JOBS:-$(JOBS)}" bash scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: build
	@bash scripts/run-benches $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
