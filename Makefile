# make test           install deps, build in parallel, run the suite
# make test-sanitize  the same suite under AddressSanitizer + UBSan (build-san/)
# make test-tsan      the serving tests under ThreadSanitizer (build-tsan/)
# make test-cluster   the cluster tests (ctest label cluster, also part of make test): three
#                     copies serving HTTP behind HAProxy restarted one by one under load, and
#                     calls that meet a copy as it starts draining
# make demo           build the two programs, then drive a short MCP session as a host would
# make bench          build and run the benchmarks
# make bench-http     halvoro-mcp over HTTP beside its stdio, the TypeScript SDK peer and
#                     nginx as the floor, and its thread scaling (bench/http_side_by_side.sh,
#                     about 20 minutes; needs Node.js and npm; installs nginx-light)
# make install        install into $(DESTDIR)$(PREFIX) (stripped programs, manual pages, README,
#                     sample policy, copyright, changelog)
# make package        build the Debian package under $(BUILD)/package/ (ctest's `package` test
#                     builds it again in a directory of its own and runs lintian on it)
# make image          the container image, built with buildah, as an OCI archive under
#                     $(BUILD)/dist/ (load it with podman load -i); the same commit gives
#                     the same bytes
# make dist           the release archive $(BUILD)/dist/halvoro-mcp-<version>-linux-<arch>.tar.gz
#                     and SHA256SUMS beside it; the same commit gives the same bytes
# make mcpb           the MCP bundle $(BUILD)/dist/halvoro-mcp-<version>-linux-<arch>.mcpb, validated
#                     and packed with the official bundle tool (needs Node.js and npm); the
#                     same commit gives the same bytes
# make server-json    the MCP registry entry $(BUILD)/dist/server.json, with the SHA-256 of the
#                     bundle make mcpb made (it packs none itself)
# make release        all four of them, SHA256SUMS covering the archive, bundle and image
# make fuzz           build the libFuzzer targets with clang (build-fuzz/), run
#                     each for FUZZ_SECONDS (default 60) from its seed corpus
# make format         clang-format every C++ file in place
# make format-check   fail when a C++ file differs from its clang-format form
# make tidy           clang-tidy (.clang-tidy's checks) over the build's sources
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
DESTDIR ?=

# configure <build dir> <benchmarks ON|OFF> [build type and other cmake options]
configure = cmake -S . -B $(1) -DHALVORO_BUILD_BENCH=$(2) $(or $(3),-DCMAKE_BUILD_TYPE=RelWithDebInfo) >/dev/null
# Recursive make would announce every directory it enters.
cmake_build = cmake --build $(1) -j $(JOBS) $(2) -- --no-print-directory

.PHONY: all deps build test test-cluster test-sanitize test-tsan fuzz demo bench bench-http install \
        package image dist mcpb server-json release clean \
        format format-check tidy

all: build

deps:
	@scripts/install-deps

build: deps
	@$(call configure,$(BUILD),OFF)
	@$(call cmake_build,$(BUILD))

# HALVORO_JOBS: the second build of the rebuild test compiles with half of them.
test: build
	cd $(BUILD) && HALVORO_JOBS=$(JOBS) ctest --output-on-failure -j $(JOBS)

test-cluster: deps
	@$(call configure,$(BUILD),OFF)
	@$(call cmake_build,$(BUILD),--target halvoro-mcp halvoro-devbackend)
	cd $(BUILD) && ctest --output-on-failure -L cluster

test-sanitize: deps
	@$(call configure,$(SAN_BUILD),OFF,-DCMAKE_BUILD_TYPE=Debug -DHALVORO_SANITIZE=ON)
	@$(call cmake_build,$(SAN_BUILD))
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 \
	  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 suppressions=$(CURDIR)/tests/ubsan.supp" \
	  ctest --output-on-failure -j $(JOBS)

