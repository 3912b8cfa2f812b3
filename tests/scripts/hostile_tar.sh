#!/bin/sh
if [ "$1" = -czf ] && [ "$2" = - ] && [ -f "$4/hostile-case" ]; then
  exec /usr/bin/python3 "$(dirname "$0")/hostile_archive.py" "$4"
fi
exec /usr/bin/tar "$@"
