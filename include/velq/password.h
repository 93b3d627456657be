/* Password hashes: MD5-crypt for system logins, the LAN Manager and NT
 * hashes of the Windows password file, and that file's rewrite. */
#ifndef VELQ_PASSWORD_H
#define VELQ_PASSWORD_H

#include "velq/strlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The Windows password file and the temporary its rewrite leaves for the
 * caller to rename over it. */
#define SZF_SMBPASSWD "/usr/velq/etc/private/smbpasswd"
#define SZF_SMBPASSWD_TMP "/usr/velq/etc/private/smbpasswd.tmp"

/* Account flags of a line written with a new password. */
#define SZ_SMBPASSWD_FLAGS "[U          ]"
/* The LM field of a password that has no LM hash (it disables LM logins). */
#define SZ_SMBPASSWD_NO_LM "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"

/* 1 when the text holds "$1$" followed by more than 9 characters. */
int IsPasswdMD5Encrypt(const char *szText);
/* MD5-crypt of the password in crypt's static area (valid until the next
 * crypt call). Salt source: empty for a fresh random salt, a stored MD5-crypt
 * hash to reuse its salt, or salt characters. NULL on failure. */
char *SDKIPasswdCrypt(const char *szPlain, const char *szSalt);
/* 32 upper-case hex digits and a NUL into at least 33 bytes; 0, or -1 when
 * an argument is missing. A password without an LM hash gets
 * SZ_SMBPASSWD_NO_LM. */
int SDKILMPwdEncrypt(const char *szPlain, char *szLMPasswd);
int SDKINTPwdEncrypt(const char *szPlain, char *szNTPasswd);
/* 16 bytes into pHash (cbHash at least 16): 0, or -1. */
int VELQPwdLMHash(const char *szPlain, unsigned char *pHash, int cbHash);
int VELQPwdNTHash(const char *szPlain, unsigned char *pHash, int cbHash);
/* Rewrites the Windows password file into SZF_SMBPASSWD_TMP from the working
 * sets of a user request: users modified (old name -> entry), added (name ->
 * entry), whose password changed (name -> hash), and existing (name -> uid).
 * 1 when a line was changed or added, 0 when the file was copied unchanged,
 * -1 on failure (no temporary left). */
int SDKISetReWriteSmbPasswd(PVLIB_SZHASH pshModify, PVLIB_SZHASH pshAdd,
                            PVLIB_SZHASH pshChangedHash, PVLIB_SZHASH pshExisting);

#ifdef __cplusplus
}
#endif
#endif
