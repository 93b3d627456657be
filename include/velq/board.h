/* Board identification: the junior test and the PowerPC-family test. */
#ifndef VELQ_BOARD_H
#define VELQ_BOARD_H

#ifdef __cplusplus
extern "C" {
#endif

#define SZF_VELQ_HW_VERSION "/proc/sys/kernel/velq_hw_version"

/* 1 on a junior board (six flash partitions, directory on /dev/mtd5), else
 * 0; never fails. */
int BlVELQIsJunior(void);
/* 1 when the model id names a PowerPC-family platform, else 0. */
int BlVELQIsPPCPlatform(void);

#ifdef __cplusplus
}
#endif
#endif
