#include "ui/usage.h"

#include "korvane_version.h"

namespace korvane {

std::string usageText() {
  return "Usage: korvane <file_or_dir> [args]\n";
}

std::string helpText() {
  return usageText() + R"(       korvane --help | -h
       korvane --version

Runs a local file or folder on a rented GPU machine: asks the GPU service for
a host, uploads the file or folder there, runs it with its output live here,
brings the remote working folder back into the local folder and clears the
remote files. A first argument that is no local path runs, with the other
arguments, as a shell command line on the GPU host.

What runs on the GPU host (args are the arguments after the first):
  folder with main.py                  python3 -u main.py args
  folder with train.py                 python3 -u train.py args
  folder with main.ipynb/train.ipynb   the notebook converted to a script, then run
  folder with run.sh                   bash run.sh args
  folder with none of these            ls -R
  x.py, x.ipynb                        run with Python, converted and run
  x.cu, x.cpp                          compiled with nvcc / g++ and run
  x.sh                                 run with bash
  any other file                       ./file args
  no such local path                   the arguments as a shell command line
A folder with a requirements.txt installs it with pip first (not for run.sh).

The upload leaves out every entry in a folder named .venv, node_modules or .git,
and what the folder's .korvaneignore names (git's ignore syntax: *, ?, [...],
**, ! to take a pattern back, a leading / to anchor, a trailing / for folders).
A run's new files come back even in an ignored folder.

Configuration:
  KORVANE_API_URL         the service base URL (default https://korvane.dev)
  KORVANE_STOP_GRACE_SECONDS  how long a program stopped by Ctrl-C has after
                          its SIGINT before SIGTERM (default 10)
  ~/.korvane/.kv_token    your bearer token
  ~/.korvane/.kv_ident    the ssh identity key
  ~/.korvane/known_hosts  the GPU host keys seen so far
  HTTPS_PROXY, HTTP_PROXY, NO_PROXY   the proxy for the service
  SSL_CERT_FILE           more trusted certificates
  .korvaneignore          in the project folder: what the upload leaves out

Exit statuses:
  0       the run (or remote command) succeeded and its results arrived
  1       usage error (no argument)
  1-254   otherwise: the remote program's own exit status
  69      no ticket: the service could not be reached or named no usable host
  70      the run ended on the GPU host without an exit status
  74      the run succeeded but its results could not be fetched or unpacked
  75      the GPU host stayed out of reach; the program runs on there
  77      not logged in: no token file
  130     interrupted with Ctrl-C
  255     the GPU host could not be reached, or the upload failed

More: man korvane, and the README.
)";
}

std::string packHelpText() {
  return R"(Usage: korvane-pack <file_or_dir>
       korvane-pack --help | -h
       korvane-pack --version

Writes the gzip-compressed tar archive that korvane would upload for the file
or folder to standard output, the folder's .korvaneignore applied:
  korvane-pack my_project | tar -tvzf -
lists what would be sent.
)";
}

std::string versionText() {
  std::string description = KORVANE_GIT_DESCRIPTION;
  std::string text = "korvane " KORVANE_VERSION;
  if (!description.empty()) text += " (" + description + ")";
  return text + "\n";
}

}  // namespace korvane
