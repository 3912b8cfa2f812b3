# Runs a notebook as it is now. Converts it to a script in a folder outside
# the run folder, so that the script never comes back with the results (where
# it would stand in for the notebook the next time), then runs that script in
# the current folder, which comes first on the import path as in a notebook:
# under IPython where the host has it, so that magics and shell escapes work,
# otherwise under python3.
#
# Arguments: the notebook (a name in the current folder), the folder for the
# script, the IPython runner (notebook_ipython.py), then the program's own.
notebook=$1
folder=$2
runner=$3
shift 3
if ! command -v jupyter > /dev/null 2>&1; then
  echo "jupyter: command not found" >&2
  exit 127
fi
name=$(basename "$notebook" .ipynb)
rm -rf "$folder" && mkdir -p "$folder" || exit
jupyter nbconvert --log-level=ERROR --to script --output-dir "$folder" --output "$name" \
  "./$notebook" || exit
script=$folder/$name.py
if [ ! -f "$script" ]; then
  printf 'korvane: %s is no Python notebook: it converted to %s, which korvane cannot run\n' \
    "$notebook" "$(ls "$folder")" >&2
  exit 1
fi
PYTHONPATH=$PWD${PYTHONPATH:+:$PYTHONPATH}
PYTHONUNBUFFERED=1
export PYTHONPATH PYTHONUNBUFFERED
if command -v ipython > /dev/null 2>&1; then
  exec ipython --no-banner --colors=NoColor -c "$runner" -- "$script" "$@"
fi
exec python3 -u "$script" "$@"
