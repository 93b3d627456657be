/* Flash partition devices (MTD), the boot loader's FIS directory and the
 * flash driver's own requests and system calls. */
#ifndef VELQ_MTD_H
#define VELQ_MTD_H

#include <stdint.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the FIS directory: 256 bytes in flash, every word big-endian
 * there. In memory (after VELQMTDGetPartitionInfo or VELQFISEntryDecode) the
 * words hold native values. */
typedef struct _tag_FIS_ENTRY {
    char szName[16];
    uint32_t ulFlashBase;
    uint32_t ulMemBase;
    uint32_t ulSize;
    uint32_t ulEntryPoint;
    uint32_t ulDataLength;
    unsigned char reserved[212];
    uint32_t ulDescCksum;
    uint32_t ulFileCksum;
} FIS_ENTRY;

#define FIS_ENTRY_SIZE 256
#define FIS_NAME_SIZE 16
#define FIS_DIRECTORY_NAME "FIS Directory"
#define FIS_REDBOOT_CONFIG_NAME "RedBoot Config"

/* Moves or resizes one partition device. */
typedef struct _tag_MTD_GEOMETRY {
    uint32_t ulFlashBase;
    uint32_t ulSize;
} MTD_GEOMETRY;

/* Rewrites one directory entry; note the word order. */
typedef struct _tag_FIS_ENTRY_UPDATE {
    char szName[16];
    uint32_t ulFlashBase;
    uint32_t ulSize;
    uint32_t ulDataLength;
} FIS_ENTRY_UPDATE;

#define MSYS_PARTITIONS 8
#define MSYS_UNIT_SIZE 16384
#define MSYS_FORMAT_UNITS 967

typedef struct _tag_MSYS_PART_REPORT {
    struct {
        uint32_t ulSize;
        uint32_t ulDataLength;
    } part[MSYS_PARTITIONS];
} MSYS_PART_REPORT;

/* Counts of 16 KiB units, one per partition device in device order. */
typedef struct _tag_MSYS_PART_PLAN {
    uint32_t ulUnits[MSYS_PARTITIONS];
} MSYS_PART_PLAN;

/* The appliance's request numbers follow the PowerPC ioctl layout (write
 * 0x80000000, read 0x40000000, 13 size bits). They are spelled out in that
 * layout so that the values are the board's whatever the host is. */
#define VELQ_PPC_IOC_WRITE 4u
#define VELQ_PPC_IOC_READ 2u
#define VELQ_PPC_IOC(dir, type, nr, size) \
    ((1UL * (dir)) << 29 | (1UL * (size)) << 16 | (1UL * (type)) << 8 | (1UL * (nr)))

#define MTD_SET_PARTITION_GEOMETRY VELQ_PPC_IOC(VELQ_PPC_IOC_WRITE, 'M', 0x16, sizeof(MTD_GEOMETRY))
#define MTD_MODIFY_FIS_ENTRY VELQ_PPC_IOC(VELQ_PPC_IOC_WRITE, 'M', 0x17, sizeof(FIS_ENTRY_UPDATE))
#define MTD_MSYS_FORMAT VELQ_PPC_IOC(VELQ_PPC_IOC_WRITE, 'M', 0x18, 4)
#define MTD_MSYS_PARTITION VELQ_PPC_IOC(VELQ_PPC_IOC_WRITE, 'M', 0x19, 4)
#define MTD_MSYS_PART_REPORT VELQ_PPC_IOC(VELQ_PPC_IOC_READ, 'M', 0x1A, 4)

/* The flash driver's system calls. */
#define VELQ_SYS_FLASH_TYPE 401
#define VELQ_SYS_DRIVER_BUFFER 405
#define VELQ_FLASH_TYPE_MSYS 0x1u

int VELQMTDGetDeviceInfo(const char *szDevice, struct mtd_info_user *pInfo, uint32_t cbInfo);
int VELQMTDGetPartitionInfo(const char *szDevice, FIS_ENTRY *pEntries, int32_t cbEntries, int32_t *pcbUsed);
int VELQMTDModifyPartitionSize(const char *szDevice, uint32_t ulFlashBase, uint32_t ulSize);
int VELQMTDModifyFISEntry(const char *szDirDevice, const FIS_ENTRY_UPDATE *pUpdate);
int VELQMTDErasePartition(const char *szDevice);
int VELQMTDILock(const char *szDevice, int32_t fLock);
int VELQMTDLockPartition(const char *szDevice);
int VELQMTDUnlockPartition(const char *szDevice);
int BlVELQMTDIsMSys(void);

/* One request on an open partition device: the kernel's on a character
 * device, the flash simulator's on a simulated one. 0 or -1 with errno.
 * MTD_MSYS_FORMAT takes its unit count as the argument's value. */
int VELQMTDIoctl(int fd, unsigned long ulRequest, void *pArg);
/* System call 401: fills the flash type word; 0 or -1 with errno. */
int VELQMTDSysFlashType(uint32_t *pulType);
/* System call 405: 1 reserves the driver's buffer, 0 releases it; 0 or -1
 * with errno (ENOSYS where the kernel lacks it). */
int VELQMTDSysDriverBuffer(int fReserve);

/* Conversion between a directory entry as stored in flash (big-endian
 * words) and the in-memory record. */
void VELQFISEntryDecode(const unsigned char *pRaw, FIS_ENTRY *pEntry);
void VELQFISEntryEncode(const FIS_ENTRY *pEntry, unsigned char *pRaw);

#ifdef __cplusplus
}
#endif
#endif
