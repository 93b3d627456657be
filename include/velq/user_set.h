/* One entry of a user request: create a user, or modify or rename one. */
#ifndef VELQ_USER_SET_H
#define VELQ_USER_SET_H

#ifdef __cplusplus
extern "C" {
#endif

/* Entries of a request lie contiguous in memory. */
typedef struct _tag_VELQUSERSET {
    int iType;              /* only reported in messages */
    const char *szOldName;  /* user to modify or rename; NULL or empty creates szName */
    const char *szName;     /* new (or unchanged) name; NULL or empty skips the entry */
    const char *szPasswd;   /* plain password, or the stored hash to keep it */
    const char *szDesc;     /* description; NULL stores an empty one */
    int iExpire;            /* expiry day since 1970-01-01; 0 or less: none */
    const char *szMail;     /* e-mail address; NULL writes none */
} VELQUSERSET, *PVELQUSERSET;

/* Creates, modifies or renames the users of a request of `count` entries;
   kind must be 1. The number of entries carried out, or -1. */
int VELQUserSet(int kind, VELQUSERSET *pEntries, int count);

#ifdef __cplusplus
}
#endif
#endif
