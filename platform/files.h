// File Manager records and calls on Linux files. An FSRef names an existing file or
// folder through the process-wide file catalog of the platform library, which host and
// plug-in share; an FSSpec names an item, existing or not, by volume, parent folder and
// leaf name, as on the Mac. A volume is a mounted file system (one device number).
#ifndef ZKT_PLATFORM_FILES_H
#define ZKT_PLATFORM_FILES_H

#include "platform/mac_errors.h"
#include "platform/mac_types.h"

ZKT_EXTERN_C_BEGIN

typedef SInt16 FSVolumeRefNum;

enum {
  fsRtParID = 1,  // the parent ID of every volume's root folder
  fsRtDirID = 2   // the node ID of every volume's root folder
};

struct FSRef {
  UInt8 hidden[80];
};
typedef struct FSRef FSRef;
typedef FSRef *FSRefPtr;

// The classic record, laid out as on the 68k-aligned Mac: 2 + 4 + 64 = 70 bytes. The
// name is a Pascal string in Mac Roman; a Linux ':' shows as '/' in it, since ':' is
// the separator of classic paths. Volume and folder numbers are given out per process, so
// the last four bytes of the name field carry the mark of the process that made the
// record, and a name holds at most kFSSpecNameMax bytes: a record with another mark (made
// elsewhere, or by hand) names nothing here.
#pragma pack(push, 2)
struct FSSpec {
  FSVolumeRefNum vRefNum;
  SInt32 parID;
  Str63 name;
};
#pragma pack(pop)
typedef struct FSSpec FSSpec;
typedef FSSpec *FSSpecPtr;

enum { kFSSpecNameMax = 59 };

struct HFSUniStr255 {
  UInt16 length;
  UniChar unicode[255];
};
typedef struct HFSUniStr255 HFSUniStr255;

#ifdef __cplusplus
static_assert(sizeof(FSRef) == 80, "FSRef is 80 opaque bytes");
static_assert(sizeof(FSSpec) == 70, "FSSpec is 70 bytes");
static_assert(sizeof(HFSUniStr255) == 512, "HFSUniStr255 is 512 bytes");
#else
_Static_assert(sizeof(FSRef) == 80, "FSRef is 80 opaque bytes");
_Static_assert(sizeof(FSSpec) == 70, "FSSpec is 70 bytes");
_Static_assert(sizeof(HFSUniStr255) == 512, "HFSUniStr255 is 512 bytes");
#endif

typedef UInt32 FSCatalogInfoBitmap;
enum {
  kFSCatInfoNone = 0x00000000,
  kFSCatInfoNodeFlags = 0x00000002,
  kFSCatInfoVolume = 0x00000004,
  kFSCatInfoParentDirID = 0x00000008,
  kFSCatInfoNodeID = 0x00000010
};

enum {
  kFSNodeIsDirectoryMask = 0x0010
};

// The leading fields of the Mac's record, the ones this File Manager fills.
struct FSCatalogInfo {
  UInt16 nodeFlags;
  FSVolumeRefNum volume;
  UInt32 parentDirID;
  UInt32 nodeID;
  UInt8 sharingFlags;
  UInt8 userPrivileges;
  UInt8 reserved1;
  UInt8 reserved2;
};
typedef struct FSCatalogInfo FSCatalogInfo;

enum {
  kFSPathMakeRefDefaultOptions = 0,
  kFSPathMakeRefDoNotFollowLeafSymlink = 0x01
};

// path is a zero-terminated UTF-8 POSIX path, absolute or relative to the current
// directory; symbolic links are resolved, so every spelling of one item gives the same
// FSRef. isDirectory may be NULL. fnfErr when the item does not exist, paramErr on a
// NULL path or ref.
ZKT_EXPORT OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory);

// As FSPathMakeRef; with kFSPathMakeRefDoNotFollowLeafSymlink a symbolic link as the
// last component is itself the item.
ZKT_EXPORT OSStatus FSPathMakeRefWithOptions(const UInt8 *path, UInt32 options, FSRef *ref,
                                             Boolean *isDirectory);

// Writes the absolute path zero-terminated. paramErr when it (with its terminator) does
// not fit in maxPathSize bytes or an argument is NULL; nsvErr when ref did not come from
// the catalog of this process; fnfErr when the item is no longer where it was.
ZKT_EXPORT OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize);

