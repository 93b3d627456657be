/* Network-backup server accounts: the rsync server's "auth users" line, its
 * secrets file and the smmsp group kept in step with the server users
 * root, admin and rsync; the secret's two halves and their settings. */
#ifndef VELQ_NETBKP_H
#define VELQ_NETBKP_H

#ifdef __cplusplus
extern "C" {
#endif

#define SZF_RSYNCD_CONF "/etc/rsyncd.conf"
#define SZF_RSYNCD_SECRETS "/etc/rsyncd.secrets"
#define SZF_RSYNCD_SCRIPT "/usr/velq/etc/rc.d/S84rsyncd.sh"

/* Settings of the secret, read from SZF_VELQ_INFO_DEFAULT on every call (the
 * factory settings, the same on every appliance); a missing file or key
 * gives the default. The salt is four characters of crypt's alphabet
 * [./0-9A-Za-z] (the traditional crypt uses the first two); the scrambler's
 * key is any text of 1 to 63 bytes. */
#define SZK_NETBKP_CRYPT_SALT "netbkp_crypt_salt"
#define SZ_NETBKP_CRYPT_SALT_DEFAULT "vqNb"
#define SZK_NETBKP_SCRAMBLE_KEY "netbkp_scramble_key"
#define SZ_NETBKP_SCRAMBLE_KEY_DEFAULT "velq network backup"

/* Operations of VELQZavUdarurSetServerPasswd and ZavUdarurSetAuthUser. */
#define NETBKP_OP_ADD 1
#define NETBKP_OP_MODIFY 2
#define NETBKP_OP_DELETE 3

/* Passwords the scrambler takes: at most this many bytes (63). */
#define NETBKP_PASSWD_MAX 63
/* Buffer sizes: the crypt half, a scrambled password of NETBKP_PASSWD_MAX
 * bytes with its NUL, and a whole secret "crypt|scrambled" with its NUL. */
#define NETBKP_CRYPT_SIZE 64
#define NETBKP_SCRAMBLED_SIZE 85
#define NETBKP_SECRET_SIZE 129

/* Keeps the server accounts in step with a user created (old NULL),
 * modified or renamed; the password is plain or an MD5-crypt hash (which
 * keeps the current secret). 0, also when nothing had to be done; -1. */
int ZavUdarurAuthUserSet(const char *szOldName, const char *szNewName, const char *szPasswd);
/* Stops the rsync server, updates the "auth users" line, the secrets file
 * line of the settings and the secret, starts the server again. 0 or -1. */
int VELQZavUdarurSetServerPasswd(const char *szOldName, const char *szNewName, const char *szSecret, int op);
int ZavUdarurSetAuthUser(const char *szOldName, const char *szNewName, int op);
/* Sets "new:secret" in place of the old name's line (old may be NULL); the
 * file ends with mode 0640, owner 0, group 25. 0 or -1. */
int ZavUdarurSetRsyncdSecrets(const char *szOldName, const char *szNewName, const char *szSecret);
int ZavUdarurDelSecret(const char *szName);
/* The traditional crypt of the password with the salt setting, into cbBuf
 * (at least NETBKP_CRYPT_SIZE) bytes: 0, or -1 with the buffer empty. */
int VELQNetBkpCryptPass(const char *szPasswd, char *szBuf, int cbBuf);
/* The reversible scrambler and its inverse. VELQStrCrypt takes a password of
 * at most NETBKP_PASSWD_MAX bytes and writes printable text without ':',
 * '|', blanks or line ends; VELQStrDecrypt gives the password back. Each
 * returns the length written (a NUL follows), or -1: too long, a buffer too
 * small, text that is not a scrambled password, or a bad key setting. */
int VELQStrCrypt(const char *szPlain, char *szBuf, int cbBuf);
int VELQStrDecrypt(const char *szScrambled, char *szBuf, int cbBuf);

#ifdef __cplusplus
}
#endif
#endif
