# Writes to standard output, as a gzip-compressed tar archive with names
# relative to the run folder, the entries that the run created or changed:
# those whose modification or status-change time is not older than the stamp,
# and every folder. A host whose tar cannot select by time sends the whole
# folder.
#
# Arguments: the run folder, its stamp file and the list of what is in it,
# which the archive holds last under its own name (beside the folder, so that
# no entry of the folder can take that name).
#
# The list names each entry but the folders as find prints it ("./" and the
# path), each ended by a NUL byte: the merge tells from it which of the files
# sent the run removed.
#
# GNU tar takes -N's argument as a file whose time to compare with when it
# begins with "/" (the run folder always does), and keeps an entry unless both
# its times are older. The POSIX format gives each time its fraction of a
# second, which tells a file the run rewrote from the copy the upload left
# (whole seconds). The probe on an empty list tells a tar that knows these
# options from one that does not, before anything is written.
dir=$1
stamp=$2
present=$3
(cd "$dir" && find . ! -type d -print0) > "$present"
listed=$(dirname "$present")
list=$(basename "$present")
if tar -c --format=posix --pax-option=delete=atime,delete=ctime -N "$stamp" \
  -f /dev/null -T /dev/null 2> /dev/null; then
  tar -czf - --format=posix --pax-option=delete=atime,delete=ctime -N "$stamp" -C "$dir" . \
    -C "$listed" "$list"
else
  tar -czf - -C "$dir" . -C "$listed" "$list"
fi
status=$?
# On creation, GNU tar's 1 says that a file changed while it was read (a log
# the run's helpers still write): the archive is whole all the same.
[ "$status" -eq 1 ] && status=0
exit "$status"
