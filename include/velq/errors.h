/* Library last-error cell and its codes. */
#ifndef VELQ_ERRORS_H
#define VELQ_ERRORS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Codes stored by the configuration file, lock, container, process,
 * account and Unicode operations. */
#define ERR_BUF_TOO_SMALL 0x0100u
#define ERR_OUT_OF_MEMORY 0x0200u
#define ERR_LOCK_FAILED 0x0400u
#define ERR_UNLOCK_FAILED 0x0500u
#define ERR_NOT_EXIST 0x0700u
#define ERR_OPEN_FAILED 0x0900u
#define ERR_READ_FAILED 0x0A00u
#define ERR_WRITE_FAILED 0x0B00u
#define ERR_MKDIR_FAILED 0x0C00u
#define ERR_BAD_PARAMETERS 0x0D00u
#define ERR_NO_SUCH_SHARE 0x1400u
#define ERR_BAD_GROUP_NAME 0x1600u
#define ERR_GROUP_EXISTS 0x1700u
#define ERR_NO_SUCH_GROUP 0x1800u
#define ERR_NO_FREE_GID 0x1900u
#define ERR_INVALID_USER 0x1A00u
#define ERR_USER_EXISTS 0x1C00u
#define ERR_NO_SUCH_USER 0x1D00u
#define ERR_USER_LIMIT 0x1F00u
#define ERR_KEY_NOT_FOUND 0x2000u
#define ERR_RENAME_FAILED 0x2800u
#define ERR_EXEC_FAILED 0x2A00u
#define ERR_NAME_CONFLICT 0x2F00u
#define ERR_BAD_ACCOUNT_LINE 0x4000u
#define ERR_GENERIC 0x8000u
#define ERR_SYSTEM_FAILURE 0x8100u

/* Codes of the storage, share, quota, network and device modules; listed
 * so that no value is ever reused. */
#define ERR_DOMAIN_GROUP_LIST 0x0300u
#define ERR_SHARE_DIR_PREPARE 0x0600u
#define ERR_NO_SERVER_NAME 0x0E00u
#define ERR_BAD_NET_ADDRESS 0x1000u
#define ERR_DOMAIN_QUERY 0x1100u
#define ERR_BAD_SHARE_NAME 0x1200u
#define ERR_SHARE_EXISTS 0x1300u
#define ERR_KEY_UNEXPECTED 0x2100u
#define ERR_SHARE_MOVE_SPACE 0x2500u
#define ERR_FLASH_SEEK 0x2600u
#define ERR_TARGET_SPACE 0x2700u
#define ERR_WRITE_NO_SPACE 0x2900u
#define ERR_DEVICE_ABSENT 0x2B00u
#define ERR_MOUNT_FAILED 0x2C00u
#define ERR_DISK_OPEN 0x3400u
#define ERR_RMDIR_FAILED 0x3900u
#define ERR_SHARE_DIR_MOVE 0x3A00u
#define ERR_SHARE_DATA_COPY 0x3B00u
#define ERR_SHARE_DIR_CREATE 0x3C00u
#define ERR_NO_VOLUME_NUMBER 0x6000u
#define ERR_DISK_SECTOR_IO 0x6C00u
#define ERR_VOLUME_INVALID 0x8300u
#define ERR_VOLUME_DEGRADED 0x8400u
#define ERR_QUOTA_QUERY 0x9100u
#define ERR_QUOTA_QUERY_USER 0x9200u
#define ERR_QUOTA_ON 0x9500u
#define ERR_QUOTA_ON_USER 0x9600u
#define ERR_VOLUME_COUNT 0x9700u
#define ERR_PATH_NOT_EXIST 0xA300u

/* Stores the code in the process-wide cell and returns it. */
unsigned int VLIBErrSet(unsigned int code);
/* The code last stored; success never clears it. */
unsigned int VLIBErrGet(void);

#ifdef __cplusplus
}
#endif
#endif
