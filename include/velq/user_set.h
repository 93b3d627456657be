/* One entry of a user request: create a user, or modify or rename one. */
#ifndef VELQ_USER_SET_H
#define VELQ_USER_SET_H

#include "velq/strlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Temporaries renamed over the live files at the end of a request, and the
 * other files a request edits. */
#define SZF_PASSWD_TMP "/etc/passwd.tmp"
#define SZF_SHADOW_TMP "/etc/shadow.tmp"
#define SZF_GROUP_TMP "/etc/group.tmp"
#define SZF_SMBCONF_TMP "/usr/velq/etc/smb.conf.tmp"
#define SZF_HTPASSWD "/usr/velq/etc/.htpasswd"
#define SZF_AFPD_CONF "/usr/velq/etc/afpd.conf"
#define SZF_AFPD_CONF_TMP "/usr/velq/etc/afpd.conf.tmp"
#define SZF_CUR_UID "/etc/curUID.conf"
#define SZF_SCHEDULER_PID "/var/run/scheduler.pid"

/* Results of VELQUserSetLocal below -1. */
#define USERSET_BAD_NAME (-2)
#define USERSET_USER_EXISTS (-3)
#define USERSET_NO_SUCH_USER (-4)
#define USERSET_NAME_CONFLICT (-5)
#define USERSET_USER_LIMIT (-6)
#define USERSET_UNLOCK_FAILED (-7)

/* Entries of a request lie contiguous in memory. */
typedef struct _tag_VELQUSERSET {
    int iType;             /* only reported in messages */
    const char *szOldName; /* user to modify or rename; NULL or empty creates szName */
    const char *szName;    /* new (or unchanged) name; NULL or empty skips the entry */
    const char *szPasswd;  /* plain password, or the stored hash to keep it */
    const char *szDesc;    /* description; NULL stores an empty one */
    int iExpire;           /* expiry day since 1970-01-01; 0 or less: none */
    const char *szMail;    /* e-mail address; NULL writes none */
} VELQUSERSET, *PVELQUSERSET;

/* Creates, modifies and renames local users (kind must be 1): the number of
 * entries carried out, or -1. */
int VELQUserSet(int kind, const VELQUSERSET *pEntries, int count);
/* The same with the refused names in the list (cleared first): 0, -1, or one
 * of the USERSET_ results; nothing is written unless the result is 0 or a
 * failure while the files are rewritten (whose temporaries are removed). */
int VELQUserSetLocal(const VELQUSERSET *pEntries, int count, PVLIB_SZLIST *ppFailed);
/* The next free uid of 1024 to 2048, stored as "UID" of SZF_CUR_UID; -1. */
int USERGetUid(void);
/* Users that may still be created: "maxaccounts" minus the local users;
 * 0 without a limit set; -1 on failure. */
int SDKIGetUserLimit(void);
/* 1 when a modified user's new name is a user being created (the old names
 * pushed to the list), 0 when none is, -1. */
int SDKICheckCrossDupName(PVLIB_SZHASH pshModify, PVLIB_SZHASH pshAdd, PVLIB_SZLIST *ppFailed);
int SDKIRenameTmpFiles(void);
int SDKIRemoveTmpFiles(void);
/* Finishes a user request whose renames were stopped half-way (the process
 * killed, the power cut), or puts it back when a file it had still to rename
 * was changed since, so that the account files agree again. Every writer of
 * the account files runs it right after taking the passwd, group and
 * sharing-configuration locks exclusively, before it reads them. 0 (also
 * when there was nothing to do), or -1 when a live file could not be
 * renamed. */
int SDKIRecoverStoppedCommit(void);
/* 1 when the guest setting was changed, 0 when the file has no uamlist, -1. */
int SDKISetGuestAfpd(int fEnable);

#ifdef __cplusplus
}
#endif
#endif
