#!/usr/bin/env bash
# The install stage of the test command, on a build folder the plain suite
# has built (default build/):
#  1. cmake --install into a temporary prefix; an out-of-tree client built
#     with find_package(Tessel) and again with pkg-config, an out-of-tree
#     driver built with the installed tessel_component(); both registered
#     with the installed `tessel`, and the clients read the driver's item.
#  2. the Debian packages (cpack), checked with lintian (no errors); as
#     root: installed with dpkg, `tessel status` run from PATH with the
#     packaged simulation driver, the example service package (made with the
#     installed SDK) installed and its unit checked with systemd-analyze
#     verify, then everything purged and checked gone.
# The packages are purged on every exit (trap), so the machine is left as
# it was found.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# As root the stage installs and purges packages of the machine itself: two
# test commands on one machine (two clones) take turns here, or one would
# purge the packages the other is checking.
if [ "$(id -u)" -eq 0 ]; then
    exec 9>/run/lock/tessel-install.lock
    flock 9
fi
work=$(mktemp -d /tmp/tessel-install.XXXXXX)
step() { echo "== install: $*"; }
fail() { echo "test-install: FAILED: $*" >&2; exit 1; }

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$libdir" ] || fail "no CMAKE_INSTALL_LIBDIR in $build/CMakeCache.txt"
installed=()  # packages this run installed, purged on exit