# The serving core's threads: the log writer, the call queue, the writer, the dispatcher
# and the token checks' client in process, then the test tool server and the program against the
# recording backend. gRPC's libraries are not instrumented: tests/tsan.supp
# leaves out what is reported inside them.
TSAN_TARGETS = backend_test mcp_protocol_test mcp_calls_test mcp_stdio_test mcp_dispatch_test e2e_tests backend_e2e_tests prom_test \
               http_e2e_tests http_auth_e2e_tests mcp_auth_test mcp_trace_test
TSAN_TESTS = ^(CallLanesTest|ExporterTest|LogWriterTest|FetchTest|JwtModeTest|IntrospectModeTest|IntrospectorTest|CallQueueTest|CallServiceTest|HttpAuthTest|WriterTest|LineReaderTest|DispatcherTest|ServingTest|BackendE2ETest|PromTest|HttpE2ETest|HttpHostileTest\.(HostileRequests|AcceptFailures|ACallerThatLeaves|SlowSenders))
test-tsan: deps
	@$(call configure,$(TSAN_BUILD),OFF,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORO_TSAN=ON)
	@$(call cmake_build,$(TSAN_BUILD),--target $(TSAN_TARGETS))
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

fuzz: deps
	@$(call configure,$(FUZZ_BUILD),OFF,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DHALVORO_FUZZ=ON)
	@$(call cmake_build,$(FUZZ_BUILD),--target fuzzers)
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Our C++ sources; generated code lives in the build directories.
FORMAT_FILES = $(shell find bench cmd devbackend fuzz internal proto tests \
                 -name '*.cc' -o -name '*.h' | sort)

format: deps
	@clang-format -i $(FORMAT_FILES)

format-check: deps
	@clang-format --dry-run --Werror $(FORMAT_FILES) && \
	  echo "format-check: $(words $(FORMAT_FILES)) files match .clang-format"

tidy: deps
	@$(call configure,$(BUILD),OFF)
	@$(call cmake_build,$(BUILD))
	@scripts/run-tidy $(BUILD) $(JOBS)

# One progress line; the compiler's output only when the build fails.
demo: deps
	@printf 'demo: building halvoro-mcp and halvoro-devbackend ... '
	@$(call configure,$(BUILD),OFF)
	@$(call cmake_build,$(BUILD),--target halvoro-mcp halvoro-devbackend) >$(BUILD)/demo-build.log 2>&1 \
	  || { echo failed; cat $(BUILD)/demo-build.log; exit 1; }
	@echo done
	@scripts/demo $(BUILD)

bench: deps
	@$(call configure,$(BUILD),ON)
	@$(call cmake_build,$(BUILD))
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

bench-http:
	@scripts/install-deps --bench-http
	@$(call configure,$(BUILD),ON)
	@$(call cmake_build,$(BUILD),--target http_load halvoro-mcp halvoro-devbackend)
	@bench/http_side_by_side.sh -b $(BUILD)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

package: build
	@$(call cmake_build,$(BUILD),--target package)
	@ls $(BUILD)/package/*.deb

# The release forms, from the static build, into $(BUILD)/dist/. Their names
# (image, source, registry name, download address) are in packaging/release.env.
DIST = $(BUILD)/dist

image: build
	@packaging/image.sh $(BUILD) $(DIST)

dist: build
	@packaging/dist.sh $(BUILD) $(DIST)

mcpb: build
	@packaging/mcpb.sh $(BUILD) $(DIST)

# The SHA-256 of the bundle that make mcpb left in $(DIST): the one to upload.
# It never packs a bundle of its own (the same commit gives the same bundle,
# but a bundle already published must stay the one the entry names).
server-json: build
	@packaging/server-json.sh $(BUILD) $(DIST)

# SHA256SUMS once more at the end: under make -j the three may have run at once.
release: image dist mcpb
	@packaging/server-json.sh $(BUILD) $(DIST)
	@bash -c '. packaging/common.sh && release_init "$$1" && write_sums "$$2"' release $(BUILD) $(DIST)
	@cat $(DIST)/SHA256SUMS

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
