// The operating system's confinement of a request (Linux Landlock): from
// here on the process may open for reading only the files it was allowed,
// write only to what it already holds open (standard output) and to the
// folders it was given for writing, and create, remove or execute nothing
// elsewhere; it gains no privileges (no_new_privs). A
// kernel without Landlock leaves the process as it was but for no_new_privs.
#pragma once

#include <string>
#include <vector>

struct SandboxAllowance {
  // Files (or folders, to list them) that may be opened for reading. The
  // rules hold the files present now: a path that names another file later
  // (a swap, a new link) is not allowed.
  std::vector<std::string> read;
  // Folders whose files may be read, those present now and those put there
  // later (a template or database replaced by renaming a new file over it),
  // and so are those of the folders beneath (Landlock's rules hold whole
  // trees); none may be listed.
  std::vector<std::string> read_within;
  // Files that may be opened for reading and writing (/dev/null).
  std::vector<std::string> read_write;
  // Folders beneath which every file may be read (shared libraries).
  std::vector<std::string> read_beneath;
  // Folders whose files may be made, written, cut and removed (and empty
  // folders removed), but not listed: a process's own status record, made
  // anew when it is removed.
  std::vector<std::string> write_within;
  // Whether TCP is left open (a database server's connection).
  bool network = false;
};

// Allows reading the files of the path's folder and, when the path is (or
// passes through) a link, of the folder of the file it leads to now. A path
// that names something other than a regular file (a folder, a FIFO, a
// device, all refused when opened) widens nothing; a file in the root
// folder is allowed alone, never the whole tree.
void AddFoldersOf(const std::string& path, SandboxAllowance& allowance);

// What a database backend adds for the database that its setting names
// (storage/backends.h).
using DatabaseAllowance = void (*)(const std::string& setting, SandboxAllowance& allowance);

// What a request needs: its templates, read from the working directory, and
// its database, as its backend allows it; each file as the files of its
// folder (and of the folder a link leads to), so that a file replaced by
// renaming, as the importer and package upgrades replace them, is read
// whole, old or new, while files elsewhere stay out of reach. A backend that
// loads shared libraries when it starts (an Access file, a PostgreSQL URI)
// adds those libraries and what they read.
SandboxAllowance RequestAllowance(const std::vector<std::string>& templates,
                                  const std::string& database_setting,
                                  DatabaseAllowance database_needs);

// Enters the sandbox for the rest of the process. Returns the Landlock ABI
// version that enforces it, or 0 where the kernel has none (only
// no_new_privs then holds). Paths that do not exist are left out.
int EnterSandbox(const SandboxAllowance& allowance);
