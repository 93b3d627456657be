/* Lock files in /tmp/lock/ guarding the shared configuration areas. */
#ifndef VELQ_LOCK_H
#define VELQ_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Each lock id is one bit at 0x10 or above, so ids OR together into one mask and never overlap the
   low four request bits. */
#define LOCK_VELQINFO 0x800u
#define LOCK_PW 0x10u
#define LOCK_GR 0x20u
#define LOCK_RC 0x80u
#define LOCK_HOST 0x100u
#define LOCK_SMB 0x40u
#define LOCK_EXPORTS 0x200u
#define LOCK_NW 0x400u
#define LOCK_APPLE 0x1000u
#define LOCK_SNMP 0x2000u
#define LOCK_WIN 0x4000u
#define LOCK_TAPEBKP 0x8000u
#define LOCK_CONNECT 0x10000u
#define LOCK_USBIDMAP 0x20000u
#define LOCK_DUSERUID 0x40000u
#define LOCK_DUSERGID 0x80000u
#define LOCK_FSTAB 0x100000u
#define LOCK_HOTSWAP 0x200000u

/* Low four bits of a request: flock(2) encoding. */
#define VLIB_LOCK_SH 1u
/* A request joins ids and mode bits: LOCK_PW | VLIB_LOCK_EX is 0x12, passwd locked exclusively;
   adding VLIB_LOCK_NB makes 0x16. */
#define VLIB_LOCK_EX 2u
#define VLIB_LOCK_NB 4u

int ErrVLIBFileLock(unsigned int request, int timeout);
int ErrVLIBFileUnlock(unsigned int ids);
int VLIBFileLockPrepare(void);
int VLIBFileLockCloseAll(void);
int VLIBFileLockKeep(unsigned int ids);
int VELQINFOSetKeyValue(const char *szKey, const char *szValue);

#ifdef __cplusplus
}
#endif
#endif
