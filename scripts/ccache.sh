# Sourced by the scripts that build (test.sh, build-win.sh, fuzz.sh): sets
# ccache_launcher to the CMake arguments that compile through ccache where it
# is installed, and to nothing where it is not.
#
# ccache keeps compiled units between runs and between the build folders,
# which share most sources. Paths below the checkout are hashed relative to
# it and the working folder is left out of the hash, so that a fresh clone in
# another folder hits what this one compiled (debug information then names
# the folder that compiled first). All five build folders together take well
# under 1 GB of ccache's default 5 GB, so a run evicts nothing of its own.
ccache_launcher=()
if command -v ccache > /dev/null; then
  ccache_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
