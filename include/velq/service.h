/* Stopping and starting the appliance's services. */
#ifndef VELQ_SERVICE_H
#define VELQ_SERVICE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Actions of VELQNetService. */
#define VELQ_SERVICE_STOP 1
#define VELQ_SERVICE_START 2
#define VELQ_SERVICE_RESTART 3
#define VELQ_SERVICE_RELOAD 4

/* Selection mask of VELQNetService (-1 selects every service). */
#define VELQ_SERVICE_MASK_ATALK 0x1
#define VELQ_SERVICE_MASK_MEDIASERVER 0x2
#define VELQ_SERVICE_MASK_SAMBA 0x4
#define VELQ_SERVICE_MASK_CROND 0x8
#define VELQ_SERVICE_MASK_FTP 0x10
#define VELQ_SERVICE_MASK_DATABASE 0x20
#define VELQ_SERVICE_MASK_USERWEB 0x40
#define VELQ_SERVICE_MASK_THUMBD 0x80
#define VELQ_SERVICE_MASK_NETBKP 0x100
#define VELQ_SERVICE_MASK_DOWNLOAD 0x200
#define VELQ_SERVICE_MASK_LPD 0x400
#define VELQ_SERVICE_MASK_ITUNES 0x800
#define VELQ_SERVICE_MASK_INDEXD 0x1000

/* Result bits of VELQNetService: the action on that service was carried out. */
#define VELQ_SERVICE_DONE_ATALK 0x1
#define VELQ_SERVICE_DONE_SAMBA 0x4
#define VELQ_SERVICE_DONE_FTP 0x8
#define VELQ_SERVICE_DONE_MYSQL 0x10
#define VELQ_SERVICE_DONE_PGSQL 0x20
#define VELQ_SERVICE_DONE_DOWNLOAD 0x40
#define VELQ_SERVICE_DONE_NETBKP 0x80
#define VELQ_SERVICE_DONE_MEDIASERVER 0x100
#define VELQ_SERVICE_DONE_USERWEB 0x200
#define VELQ_SERVICE_DONE_LPD 0x800
#define VELQ_SERVICE_DONE_ITUNES 0x1000
#define VELQ_SERVICE_DONE_INDEXD 0x2000
#define VELQ_SERVICE_DONE_CROND 0x4000
#define VELQ_SERVICE_DONE_THUMBD 0x8000

/* The updater's entry: 1 stops all services, 2 starts them; others do nothing. */
int VELQServiceAllStopStart(int type);
int ErrNetServiceStop(void);
int ErrNetServiceStart(void);
/* Result bits, or -1 for a zero mask or when the locks cannot be taken. */
int VELQNetService(int mask, int action);

int VELQNetIServiceRunFlag(const char *szKey);
int BlVELQNetIFtpEnabled(void);
int BlVELQNetISambaEnabled(void);
int BlVELQNetBkpEnabled(void);
int VELQNetIKillByName(const char *szName);
int VELQNetBkpIServiceAction(int action);
int VELQNetIServiceLogResult(int action, int result);
int VELQNetIServiceEvent(unsigned int id);

int VELQAppleIGetProtocols(void);
int VELQAppleTestAppleRunning(void);
int VELQWebfmClearValidShare(void);

/* Download service settings. */
typedef struct {
    int fEnabled;
    char szWhen[12];
    char szOrder[16];
    char szUploadRate[16];
    char szDownloadRate[16];
    char szStartPort[16];
    char szEndPort[16];
    char szPortMapEnabled[16];
} VELQDOWNLOADINFO;

int VELQDownloadInfoGet(VELQDOWNLOADINFO *pInfo);

#ifdef __cplusplus
}
#endif
#endif
