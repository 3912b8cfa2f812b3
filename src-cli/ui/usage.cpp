/*
 * Builds the texts the command prints about itself: the one-line usage, the full help, the pack
 * tool's help and the version line. The full help is joined from pieces. usageText() leads, then a
 * raw literal, then the platform's configuration block from configurationText(), then the exit
 * statuses and a pointer to further reading chosen by kWindows. Every function returns a new
 * string and keeps no state, so they may be called in any order. None of the defaults, paths or
 * statuses in the texts is read from the running settings; they are fixed strings and change only
 * when edited here.
 */
#include "ui/usage.h"

#include "korvane_version.h"
#include "os/environment.h"

namespace korvane {

namespace {

// The configuration lines, with the paths and settings as each platform has
// them.
std::string configurationText() {
  if (kWindows) {
    // The block begins right after R"( with its two-space indent and ends with a line end before
    // )". helpText() places it straight after its "Configuration:" line. The next literal's
    // leading line end then leaves one blank line before "Exit statuses:", so the first and last
    // characters of the block are part of the layout.
    return R"(  KORVANE_API_URL         the service base URL (default https://korvane.dev)
  KORVANE_STOP_GRACE_SECONDS  how long a program stopped by Ctrl-C has after
                          its SIGINT before SIGTERM (default 10)
  %USERPROFILE%\.korvane\.kv_token    the bearer token that the service issued
                          for your account: save it there
  %USERPROFILE%\.korvane\.kv_ident    the ssh private key that goes with your
                          account, passed to ssh -i
  %USERPROFILE%\.korvane\known_hosts  the GPU host keys seen so far
  %USERPROFILE%\.korvane\runs\        the runs left on GPU hosts
  HTTPS_PROXY, HTTP_PROXY, NO_PROXY   the proxy for the service (http:// only);
                          with none of them set, the system's proxy settings
  the Windows certificate store       the trusted certificates
  NO_COLOR, CLICOLOR_FORCE, TERM      no colours; colours even into a pipe;
                          TERM=dumb: no colours and no animation
  .korvaneignore          in the project folder: what the upload leaves out
)";
  }
  // The home folder is written as ~ in a fixed text. Nothing here looks up where the home folder
  // actually is.
  return R"(  KORVANE_API_URL         the service base URL (default https://korvane.dev)
  KORVANE_STOP_GRACE_SECONDS  how long a program stopped by Ctrl-C has after
                          its SIGINT before SIGTERM (default 10)
  ~/.korvane/.kv_token    the bearer token that the service issued for your
                          account: save it there
  ~/.korvane/.kv_ident    the ssh private key that goes with your account
                          (readable by you alone), passed to ssh -i
  ~/.korvane/known_hosts  the GPU host keys seen so far
  ~/.korvane/runs/        the runs left on GPU hosts (never the token)
  HTTPS_PROXY, HTTP_PROXY, NO_PROXY   the proxy for the service
  SSL_CERT_FILE           more trusted certificates
  NO_COLOR, CLICOLOR_FORCE, TERM      no colours; colours even into a pipe;
                          TERM=dumb: no colours and no animation
  .korvaneignore          in the project folder: what the upload leaves out
)";
}

}  // namespace

// Besides being printed on its own, this line is the first line of helpText().
std::string usageText() {
  // "Usage: " is 7 characters. That is why each later synopsis line in helpText() starts with 7
  // spaces, so that "korvane" lines up in one column beneath this one.
  return "Usage: korvane <file_or_dir> [args]\n";
}

// The + chain is evaluated left to right, starting from the std::string that usageText() returns.
// Every literal and the ternary's pointer are therefore appended to a std::string, and the whole
// help is built by copying into one result on each call.
std::string helpText() {
  // The literal starts in the middle of the help. Its first characters continue the line that
  // follows the line end of usageText(). It ends with "Configuration:" and a line end, so the
  // platform block appears directly below that heading.
  return usageText() + R"(       korvane [options] [--] <file_or_dir> [args]
       korvane --attach [RUN]
       korvane --runs
       korvane --help | -h
       korvane --version

Runs a local file or folder on a rented GPU machine: asks the GPU service for
a host, uploads the file or folder there, runs it with its output live here,
brings the remote working folder back into the local folder and clears the
remote files. A first argument that is no local path runs, with the other
arguments, as a shell command line on the GPU host.

Options (before the file or folder):
  -q, --quiet             none of korvane's own lines on standard output;
                          failures on standard error
  --color=WHEN            colour the lines: auto (on a terminal; the default),
                          always or never; NO_COLOR and TERM=dumb turn auto off
  --sync=WHEN             results back while the run goes on: on (the
                          default: files left alone for 2 s, every few
                          seconds) or off (only at the end)
  -L PORT, -L LOCAL:REMOTE  while the run goes on, http://localhost:LOCAL here
                          reaches the GPU host's localhost:REMOTE (PORT: the
                          same on both), over the run's own ssh connection;
                          repeatable; a local port that is taken is named
                          and left out
  --                      ends the options: what follows runs as it is, so
                          "korvane -- -x" runs -x on the GPU host
