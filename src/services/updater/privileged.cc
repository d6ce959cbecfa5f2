#include "services/updater/privileged.h"

#include "platform/process.h"

namespace folian::updater {

// The unpacked copy lies in the system's temporary folder, often another file
// system, where a move would copy into its destination: so it is copied to
// its copy name in the home first, and only the renames of links (mv -T, which
// is rename(2) for a link over a link or a file) change what the desktop
// starts. The paths are arguments ($1...), never script text.
const char* const kPrivilegedInstallScript =
    "set -u\n"
    "home=$1 new=$2 tag=$3\n"
    "copy=app-$tag\n"
    "link=$home/.folian-link-$tag\n"
    "if [ -e \"$home/$copy\" ] || [ -L \"$home/$copy\" ]; then exit 1; fi\n"
    "rm -f -- \"$link\"\n"
    "if ! cp -a -- \"$new\" \"$home/$copy\"; then\n"
    "  rm -rf -- \"$home/$copy\"\n"
    "  exit 1\n"
    "fi\n"
    "previous=\n"
    "if [ -L \"$home/current\" ]; then previous=$(readlink -- \"$home/current\"); fi\n"
    "if ! { ln -s -- \"$copy\" \"$link\" && mv -T -- \"$link\" \"$home/current\"; }; then\n"
    "  rm -f -- \"$link\"\n"
    "  rm -rf -- \"$home/$copy\"\n"
    "  exit 1\n"
    "fi\n"
    // A copy of the earlier layout at the top of the home: its executables
    // become links into the current copy, then the rest goes, the marker last.
    "if [ -f \"$home/.folian-bundle\" ] && [ ! -L \"$home/.folian-bundle\" ]; then\n"
    "  for e in \"$home\"/* \"$home\"/.[!.]* \"$home\"/..?*; do\n"
    "    name=${e##*/}\n"
    "    if [ -f \"$e\" ] && [ ! -L \"$e\" ] && [ -x \"$e\" ] && [ -f \"$home/$copy/$name\" ] &&\n"
    "        [ ! -L \"$home/$copy/$name\" ]; then\n"
    "      if ! { ln -s -- \"current/$name\" \"$link\" && mv -T -- \"$link\" \"$e\"; }; then\n"
    "        rm -f -- \"$link\"\n"
    "        exit 1\n"
    "      fi\n"
    "    fi\n"
    "  done\n"
    "  for e in \"$home\"/* \"$home\"/.[!.]* \"$home\"/..?*; do\n"
    "    [ -e \"$e\" ] || [ -L \"$e\" ] || continue\n"
    "    name=${e##*/}\n"
    "    case $name in\n"
    "      current | .folian-install.lock | .folian-bundle | app-* | .folian-previous-* | .folian-incoming-* | "
    ".folian-link-*) continue ;;\n"
    "    esac\n"
    "    if [ -L \"$e\" ]; then\n"
    "      case $(readlink -- \"$e\") in current/*) continue ;; esac\n"
    "    fi\n"
    "    rm -rf -- \"$e\"\n"
    "  done\n"
    "  rm -f -- \"$home/.folian-bundle\"\n"
    "fi\n"
    "case $previous in\n"
    "  \"\" | */* | . | .. | \"$copy\") ;;\n"
    "  *) rm -rf -- \"$home/$previous\" ;;\n"
    "esac\n"
    "exit 0\n";

std::vector<std::string> privileged_install_command(const std::filesystem::path& home,
                                                    const std::filesystem::path& new_copy, const std::string& tag) {
  return {"/bin/sh", "-c", kPrivilegedInstallScript, "folian-update-install", home.string(), new_copy.string(), tag};
}

// argv[0] is run as the path it is. Like every child the host starts, pkexec
// starts with every signal at its default action and none blocked, not with
// whatever the host ignores and the calling thread blocks.
Result<void> run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return error("no program to run");
  platform::ChildProgram child;
  child.program = argv[0];
  child.argv = argv;
  auto pid = platform::start_program(child);
  if (!pid.ok()) return error(pid.error().text());
  auto end = platform::reap(pid.value());
  if (!end.ok()) return error(end.error().text());
  if (end->code() != 0) return error("the command failed");
  return success();
}

Result<void> PkexecRunner::run(const std::vector<std::string>& argv) {
  std::vector<std::string> full;
  full.reserve(argv.size() + 1);
  full.push_back(pkexec_);
  full.insert(full.end(), argv.begin(), argv.end());
  return run_and_wait(full);
}

}  // namespace folian::updater
