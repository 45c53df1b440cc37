// Inside the platform library and its tests: Linux's generic file-system UUID query (Linux 6.5),
// declared here where the kernel headers are older than it.
#ifndef ZKT_PLATFORM_LINUX_FSUUID_H
#define ZKT_PLATFORM_LINUX_FSUUID_H

#include <linux/fs.h>
#include <sys/ioctl.h>

#ifndef FS_IOC_GETFSUUID
struct fsuuid2 {
  __u8 len;
  __u8 uuid[16];
};
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif

#endif
