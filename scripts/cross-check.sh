#!/usr/bin/env bash
# Proves a cross build directory prepared by scripts/cross-setup.sh works end
# to end, on a throwaway project shaped like ours: a shared stand-in host that
# links jsoncpp and dlopen()s a MODULE which only declares the jsoncpp symbols
# it uses (they must bind to the host's copy), Boost.DateTime header-only in
# the module, GoogleTest built from /usr/src/googletest, all run by ctest
# through cmake/mipsel-linux.cmake's emulator.  It also records what an
# unaligned 32-bit load does under the emulator.
#
# Usage: scripts/cross-check.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
BUILD_DIR=$(cd "$1" && pwd)
REPO=$(cd "$(dirname "$0")/.." && pwd)
SYSROOT="$BUILD_DIR/sysroot"
[ -f "$SYSROOT/.orvane-sysroot" ] || { echo "run scripts/cross-setup.sh $1 first" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvane-cross-check.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
SRC="$WORK/src"
BIN="$WORK/build"
mkdir -p "$SRC"

cat >"$SRC/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(cross_check CXX)
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
include(CTest)

find_path(JSONCPP_INCLUDE_DIR json/json.h PATH_SUFFIXES jsoncpp REQUIRED)
find_library(JSONCPP_LIBRARY jsoncpp REQUIRED)
find_path(BOOST_INCLUDE_DIR boost/date_time/posix_time/posix_time.hpp REQUIRED)
foreach(v JSONCPP_INCLUDE_DIR JSONCPP_LIBRARY BOOST_INCLUDE_DIR CMAKE_CROSSCOMPILING_EMULATOR)
  message(STATUS "check: ${v}=${${v}}")
endforeach()

add_library(host SHARED host.cpp)
target_include_directories(host SYSTEM PUBLIC ${JSONCPP_INCLUDE_DIR})
target_link_libraries(host PUBLIC ${JSONCPP_LIBRARY} ${CMAKE_DL_LIBS})

add_library(plug MODULE plug.cpp)
set_target_properties(plug PROPERTIES PREFIX "")
target_include_directories(plug SYSTEM PRIVATE ${JSONCPP_INCLUDE_DIR} ${BOOST_INCLUDE_DIR})

set(INSTALL_GTEST OFF)
set(BUILD_GMOCK OFF)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

add_executable(check_test check_test.cpp)
target_link_libraries(check_test PRIVATE host GTest::gtest_main)
target_compile_definitions(check_test PRIVATE PLUG_PATH="$<TARGET_FILE:plug>")
add_dependencies(check_test plug)
gtest_discover_tests(check_test DISCOVERY_MODE PRE_TEST)

add_executable(unaligned unaligned.cpp)
EOF

cat >"$SRC/host.cpp" <<'EOF'
#include <dlfcn.h>
#include <json/json.h>
#include <string>
extern "C" std::string host_call(const char* path, const char* in) {
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) return std::string("dlopen: ") + dlerror();
  using fn = std::string (*)(const Json::Value&);
  auto f = reinterpret_cast<fn>(dlsym(h, "plug_entry"));
  if (!f) return "no plug_entry";
  Json::Value v;
  std::string err;
  std::unique_ptr<Json::CharReader> r(Json::CharReaderBuilder().newCharReader());
  std::string s(in);
  if (!r->parse(s.data(), s.data() + s.size(), &v, &err)) return "parse: " + err;
  std::string out = f(v);
  dlclose(h);
  return out;
}
EOF

cat >"$SRC/plug.cpp" <<'EOF'
#include <json/json.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>
extern "C" std::string plug_entry(const Json::Value& v) {
  using namespace boost::posix_time;
  Json::Value out;
  out["n"] = v["n"].asInt() * 2;
  out["t"] = to_iso_extended_string(time_from_string(v["t"].asString()) + seconds(1));
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, out);
}
EOF

cat >"$SRC/check_test.cpp" <<'EOF'
#include <gtest/gtest.h>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
extern "C" std::string host_call(const char* path, const char* in);

