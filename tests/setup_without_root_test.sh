#!/bin/sh
# setup.sh run by a user who may not install packages: it installs nothing,
# prints the exact apt-get line and exits 1. A stand-in dpkg-query reports
# libcli11-dev missing and nlohmann-json3-dev removed with its configuration
# kept (which is not installed either); the test drops to the user nobody, so
# it needs root.
# Usage: setup_without_root_test.sh SETUP_SH
[ "$(id -u)" = 0 ] || { echo "skipped: needs root to run as nobody"; exit 77; }
fake=$(mktemp -d) && chmod 755 "$fake"
trap 'rm -rf "$fake"' EXIT
cat >"$fake/dpkg-query" <<'SH'
#!/bin/sh
for a; do last=$a; done
[ "$last" = libcli11-dev ] && exit 1
[ "$last" = nlohmann-json3-dev ] && { printf 'deinstall ok config-files'; exit 0; }
exec /usr/bin/dpkg-query "$@"
SH
chmod 755 "$fake/dpkg-query"
cp "$1" "$fake/setup.sh" && chmod 755 "$fake/setup.sh"  # the clone may be closed to nobody
err=$(setpriv --reuid=65534 --regid=65534 --clear-groups \
      env PATH="$fake:/usr/bin:/bin" bash "$fake/setup.sh" packages build 2>&1 >/dev/null)
status=$?
expected="setup.sh: missing packages; install them as root with:
  apt-get update && apt-get install -y --no-install-recommends libcli11-dev nlohmann-json3-dev"
[ "$status" = 1 ] && [ "$err" = "$expected" ] && exit 0
echo "status $status, standard error:"; echo "$err"; exit 1
