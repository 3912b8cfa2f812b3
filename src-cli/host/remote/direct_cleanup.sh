# After a direct command's ssh ended with 255, or was stopped: exits 0 when
# the command ended by itself with status 255; otherwise kills its process
# group and exits 1. Removes the command's files either way.
#
# Arguments: the .pid and .status files.
pid_file=$1
status_file=$2
if [ -f "$status_file" ]; then
  rm -f "$pid_file" "$status_file"
  exit 0
fi
group=$(cat "$pid_file" 2> /dev/null)
[ -n "$group" ] && kill -9 -"$group" 2> /dev/null
rm -f "$pid_file"
exit 1
