/* Local users and groups: the account files' readers, the packed user and
 * group records, member lists and the group writer. */
#ifndef VELQ_ACCOUNT_H
#define VELQ_ACCOUNT_H

#include <pwd.h>
#include <stdint.h>
#include <sys/types.h>

#include "velq/strlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SZF_PASSWD "/etc/passwd"
#define SZF_SHADOW "/etc/shadow"
#define SZF_GROUP "/etc/group"
#define SZF_MAIL "/etc/mail"
#define SZF_SMB_CONF "/usr/velq/etc/smb.conf"
#define SZF_DOMAIN_GROUP_MEMBER "/usr/velq/etc/private/domain_group_member"
#define SZF_DOMAIN_USER "/usr/velq/etc/private/domain_user"

/* Scope of the group and user operations. */
#define VELQ_SCOPE_ALL 0
#define VELQ_SCOPE_LOCAL 1
#define VELQ_SCOPE_DOMAIN 2
#define VELQ_SCOPE_BOTH 3
/* The only record kind. */
#define VELQ_KIND_RECORD 1

/* gr_type bits of an extended group line. */
#define VELQ_GRTYPE_OWN_NAME 0x1 /* rewritten under its own name */
#define VELQ_GRTYPE_RECREATE 0x2 /* a rename re-creates it under gr_defname */

/* A group entry of the scanner: the standard fields first, in the order of
 * struct group, then the extended ones. Points into the scanner's buffer and
 * is valid until its next call. */
typedef struct _tag_VLIB_GROUP {
    char *gr_name;
    char *gr_passwd;
    gid_t gr_gid;
    char **gr_mem;    /* NULL-terminated */
    int gr_type;      /* 0 to 3 */
    char *gr_defname; /* NULL unless the line is extended */
    unsigned long gr_attr;
} VLIB_GROUP, *PVLIB_GROUP;

/* The packed user record: five words, then the strings name, hash,
 * description (colon-decoded) and e-mail address, each with its NUL. */
typedef struct _tag_VELQUSER {
    char *szName;
    char *szPasswd;
    char *szDesc;
    int32_t iExpire; /* shadow expiry day; 0 when the field is empty */
    char *szMail;
} VELQUSER, *PVELQUSER;

/* The packed group record: word 0 the name, then the member names, ended by
 * a NULL word; the strings are packed from the end of the buffer down. */
typedef struct _tag_VELQGROUP {
    char *szName;
    char *rgszMember[];
} VELQGROUP, *PVELQGROUP;

struct passwd *PpwdVLIBGetLocalPwName(const char *szName);
struct passwd *PpwdVLIBGetLocalSpName(const char *szName);

int VLIBLocalGrOpen(void);
PVLIB_GROUP PgrpVLIBGetLocalGrEnt(void);
void VLIBLocalGrClose(void);
PVLIB_GROUP PgrpVLIBGetLocalGrName(const char *szName);
PVLIB_GROUP PgrpVLIBGetLocalGrGid(gid_t gid);

/* Size query: a NULL buffer with size 0 stores the needed size, returns 0. */
int VELQUserGet(int scope, int kind, const char *szName, PVELQUSER pUser, int cbUser, int *pcbNeeded);
int VELQGroupGet(int scope, int kind, const char *szName, PVELQGROUP pGroup, int cbGroup, int *pcbNeeded);
int VELQGroupMemberListGet(const char *szGroup, PVLIB_SZLIST *ppList, const VLIB_GROUP *pGroup);
int VELQDomainGroupMemberListGet(const char *szGroup, PVLIB_SZLIST *ppList, PVLIB_SZHASH *ppHash);
int VELQGuestSupported(void);
int VELQUserCount(int flags);

int VELQGroupSet(int scope, int kind, const char *szOldName, const VELQGROUP *pGroup);
#define VELQ_SMMSP_ADD 1
#define VELQ_SMMSP_RENAME 2
#define VELQ_SMMSP_REMOVE 3
int VELQSmmspGroupSet(const char *szOldName, const char *szNewName, int op);
int BlVLIBIsGroupName(const char *szName);
int GROUPIGetFreeGid(void);
int GROUPIJoinMemberList(char *const *rgszMember, char *szBuf, int cbBuf);

#ifdef __cplusplus
}
#endif
#endif