// whichInfo selects the fields of catalogInfo to fill (kFSCatInfoNone with all outputs
// NULL only tests the record). outName gets the leaf as UTF-16 (a volume's root: the
// name of its mount point, empty for "/"); a leaf that is not UTF-8 gives bdNamErr
// when outName is asked for. fsSpec gets the item's FSSpec (a mangled name where the
// leaf does not fit). parentRef gets the parent folder's FSRef; for a volume's root it
// is zero-filled, which designates nothing. nsvErr for a record the catalog never
// issued, fnfErr when the item is gone; paramErr when whichInfo is not 0 and
// catalogInfo is NULL.
ZKT_EXPORT OSErr FSGetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo,
                                  FSCatalogInfo *catalogInfo, HFSUniStr255 *outName,
                                  FSSpec *fsSpec, FSRef *parentRef);

// The FSRef of the item named nameLength UTF-16 units inside the folder parentRef
// designates (the name is taken exactly; a symbolic link is itself the item).
// fnfErr when there is no such item, bdNamErr for an empty name, ".", "..", a name
// holding '/' or one that does not fit the file system. textEncodingHint is ignored.
ZKT_EXPORT OSErr FSMakeFSRefUnicode(const FSRef *parentRef, UniCharCount nameLength,
                                    const UniChar *name, UInt32 textEncodingHint, FSRef *newRef);

// The FSRef of the existing item source names: through its node ID when the name is a
// mangled one the catalog gave out, else by the name itself. fnfErr when the folder has
// no such item, dirNFErr when the folder is unknown, gone or not a folder, nsvErr for an
// unknown volume.
ZKT_EXPORT OSErr FSpMakeFSRef(const FSSpec *source, FSRef *newRef);

// Fills spec for fileName (a Pascal string in Mac Roman, a leaf without ':') inside
// the folder dirID of volume vRefNum. An empty or NULL name gives the folder itself
// (dirID fsRtDirID: the volume's root; its parID is fsRtParID). vRefNum 0 with dirID 0
// is the current directory. noErr for an existing item (spec carrying its catalog
// name, mangled where needed); fnfErr for a name that does not exist in an existing
// folder, with spec filled all the same, as on the Mac. nsvErr for an unknown volume,
// dirNFErr for a folder that is unknown, gone or not a folder, bdNamErr for a name with
// ':' or over kFSSpecNameMax bytes. On any error but fnfErr, spec is left untouched.
ZKT_EXPORT OSErr FSMakeFSSpec(FSVolumeRefNum vRefNum, SInt32 dirID, ConstStr255Param fileName,
                              FSSpec *spec);

// Stand-in control for the host: the absolute POSIX path spec names, zero-terminated.
// noErr when the item exists; fnfErr, with the path still written, when only the leaf
// is missing from an existing folder; otherwise FSpMakeFSRef's errors with nothing
// written (paramErr also when it does not fit in maxPathSize bytes).
ZKT_EXPORT OSErr ZKTPlatformFSSpecMakePath(const FSSpec *spec, UInt8 *path, UInt32 maxPathSize);

// Stand-in control for the host: the FSSpec of the existing item at path (absolute and
// normalised; a symbolic link as the last component is the link itself), the same record
// FSPathMakeRefWithOptions with kFSPathMakeRefDoNotFollowLeafSymlink and FSGetCatalogInfo
// would give, when the catalog already knows the item and its folder at exactly these
// paths and can vouch that the item is still in that folder (the item alone tells it while it
// is unchanged and has one link; otherwise the folder is looked at too). fnfErr otherwise,
// also for an item that exists: the caller then takes that way.
// paramErr on a NULL argument.
ZKT_EXPORT OSErr ZKTPlatformKnownPathMakeFSSpec(const UInt8 *path, FSSpec *spec);

// The FSSpec name of a leaf of length UTF-8 bytes, as it is, for an item the catalog cannot
// name (one that does not exist has no node ID that a mangled name could carry): Mac Roman,
// ':' given as '/', at most kFSSpecNameMax bytes. false, nothing written, for an empty leaf, a
// longer one, or one Mac Roman cannot spell.
ZKT_EXPORT Boolean ZKTPlatformLeafMakeFSSpecName(const UInt8 *leaf, UInt32 length, StringPtr name);

// Stand-in control for the host: the FSRef of the existing item at path (absolute and
// normalised; a symbolic link as the last component is the link itself), the record
// FSPathMakeRefWithOptions with kFSPathMakeRefDoNotFollowLeafSymlink would give, when the
// catalog already keeps the item at exactly this path: one look instead of a walk. fnfErr
// otherwise, also for an item that exists; paramErr on a NULL argument.
ZKT_EXPORT OSErr ZKTPlatformKnownPathMakeRef(const UInt8 *path, FSRef *ref);

// Stand-in control for the host: FSRefMakePath for a record that must designate a folder,
// dirNFErr (nothing written) when it designates anything else.
ZKT_EXPORT OSErr ZKTPlatformFolderRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize);

ZKT_EXTERN_C_END

#endif