A first argument that starts with - and is none of these is an error, and so
is one that is plainly a path (it holds a / or ends in .py, .ipynb, .cu, .cpp
or .sh) where there is nothing: korvane then asks the service for nothing.

What runs on the GPU host (args are the arguments after the first, each
passed to the program exactly as typed):
  folder with main.py                  python3 -u main.py args
  folder with train.py                 python3 -u train.py args
  folder with main.ipynb/train.ipynb   the notebook as it is now, converted to
                                       a script outside the folder and run,
                                       under ipython where the host has it
  folder with run.sh                   bash run.sh args
  folder with none of these            ls -R
  x.py, x.ipynb                        run with Python, converted and run
  x.cu, x.cpp                          compiled with nvcc / g++ and run
  x.sh                                 run with bash
  any other file                       ./file args
  no such local path                   the words joined into one shell
                                       command line, as ssh joins them
A folder with a requirements.txt installs it with pip first (not for run.sh).

The upload leaves out every entry in a folder named .venv, node_modules or .git,
and what the folder's .korvaneignore names (git's ignore syntax: *, ?, [...],
**, ! to take a pattern back, a leading / to anchor, a trailing / for folders).
A run's new files come back even in an ignored folder.

On a terminal every step shows as an animated line; into a file or a pipe
each finished step is one plain line, without colours or carriage returns.
On a terminal a run that has printed nothing for 10 s shows a dim line at the
bottom ("running 2m10s, no output for 40s"), gone when output resumes.

A run that korvane leaves on its GPU host (the host out of reach, korvane
killed or closed, results that did not arrive) can be rejoined:
  korvane --attach [RUN]  follows the newest run left by this machine, or RUN
                          (its folder's name, kv_12345_ab12cd34), from where
                          its output stopped, then merges and cleans up as the
                          run would have, and exits with the program's status
  korvane --runs          lists the runs left on hosts, each with its state
Each run is recorded in ~/.korvane/runs/ until its remote files are removed.


Configuration:
)" + configurationText() +
         R"(
Exit statuses:
  0       the run (or remote command) succeeded and its results arrived
  1       usage error: no argument, an unknown option, no such file, or no
          such run to attach
  1-254   otherwise: the remote program's own exit status
  69      no ticket: the service could not be reached, is busy, found no
          credit, or named no usable host
  70      the run ended on the GPU host without an exit status (the host
          rebooted, or its supervisor was killed)
  74      the run succeeded but its results could not be fetched or merged
  75      the GPU host stayed out of reach, or another korvane took over
          following the run: the program is still running there (korvane
          --attach rejoins it)
  77      not logged in: no token, a blank one, one the service rejected, or
          no ssh key
  130     interrupted with Ctrl-C
  255     the GPU host could not be reached, or the upload failed

More: )" +
         std::string(kWindows ? "the README beside korvane.exe" : "man korvane, and the README") +
         ".\n";
}

// This is one literal, with no platform choice and no usage prefix, unlike helpText().
std::string packHelpText() {
  // The pipe into tar in the example works because the archive goes to standard output. Any line
  // added to this text must keep that example accurate.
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
  // The description is copied into a std::string so that an empty one can be detected. For that,
  // KORVANE_GIT_DESCRIPTION must expand to something a std::string can be built from, such as a
  // literal that may be "".
  std::string description = KORVANE_GIT_DESCRIPTION;
  // Adjacent string literals are joined at compile time, so KORVANE_VERSION must expand to a
  // string literal itself.
  std::string text = "korvane " KORVANE_VERSION;
  // With an empty description nothing is added, so version 0.9.0 gives "korvane 0.9.0" followed by
  // a line end.
  if (!description.empty()) text += " (" + description + ")";
  return text + "\n";
}

}  // namespace korvane
