#!/usr/bin/env bash
# Installs what a task needs from Debian's packages, then does it:
#   ./setup.sh run             build and run test_kestrel, boundprobe and tickprobe
#   ./setup.sh test            build and run every test
#   ./setup.sh packages SET    only install the packages of SET (build, test or ci)
# As root it installs with apt-get, as a user with sudo through sudo; anyone
# else gets the apt-get line to run and exit status 1.
set -euo pipefail
cd "$(dirname "$0")"

build_packages=(g++ cmake make pkg-config libcli11-dev nlohmann-json3-dev zlib1g-dev libtracefs-dev
                libtraceevent-dev)
test_packages=("${build_packages[@]}" libgtest-dev libbenchmark-dev python3 python3-jsonschema
               python3-prometheus-client prometheus-node-exporter prometheus librsvg2-bin
               groff-base chromium-headless-shell)
ci_packages=("${test_packages[@]}" valgrind cppcheck clang-tidy-19 clang-format dpkg-dev file lintian systemd
             debootstrap)

install_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    local apt=(apt-get install -y --no-install-recommends "${missing[@]}")
    if [[ $(id -u) == 0 ]]; then
        apt-get update
        DEBIAN_FRONTEND=noninteractive "${apt[@]}"
    elif command -v sudo >/dev/null && sudo -v; then
        sudo apt-get update
        sudo DEBIAN_FRONTEND=noninteractive "${apt[@]}"
    else
        echo "setup.sh: missing packages; install them as root with:" >&2
        echo "  apt-get update && ${apt[*]}" >&2
        exit 1
    fi
}

case "${1:-}" in
    run) install_packages "${build_packages[@]}" && make run ;;
    test) install_packages "${test_packages[@]}" && make test ;;
    packages)
        case "${2:-}" in
            build) install_packages "${build_packages[@]}" ;;
            test) install_packages "${test_packages[@]}" ;;
            ci) install_packages "${ci_packages[@]}" ;;
            *) echo "usage: ./setup.sh packages build|test|ci" >&2; exit 2 ;;
        esac ;;
    *) echo "usage: ./setup.sh run|test|packages SET" >&2; exit 2 ;;
esac
