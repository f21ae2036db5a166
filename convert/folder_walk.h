// Folders reached below a folder without following a symbolic link on the way: what is
// written into an output folder stays in it, whatever links others put there.
#pragma once

#include <string>
#include <string_view>

// Opens the folder `relative` ('/'-separated, no "..") below the open folder `base`, each
// component with O_NOFOLLOW; with make, missing ones are made. The descriptor, or -1 with
// errno (ELOOP for a link on the way, ENOTDIR for something else that is no folder, EXDEV
// for a "..").
int open_folder_beneath(int base, std::string_view relative, bool make);

// Whether a symbolic link owned by link_owner, found in the folder described by folder_mode
// and folder_owner, may be followed: in a sticky folder that everyone may write to (/tmp),
// only one's own links and the folder owner's are, as the kernel's protected_symlinks has
// it.
bool link_may_be_followed(unsigned folder_mode, unsigned folder_owner, unsigned link_owner);

// "/proc/self/fd/N/name": the file name in the open folder fd by a path that the system
// resolves through that very folder; empty where /proc is not there.
std::string path_through(int fd, std::string_view name);