cleanup() {
    local rc=$?
    if [ ${#installed[@]} -gt 0 ]; then
        dpkg --purge "${installed[@]}" >/dev/null 2>&1 || rc=1
    fi
    rm -rf "$work"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A package must put nothing outside /usr (but /usr/local), /etc/tessel and
# /lib/systemd/system: checked before dpkg sees it, since the machine is
# shared.
check_paths() {
    local bad
    bad=$(for d in "$@"; do dpkg-deb -c "$d"; done | awk '{print $6}' |
        grep -Ev '^\./($|usr/|etc/($|tessel/)|lib/($|systemd/($|system/)))' || true)
    bad+=$(for d in "$@"; do dpkg-deb -c "$d"; done | awk '{print $6}' | grep -E '^\./usr/local(/|$)' || true)
    [ -z "$bad" ] || fail "packages hold paths outside their places: $bad"
}

expect_read() {  # expect_read WHAT COMMAND...: the command prints "A8 = 50"
    local what=$1 out; shift
    out=$("$@") || fail "$what: exit status $?"
    [ "$out" = "A8 = 50" ] || fail "$what printed '$out', not 'A8 = 50'"
}

# -- 1. into a prefix -------------------------------------------------------
prefix=$work/prefix
step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
# Installed files name no folder of the build machine (relocatable).
if grep -rlsI -e "$build" -e "$root" "$prefix"; then fail "files above name the build or source folder"; fi
# Test components are not installed: the component folder holds exactly these.
expected="libtessel-simdriver.so libtessel-substitute.so libtesselhalde.so"
[ -e "$build/lib/libtessel-modbus.so" ] && expected="libtessel-modbus.so $expected"
# The OPC UA gateway keeps its JavaScript, node_modules and addon in ua/,
# tesseld (built with it) its JavaScript in tesseld/.
[ -e "$build/lib/tessel_ua.node" ] && expected="ua tesseld $expected"
got=$(cd "$prefix/$libdir/tessel" && printf '%s\n' * | sort | tr '\n' ' ' | sed 's/ $//')
want=$(echo "$expected" | tr ' ' '\n' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$got" = "$want" ] || fail "$prefix/$libdir/tessel holds '$got', not '$want'"
if [ -e "$build/lib/tessel_ua.node" ]; then
    # The installed launcher finds the UA gateway and the addon beside it.
    "$prefix/bin/tesseld" --check --config "$prefix/etc/tessel/tesseld.toml" >"$work/check.txt" 2>&1 ||
        { cat "$work/check.txt" >&2; fail "installed tesseld --check of its tesseld.toml"; }
fi
soname=$(objdump -p "$prefix/$libdir/libtessel-com.so" | sed -n 's/^ *SONAME *//p')
[ "$soname" = libtessel-com.so.1 ] || fail "SONAME of libtessel-com.so is '$soname'"

cmake_quiet() { cmake "$@" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; return 1; }; }

step "out-of-tree client with pkg-config tessel-com"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion tessel-com)" = 1.0.0 ] || fail "pkg-config: wrong version of tessel-com"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror -o "$work/opc-read-one-pc" "$root/tests/install/client/client.cpp" \
    $(pkg-config --cflags --libs tessel-com)
unset PKG_CONFIG_PATH

# The CMake package is relocatable: the prefix moves before CMake uses it
# (tessel-com.pc names the prefix it was installed to, as pkg-config wants).
mv "$prefix" "$work/moved"
prefix=$work/moved
# The installed libraries are found by the loader through LD_LIBRARY_PATH
# (the packages install them where it looks by itself).
export LD_LIBRARY_PATH=$prefix/$libdir
export TESSEL_REGISTRY=$work/registry.reg

step "out-of-tree client with find_package(Tessel 1.0)"
cmake_quiet -S "$root/tests/install/client" -B "$work/client" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
cmake_quiet --build "$work/client"
step "out-of-tree driver with tessel_component()"
cmake_quiet -S "$root/tests/install/driver" -B "$work/driver" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
cmake_quiet --build "$work/driver"
# The version file: 1.0 is found, a major version the SDK lacks is not.
mkdir -p "$work/version"
cat >"$work/version/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(version_check CXX)
find_package(Tessel 2.0 QUIET)
if(Tessel_FOUND)
  message(FATAL_ERROR "find_package(Tessel 2.0) found ${Tessel_VERSION}")
endif()
find_package(Tessel 1.0 REQUIRED)
if(NOT TARGET Tessel::toolkit OR NOT IS_DIRECTORY "${TESSEL_COMPONENT_DIR}")
  message(FATAL_ERROR "Tessel::toolkit or TESSEL_COMPONENT_DIR missing")
endif()
CMAKE
cmake_quiet -S "$work/version" -B "$work/version/build" -DCMAKE_PREFIX_PATH="$prefix"

step "register with the installed tessel, run the clients against the driver"
"$prefix/bin/tessel" register "$prefix/$libdir/tessel/libtesselhalde.so" "$work/driver/libexample-answer.so" >/dev/null
expect_read "client (find_package)" "$work/client/opc-read-one" Example.AnswerDriver A8
expect_read "client (pkg-config)" "$work/opc-read-one-pc" Example.AnswerDriver A8
"$prefix/bin/tessel" --driver Example.AnswerDriver read A8 | grep -q '50' || fail "tessel read A8 of the driver"
unset LD_LIBRARY_PATH TESSEL_REGISTRY

# -- 2. the packages ----------------------------------------------------------
step "cpack -G DEB"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack"; }
rm -rf "$work/debs/_CPack_Packages"
debs=("$work"/debs/*.deb)
for d in "${debs[@]}"; do
    echo "   $(dpkg-deb -f "$d" Package) $(dpkg-deb -f "$d" Version): depends $(dpkg-deb -f "$d" Depends)"
done

if [ "$(id -u)" != 0 ]; then
    step "lintian"
    lintian --fail-on error "${debs[@]}"
    echo "== install: not root: installing the packages skipped"
    exit 0
fi

# The packages of the tree and of the example service, by name.
names=()
for d in "${debs[@]}"; do names+=("$(dpkg-deb -f "$d" Package)"); done
for n in "${names[@]}" tessel-example; do
    if dpkg -s "$n" >/dev/null 2>&1; then
        echo "   $n is installed from an earlier run: purging it first"
        dpkg --purge "$n" >/dev/null
    fi
done

# What of ours the machine already has (not from these packages) is not
# asked to be gone afterwards.
preexisting=""
for path in /etc/tessel /var/lib/tessel; do [ -e "$path" ] && preexisting+=" $path"; done
getent passwd tessel >/dev/null && preexisting+=" user-tessel"
getent group tessel >/dev/null && preexisting+=" group-tessel"
[ -z "$preexisting" ] || echo "   present before the packages (not checked after purge):$preexisting"

step "dpkg -i ${names[*]}"
check_paths "${debs[@]}"
installed=("${names[@]}")
dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }

step "tessel status from PATH with the packaged simulation driver"
tessel_bin=$(command -v tessel)
[ "$tessel_bin" = /usr/bin/tessel ] || fail "tessel on PATH is '$tessel_bin'"
# The registry is per user: a fresh HOME, the default registry file in it.
home=$work/home
mkdir -p "$home"
components=/usr/$libdir/tessel
HOME=$home XDG_CONFIG_HOME="" tessel register "$components/libtesselhalde.so" \
    "$components/libtessel-simdriver.so" >/dev/null
HOME=$home XDG_CONFIG_HOME="" tessel status >"$work/status.txt" || { cat "$work/status.txt"; fail "tessel status"; }
grep -q '^connected  *yes' "$work/status.txt" || { cat "$work/status.txt"; fail "tessel status: driver not connected"; }
grep -q 'SimDriver' "$work/status.txt" || fail "tessel status: not the simulation driver"
[ -f "$home/.config/tessel/registry.reg" ] || fail "no per-user registry in HOME"
man -w tessel >/dev/null || fail "no man page for tessel"
completion=$(bash -c 'source /usr/share/bash-completion/bash_completion
    source /usr/share/bash-completion/completions/tessel
    COMP_WORDS=(tessel read --c); COMP_CWORD=2; COMP_LINE="tessel read --c"; COMP_POINT=${#COMP_LINE}
    _tessel tessel --c read; echo "${COMPREPLY[*]}"')
[ "$completion" = "--cache --config" ] || fail "bash completion of 'tessel read --c' gave '$completion'"
# The installed SDK: CMake package and pkg-config file from the system.
[ "$(pkg-config --variable=prefix tessel-com)" = /usr ] || fail "pkg-config prefix of the package"

step "example service package, made with the installed SDK"
cmake_quiet -S "$root/tests/install/driver" -B "$work/example" -DEXAMPLE_PACKAGE=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release
cmake_quiet --build "$work/example"
(cd "$work/example" && cpack -G DEB -B "$work/example-deb" >"$work/cpack-example.log" 2>&1) ||
    { cat "$work/cpack-example.log" >&2; fail "cpack of the example"; }
example_deb=("$work"/example-deb/*.deb)

step "lintian"
lintian --fail-on error "${debs[@]}" "${example_deb[@]}"

step "dpkg -i tessel-example; systemd-analyze verify"
check_paths "${example_deb[@]}"
installed=(tessel-example "${names[@]}")
dpkg -i "${example_deb[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i tessel-example"; }
getent passwd tessel >/dev/null || fail "no system user tessel"
[ -L /etc/systemd/system/multi-user.target.wants/tessel-example.service ] || fail "tessel-example.service not enabled"
[ -f /etc/tessel/example.conf ] || fail "no /etc/tessel/example.conf"
dpkg-query --showformat='${Conffiles}\n' --show tessel-example | grep -q /etc/tessel/example.conf ||
    fail "/etc/tessel/example.conf is not a conffile"
if [ -e "$build/lib/tessel_ua.node" ]; then
    [ -f /lib/systemd/system/tesseld.service ] || fail "no tesseld.service"
    dpkg-query --showformat='${Conffiles}\n' --show tesseld | grep -q /etc/tessel/tesseld.toml ||
        fail "/etc/tessel/tesseld.toml is not a conffile of tesseld"
fi
# Every unit of Tessel's packages (the gateways' and tesseld's too).
for unit in /lib/systemd/system/tessel*.service; do
    systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
    echo "   $unit: verified"
done
if [ -d /run/systemd/system ]; then
    systemctl is-active --quiet tessel-example.service || fail "tessel-example.service not running"
else
    # No systemd here: the unit's commands run as its user, by hand, with
    # the state folder made as StateDirectory= makes it (purge removes it).
    state=/var/lib/tessel/example
    install -d /var/lib/tessel
    install -d -o tessel -g tessel -m 0700 "$state"
    runuser -u tessel -- env TESSEL_REGISTRY="$state/registry.reg" \
        tessel register "$components/libtesselhalde.so" "$components/libexample-answer.so" >/dev/null
    out=$(runuser -u tessel -- env TESSEL_REGISTRY="$state/registry.reg" \
        tessel --config /etc/tessel/example.conf read A8) || fail "the service's command as user tessel"
    echo "$out" | grep -q 50 || fail "the service's command read '$out'"
    echo "   no systemd as PID 1: the unit's commands ran as user tessel"
fi

step "reinstall keeps the administrator's choices"
# A unit the administrator disabled stays disabled, an edited
# configuration stays edited.
systemctl disable tessel-example.service >/dev/null 2>&1 || fail "systemctl disable (offline)"
echo "; edited" >>/etc/tessel/example.conf
dpkg -i "${example_deb[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i again"; }
[ ! -e /etc/systemd/system/multi-user.target.wants/tessel-example.service ] ||
    fail "reinstalling enabled a unit the administrator disabled"
grep -q '^; edited$' /etc/tessel/example.conf || fail "reinstalling replaced the edited configuration"

step "dpkg -r tessel-example keeps its configuration, masks its unit"
dpkg -r tessel-example >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r tessel-example"; }
[ -f /etc/tessel/example.conf ] || fail "dpkg -r removed the conffile /etc/tessel/example.conf"
[ ! -e /lib/systemd/system/tessel-example.service ] || fail "dpkg -r left the unit file"
[ "$(readlink /etc/systemd/system/tessel-example.service)" = /dev/null ] || fail "the removed unit is not masked"
getent passwd tessel >/dev/null || fail "dpkg -r removed the user tessel"

step "dpkg --purge; nothing left"
# Everything the packages hold, taken before they go.
owned=$work/owned.txt
for d in "${debs[@]}" "${example_deb[@]}"; do dpkg-deb -c "$d"; done |
    awk '{print $6}' | sed 's|^\./|/|; s|/$||' | sort -u >"$owned"
dpkg --purge "${installed[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge"; }
installed=()
left=()
while read -r path; do
    [ -n "$path" ] || continue
    # Folders of the system that other packages use too.
    case $path in
        / | /etc | /lib | /lib/systemd | /lib/systemd/system | /usr | /usr/bin | /usr/include | /usr/lib | \
            /usr/lib/"${libdir#lib/}" | /usr/lib/"${libdir#lib/}"/cmake | /usr/lib/"${libdir#lib/}"/pkgconfig | \
            /usr/share | /usr/share/doc | /usr/share/man | /usr/share/man/man1 | /usr/share/bash-completion | \
            /usr/share/bash-completion/completions) continue ;;
    esac
    if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done <"$owned"
for path in /etc/tessel /var/lib/tessel \
    $(find /etc/systemd /var/lib/systemd -name 'tessel*' 2>/dev/null); do
    case " $preexisting " in *" $path "*) continue ;; esac
    if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done
case " $preexisting " in *" user-tessel "*) ;; *) getent passwd tessel >/dev/null && left+=("user tessel") ;; esac
case " $preexisting " in *" group-tessel "*) ;; *) getent group tessel >/dev/null && left+=("group tessel") ;; esac
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
echo "== install: all passed"
