# Stand-in for an OpenWrt SDK's cmake.mk: the flags it gives every CMake
# package, which the check passes to cmake with the recipe's CMAKE_OPTIONS
# (the compiler and the sysroot are the Debian cross build's).
SDK_CMAKE_FLAGS := \
	-DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_C_FLAGS_RELEASE=-DNDEBUG \
	-DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
	-DCMAKE_MODULE_LINKER_FLAGS=-Wl,-Bsymbolic-functions \
	-DCMAKE_SHARED_LINKER_FLAGS=-Wl,-Bsymbolic-functions \
	-DCMAKE_STRIP=: \
	-DCMAKE_INSTALL_PREFIX=/usr \
	-DCMAKE_INSTALL_LIBDIR=lib \
	-DCMAKE_SKIP_RPATH=TRUE \
	-DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=BOTH \
	-DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=TRUE \
	-DCMAKE_FIND_USE_PACKAGE_REGISTRY=FALSE \
	-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=FALSE
CMAKE_OPTIONS :=
