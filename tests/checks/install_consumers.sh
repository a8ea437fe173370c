#!/bin/sh
# Installs the built library into a fresh prefix, then builds and runs a C
# and a C++ consumer found through find_package and the same two through
# pkg-config. Finally moves the whole prefix: all must still find it there.
set -eu
source_dir="$1"; build_dir="$2"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
test -f "$prefix/include/mexpo.h" && test -f "$prefix/include/mexpo.hpp"
libdir=$(dirname "$(find "$prefix" -name libmexpo.so -print -quit)")
test -L "$libdir/libmexpo.so" && test -e "$libdir/libmexpo.so.1"
rel_libdir=${libdir#"$prefix"/}

build_both() {
    p="$1"; tag="$2"
    cmake -S "$source_dir/tests/consumer" -B "$work/cmake-$tag" -DCMAKE_PREFIX_PATH="$p" >/dev/null
    cmake --build "$work/cmake-$tag" >/dev/null
    LD_LIBRARY_PATH="$p/$rel_libdir" "$work/cmake-$tag/consumer"
    LD_LIBRARY_PATH="$p/$rel_libdir" "$work/cmake-$tag/cpp_consumer"

    pc_dir="$p/$rel_libdir/pkgconfig"
    flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs mexpo)
    case "$flags" in *"$p"*) ;; *) echo "pkg-config flags do not point into $p: $flags"; exit 1;; esac
    pc_libdir=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir mexpo)
    case "$pc_libdir" in *//*) echo "pkg-config libdir has a double slash: $pc_libdir"; exit 1;; esac
    [ "$(cd "$pc_libdir" && pwd -P)" = "$(cd "$p/$rel_libdir" && pwd -P)" ] ||
        { echo "pkg-config libdir $pc_libdir is not $p/$rel_libdir"; exit 1; }
    # The README's way to load it: an rpath from the libdir, no LD_LIBRARY_PATH.
    # shellcheck disable=SC2086
    cc -std=c99 -pedantic -Wall -Wextra -Werror "$source_dir/tests/c_api_smoke.c" $flags \
       -Wl,-rpath,"$pc_libdir" -o "$work/pc-$tag"
    "$work/pc-$tag"
    # shellcheck disable=SC2086
    c++ -std=c++17 -pedantic -Wall -Wextra -Werror "$source_dir/tests/consumer/consumer.cpp" $flags \
        -o "$work/pc-cpp-$tag"
    LD_LIBRARY_PATH="$p/$rel_libdir" "$work/pc-cpp-$tag"
}

build_both "$prefix" installed

# C++17 comes with mexpo::mexpo, for a compiler that defaults to C++14 too;
# below C++17 the header says what is wrong.
cmake -S "$source_dir/tests/consumer" -B "$work/cmake-clang" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$work/cmake-clang" --target cpp_consumer_default_std >/dev/null
LD_LIBRARY_PATH="$prefix/$rel_libdir" "$work/cmake-clang/cpp_consumer_default_std"
if clang++ -std=c++14 -fsyntax-only -I"$prefix/include" "$source_dir/tests/consumer/consumer.cpp" 2> "$work/cxx14.err"; then
    echo "mexpo.hpp compiled as C++14"; exit 1
fi
grep -q "mexpo.hpp needs C++17 or later" "$work/cxx14.err" || { echo "no clear message below C++17:"; head -5 "$work/cxx14.err"; exit 1; }
mv "$prefix" "$work/moved"
build_both "$work/moved" moved
echo "install, find_package and pkg-config: ok"
