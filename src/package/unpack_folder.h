#pragma once
// The folders the station unpacks archives into (UnTarTmp for a package, untar_uboot for a
// boot-loader archive) are emptied and then checked empty before anything is unpacked into
// them: whatever an older unpack left there could be taken for a piece of the new one. A link
// in a folder's place is never followed, so a linked folder is refused rather than emptied on
// the disk it leads to; so is a folder in which something stays. A refusal is a message box
// (caption "ERROR") and a main-log line naming the folder, why, and what is not loaded.
#include <string>

namespace ui {
class Dialog;
}

namespace station {

// What a refused folder leaves unloaded, in the refusal's text.
inline constexpr const char* kPackageNotLoaded = "the package";
inline constexpr const char* kBootLoaderNotLoaded = "the boot loader";

// "the folder <folder> cannot be emptied: <why>; <what> is not loaded"
std::string CannotEmptyText(const std::string& folder, const std::string& why, const char* what);

// The refusal: a main-log line and a message box with that text.
void RefuseUnpackFolder(const std::string& folder, const std::string& why, const char* what);

// Empties `folder` (without following a link), checks that it is gone or empty, and makes it
// again; false after the refusal when it cannot be emptied, or when a folder on the way to it
// from the station folder is a link (it would be emptied on the disk the link leads to). With
// `progress`, the emptying is shown on the unpack progress of the station's strip.
bool FreshUnpackFolder(const std::string& folder, const char* what, ui::Dialog* progress = nullptr);

// Removes the tree of a load that failed or stopped half-way; a tree that stays is logged, as
// a later reload would take what is left of it.
void DropUnpackedTree(const std::string& folder);

// True when `path` itself is a symbolic link.
bool IsLink(const std::string& path);

// The first folder from the station folder down to `folder` (`folder` itself included) that is
// a symbolic link, as a prefix of `folder`; empty when there is none. Below a folder that does
// not exist nothing is looked at. For a folder outside the station folder, only `folder` itself.
std::string LinkedFolderOnTheWay(const std::string& folder);

}  // namespace station
