// Inside the platform library only: the UUID of the file system that holds a path.
#ifndef ZKT_PLATFORM_VOLUME_UUID_H
#define ZKT_PLATFORM_VOLUME_UUID_H

#include <string>

namespace zkt::volumes {

// The UUID, in the Mac's form (8-4-4-4-12 uppercase hexadecimal), of the file system of
// path (asked through a folder of the item's own mount, never by opening a file), or of its
// nearest existing folder when path does not exist. On failure false, with *error an errno value: ENOENT when nothing on the way up
// exists, ENODATA when neither the file system nor its block device (for this process)
// tells a UUID.
bool FileSystemUUID(const std::string &path, std::string *uuid, int *error);

// The Mac form of a UUID written with or without dashes, in either case; false unless
// it holds exactly 32 hexadecimal digits and they are not all zero.
bool MacFormUUID(const std::string &text, std::string *uuid);

}  // namespace zkt::volumes

#endif
