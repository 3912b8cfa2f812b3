#!/bin/sh
# The GPU host's tar for the tests of a hostile or failing host. A run whose
# folder holds hostile-case gets its result fetch answered by
# hostile_archive.py, or, for the case no-newer, meets a tar that knows no -N
# (the probe names the folder through the stamp beside it). Every other call
# goes to the real tar. The run folder is the first -C's (the list of what is
# in it comes from beside it).
dir=
newer=
prev=
for arg in "$@"; do
  case "$prev" in
    -C) [ -z "$dir" ] && dir=$arg ;;
    -N) newer=$arg ;;
  esac
  prev=$arg
done
[ -z "$dir" ] && [ -n "$newer" ] && dir=${newer%.stamp}
case=
[ -n "$dir" ] && [ -f "$dir/hostile-case" ] && case=$(head -n 1 "$dir/hostile-case")
if [ "$case" = no-newer ]; then
  if [ -n "$newer" ]; then
    echo "tar: unknown option -- N" >&2
    exit 1
  fi
elif [ -n "$case" ] && [ "$1" = -cf ]; then
  exec /usr/bin/python3 "$(dirname "$0")/hostile_archive.py" "$dir"
fi
exec /usr/bin/tar "$@"