struct Case { const char* in; const char* out; };
TEST(CrossCheck, ModuleBindsToHostJsoncppAndUsesDateTime) {
  const Case cases[] = {
    {R"({"n":21,"t":"2024-02-29 23:59:59"})", R"({"n":42,"t":"2024-03-01T00:00:00"})"},
    {R"({"n":-1,"t":"2023-12-31 23:59:59"})", R"({"n":-2,"t":"2024-01-01T00:00:00"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_call(PLUG_PATH, c.in), c.out) << c.in;
}

TEST(CrossCheck, TargetIsLittleEndianIlp32) {
  const uint32_t x = 0x01020304;
  unsigned char b[4];
  std::memcpy(b, &x, 4);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(sizeof(void*), 4u);
  EXPECT_EQ(sizeof(long), 4u);
}

// qemu-user gives the raw CPU behaviour; a MIPS Linux kernel normally fixes
// such loads up in software instead, so this holds for the emulator only.
static uint32_t load32(const unsigned char* p) { return *reinterpret_cast<const volatile uint32_t*>(p); }
TEST(CrossCheck, UnalignedWordLoadTrapsUnderEmulator) {
  alignas(4) static unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EXIT(std::exit(load32(buf + 1) != 0 ? 0 : 1), testing::KilledBySignal(SIGBUS), "");
}
EOF

cat >"$SRC/unaligned.cpp" <<'EOF'
#include <cstdint>
#include <cstdio>
int main(int argc, char**) {
  alignas(4) static unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // argc is 1, so the address is off by one without the compiler knowing.
  const volatile uint32_t* p = reinterpret_cast<const volatile uint32_t*>(buf + argc);
  std::printf("%08x\n", static_cast<unsigned>(*p));
  return 0;
}
EOF

say() { printf '%-44s %s\n' "$1" "$2"; }

cmake -S "$SRC" -B "$BIN" -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/mipsel-linux.cmake" \
  -DORVANE_SYSROOT="$SYSROOT" >"$WORK/configure.log" 2>&1 \
  || { cat "$WORK/configure.log"; exit 1; }
grep '^-- check:' "$WORK/configure.log" | sed 's/^-- check: /  /'
cmake --build "$BIN" -j"$(nproc)" >"$WORK/build.log" 2>&1 \
  || { tail -40 "$WORK/build.log"; exit 1; }

plug="$BIN/plug.so"
say "module ELF:" "$(file -b "$plug" | cut -d, -f1-3)"
say "module float ABI:" "$(mipsel-linux-gnu-readelf -A "$plug" | sed -n 's/^FP ABI: *//p')"
say "module NEEDED:" "$(mipsel-linux-gnu-readelf -d "$plug" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')"
say "test RUNPATH:" "$(mipsel-linux-gnu-readelf -d "$BIN/check_test" | sed -n 's/.*runpath: \[\(.*\)\]/\1/p')"

set +e
(cd "$BIN" && ctest --output-on-failure) >"$WORK/ctest.log" 2>&1
ctest_rc=$?
emu=$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:STRING=//p' "$BIN/CMakeCache.txt")
IFS=';' read -r -a emu_cmd <<<"$emu"
# No core file from qemu for the expected crash; the braces take bash's own
# "Bus error" notice too.
{ (ulimit -c 0; exec "${emu_cmd[@]}" "$BIN/unaligned") >/dev/null 2>&1; } 2>/dev/null
ua_rc=$?
set -e

say "ctest under emulator:" "$(grep -E 'tests passed|tests failed' "$WORK/ctest.log")"
if [ "$ua_rc" -gt 128 ]; then
  say "unaligned 32-bit load under emulator:" "SIG$(kill -l $((ua_rc - 128)))"
else
  say "unaligned 32-bit load under emulator:" "exit $ua_rc (no trap)"
fi
if [ "$ctest_rc" -ne 0 ]; then
  cat "$WORK/ctest.log"
  exit 1
fi
