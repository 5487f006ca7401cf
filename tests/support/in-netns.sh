#!/bin/sh
# Runs a test in a network namespace of its own with only a loopback interface, so that the
# service's fixed port 8080 never collides with another test or with a server the developer
# runs. Without the rights for that it runs the test as it is (CTest then serialises the
# tests that use port 8080).
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
