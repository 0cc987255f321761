#pragma once

// Where the running program is, and the read-only resources shipped with it (style sheet, fonts,
// icons), addressed by forward-slash paths below the package such as
// "interfaces/desktop/styles.qss".
//
// Everything is found from the executable's own folder, never from the source checkout the
// program was built from, so a build and an installed copy behave alike. A resource is
// resource folder + "quillsong" + its path, where the resource folder is
//   - "<exe folder>/resources" when that folder exists: the build tree (the build places the
//     style sheet, the icons and the Khmer font in build/bin/resources) and a copy unpacked as
//     one folder;
//   - otherwise "<exe folder>/../share" when it holds "quillsong": a copy installed under a
//     prefix ("<prefix>/bin/quillsong", resources in "<prefix>/share/quillsong");
//   - otherwise "<exe folder>/resources", which then does not exist: loaders report the missing
//     file and go on without it.
//
// Pure path arithmetic plus existence checks; safe from any thread.

#include <filesystem>
#include <string_view>

namespace quillsong::config {

// Folder that holds the running executable (symbolic links resolved); the current folder when
// the system cannot tell.
std::filesystem::path executable_folder();

// The program folder, where ".env" is looked for first: the executable's folder.
std::filesystem::path program_folder();

// The resource folder (see above) of a program whose executable lies in `executable_folder`.
std::filesystem::path resource_folder_for(const std::filesystem::path& executable_folder);
// The resource folder of the running program.
std::filesystem::path resource_folder();

// resource_folder() / "quillsong" / relative_path; the file need not exist.
std::filesystem::path resource_path(std::string_view relative_path);

}  // namespace quillsong::config
